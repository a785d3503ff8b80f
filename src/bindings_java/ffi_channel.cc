// The natives of the Java class FFIChannel: appending, flushing, closing,
// invalidating and querying one channel, each answering the one-member JSON
// envelope.
//
// Every native runs on the calling Java thread. `appendRows` is the hot
// path: it copies the row bytes once out of the Java array and hands them to
// the channel without touching the runtime or any lock of the binding. The
// blocking natives must never be called from a runtime worker. A native
// holds one reference to the channel while it runs.

#include <jni.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "bindings_java/data_types/data_types.h"
#include "platform/logging/log.h"
#include "prod/channel/channel.h"
#include "prod/contracts.h"
#include "util/channel_identifier.h"
#include "util/stream.h"

namespace orrery::bindings_java {
namespace {

constexpr const char* kLogTarget = "core::bindings_java";
// Passed as the argument name when a channel handle is refused.
constexpr std::string_view kChannelPtr = "channel_ptr";

using data_types::get_arc_from_ptr;
using data_types::get_ffi_result_jstring;
using data_types::get_string_from_jni_string;
using data_types::guarded_native;
using prod::channel::Channel;
using util::IngestError;
using util::Result;
using util::Status;

// Only waitForFlush and closeChannel call this, and they call it before the handle is checked, so
// the line appears even for a bad handle.
void log_executing(std::string_view native) { ORRERY_LOG_INFO("Executing {} JNI", native); }

// No value means no limit; a value is widened to nanoseconds, so 30 seconds becomes
// 30,000,000,000.
std::optional<std::chrono::nanoseconds> as_limit(std::optional<std::chrono::seconds> limit) {
  if (!limit) return std::nullopt;
  return std::chrono::nanoseconds(*limit);
}

// The one copy of the rows: from the Java array into a native buffer of the
// same length, which the channel then owns.
Result<util::ByteArray> copy_rows(JNIEnv* env, jbyteArray rows) {
  // Every failure carries this prefix and keeps the source error as its cause.
  static constexpr std::string_view kFailed = "Failed to convert JNI byte array: ";
  const auto failed = [&](util::SharedError source) {
    return IngestError::fatal(std::string(kFailed) + source->display(), source);
  };
  // A null array is refused before any JNI call sees it.
  if (rows == nullptr) return failed(data_types::jni_error("null byte array"));
  const jsize length = env->GetArrayLength(rows);
  // Checked after each JNI call; the pending exception goes to take_jni_failure to build the
  // error.
  if (env->ExceptionCheck()) {
    return failed(data_types::take_jni_failure(env, "GetArrayLength failed"));
  }
  // GetArrayLength gives a length that is not negative, so the cast to size_t keeps it as it is.
  util::ByteArray buffer(static_cast<std::size_t>(length));
  // An empty array skips the region copy and yields an empty buffer, which is still passed to the
  // channel.
  if (length > 0) {
    env->GetByteArrayRegion(rows, 0, length, reinterpret_cast<jbyte*>(buffer.data()));
    if (env->ExceptionCheck()) {
      return failed(data_types::take_jni_failure(env, "GetByteArrayRegion failed"));
    }
  }
  return buffer;
}

// An optional offset token: null is none, anything else must convert.
Result<std::optional<std::string>> optional_token(JNIEnv* env, jstring token,
                                                  std::string_view argument) {
  // A null token means no token. Unlike the offset token of openChannel, a token that fails to
  // convert fails the call.
  if (token == nullptr) return std::optional<std::string>();
  auto converted = get_string_from_jni_string(env, token, argument);
  if (!converted.ok()) return std::move(converted).error();
  return std::optional<std::string>(std::move(converted).value());
}

// Reads rows, then start, then end, and the first failure is the one reported. The rows are
// therefore copied even when a token fails later. num_rows reaches the channel unchecked.
Status append_rows(JNIEnv* env, Channel& channel, jbyteArray rows_arg, jstring start_arg,
                   jstring end_arg, jlong num_rows, jlong future_id) {
  auto rows = copy_rows(env, rows_arg);
  if (!rows.ok()) return std::move(rows).error();
  auto start = optional_token(env, start_arg, "start_offset_token");
  if (!start.ok()) return std::move(start).error();
  auto end = optional_token(env, end_arg, "end_offset_token");
  if (!end.ok()) return std::move(end).error();
  // Ids of 0 and below mark an append the host does not track.
  const std::optional<int64_t> tracked =
      future_id > 0 ? std::optional<int64_t>(future_id) : std::nullopt;
  // The buffer moves into the channel here, with no second copy.
  return channel.append_bytes(std::move(rows).value(), num_rows, std::move(start).value(),
                              std::move(end).value(), tracked);
}

// The runtime is looked up before the timeout is read.
template <class Op>
jstring with_runtime_and_timeout(JNIEnv* env, jint timeout_in_seconds, Op&& op) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return get_ffi_result_jstring(env, Status(std::move(runtime).error()));
  auto timeout = data_types::convert_timeout_in_secs_to_timeout_duration(env, timeout_in_seconds);
  // A refused timeout already carries its envelope string, which is returned as it is.
  if (timeout.failed) return timeout.error;
  // op receives the runtime and the limit in nanoseconds and answers a Status.
  return get_ffi_result_jstring(env, op(runtime.value(), as_limit(timeout.limit)));
}

// Runs body on the channel of channel_ptr, inside guarded_native.
template <class Body>
jstring on_channel(JNIEnv* env, jlong channel_ptr, Body&& body) {
  return guarded_native(env, [&]() -> jstring {
    // The looked-up reference keeps the channel alive until body returns, even if destroyChannel
    // runs in the meantime.
    auto channel = get_arc_from_ptr<Channel>(env, channel_ptr, kChannelPtr);
    // A refused handle answers the error string already prepared by get_arc_from_ptr.
    if (!channel.ok()) return channel.error;
    return body(*channel.object);
  });
}

template <class Field>
jstring channel_name_getter(JNIEnv* env, jlong channel_ptr, Field&& field) {
  return on_channel(env, channel_ptr, [&](Channel& channel) {
    // The chosen field is always a success result; only a refused handle can make these getters
    // fail.
    return get_ffi_result_jstring(env, Result<std::string>(field(channel.channel_identifier())));
  });
}

std::string fully_qualified_pipe_name(const util::ChannelIdentifier& id) {
  // Joins with dots and no quoting: db "D", schema "S" and pipe "P" give "D.S.P".
  return id.db_name() + "." + id.schema_name() + "." + id.pipe_name();
}

}  // namespace
}  // namespace orrery::bindings_java

extern "C" {

using orrery::bindings_java::data_types::get_ffi_result_jstring;
using orrery::prod::channel::Channel;
using orrery::util::ChannelIdentifier;
using orrery::util::Result;
using orrery::util::Status;
namespace bj = orrery::bindings_java;

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_appendRows(
    JNIEnv* env, jclass, jlong channel_ptr, jbyteArray rows, jstring start_offset_token,
    jstring end_offset_token, jlong num_rows, jlong future_id) {
  // Uses neither the runtime nor a timeout.
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    return get_ffi_result_jstring(env, bj::append_rows(env, channel, rows, start_offset_token,
                                                       end_offset_token, num_rows, future_id));
  });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIChannel_initiateFlush(JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    // Starts a flush and answers at once, without the runtime.
    return get_ffi_result_jstring(env, channel.initiate_flush());
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_waitForFlush(
    JNIEnv* env, jclass, jlong channel_ptr, jint timeout_in_seconds) {
  bj::log_executing("waitForFlush");
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    // The runtime is still required even though this operation ignores it: a host without a
    // runtime gets that error before the wait starts.
    return bj::with_runtime_and_timeout(
        env, timeout_in_seconds,
        [&](const auto&, auto limit) -> Status { return channel.wait_for_channel_flush(limit); });
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_getChannelStatus(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    // Looked up inside the body, after the handle, so a bad handle is reported before a missing
    // runtime.
    auto runtime = orrery::util::runtime::get_handle();
    if (!runtime.ok()) return get_ffi_result_jstring(env, Status(std::move(runtime).error()));
    return get_ffi_result_jstring(env, runtime.value().block_on(channel.get_channel_status()));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_invalidateChannel(
    JNIEnv* env, jclass, jlong channel_ptr, jstring error_msg) {
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    // A message that cannot be read fails the call and leaves the channel as it was.
    auto text = bj::data_types::get_string_from_jni_string(env, error_msg, "error_msg");
    if (!text.ok()) return get_ffi_result_jstring(env, Status(std::move(text).error()));
    // Runs here: the channel's pending futures are failed through the host's
    // callback on this thread before the native returns.
    return get_ffi_result_jstring(
        env, channel.invalidate_channel(orrery::util::IngestError::fatal(std::move(text).value())));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_closeChannel(
    JNIEnv* env, jclass, jlong channel_ptr, jboolean wait_for_flush, jint timeout_in_seconds) {
  bj::log_executing("closeChannel");
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    return bj::with_runtime_and_timeout(
        env, timeout_in_seconds, [&](const auto& runtime, auto limit) -> Status {
          // Closes without dropping the channel; wait_for_flush is true only for JNI_TRUE, and it
          // and the limit are passed straight to close_channel.
          return runtime.block_on(
              channel.close_channel(wait_for_flush == JNI_TRUE, limit, /*drop=*/false));
        });
  });
}

JNIEXPORT void JNICALL
Java_com_corvane_ingest_streaming_FFIChannel_destroyChannel(JNIEnv*, jclass, jlong channel_ptr) {
  // Each handle may be released once; after that, channel_ptr no longer names a live box and must
  // not reach any native.
  try {
    bj::data_types::release_handle<Channel>(channel_ptr);
  } catch (...) {
    // Nothing is reported to the host, and nothing may unwind into it.
  }
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_isChannelClosed(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::on_channel(env, channel_ptr, [&](Channel& channel) {
    // The channel counts as closed when its get_inner no longer succeeds.
    return get_ffi_result_jstring(env, Result<bool>(!channel.get_inner().ok()));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_getChannelName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::channel_name_getter(env, channel_ptr,
                                 [](const ChannelIdentifier& id) { return id.channel_name(); });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIChannel_getDBName(JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::channel_name_getter(env, channel_ptr,
                                 [](const ChannelIdentifier& id) { return id.db_name(); });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIChannel_getSchemaName(JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::channel_name_getter(env, channel_ptr,
                                 [](const ChannelIdentifier& id) { return id.schema_name(); });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIChannel_getPipeName(JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::channel_name_getter(env, channel_ptr,
                                 [](const ChannelIdentifier& id) { return id.pipe_name(); });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_getFullyQualifiedPipeName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  // The same text as the pipe part of getFullyQualifiedChannelName.
  return bj::channel_name_getter(env, channel_ptr, bj::fully_qualified_pipe_name);
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIChannel_getFullyQualifiedChannelName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return bj::channel_name_getter(env, channel_ptr, [](const ChannelIdentifier& id) {
    // Adds the channel name last: "D.S.P" and channel "C" give "D.S.P.C".
    return bj::fully_qualified_pipe_name(id) + "." + id.channel_name();
  });
}

}  // extern "C"
