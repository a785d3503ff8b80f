// The natives of the Java class FFIClient: creating a client and everything
// a client does, each answering the one-member JSON envelope.
//
// Every native runs on the calling Java thread. The blocking ones wait on
// the process-wide runtime, so they must never be called from a runtime
// worker (a callback of the acknowledgement handler); the runtime refuses
// that rather than risk stalling its pool. The binding keeps no lock and no
// state of its own: a native holds one reference to the client while it
// runs.

#include "bindings_java/ffi_client.h"

#include <jni.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings_java/data_types/data_types.h"
#include "bindings_java/java_message_ack_handler.h"
#include "orrery.h"
#include "platform/logging/log.h"
#include "prod/channel/channel.h"
#include "prod/contracts.h"
#include "prod/ingest_client.h"
#include "util/client_identifier.h"

namespace orrery::bindings_java {
namespace {

constexpr const char* kLogTarget = "core::bindings_java";
// Passed as the argument name when a client handle is refused.
constexpr std::string_view kClientPtr = "client_ptr";

using data_types::get_arc_from_ptr;
using data_types::get_ffi_result_jstring;
using data_types::get_string_from_jni_string;
using data_types::guarded_native;
using prod::IngestClient;
using util::IngestError;
using util::Result;
using util::Status;

using ClientRef = data_types::HandleRef<IngestClient>;

// "Executing <native> JNI", written before any argument is checked.
void log_executing(std::string_view native) { ORRERY_LOG_INFO("Executing {} JNI", native); }

// No value means no limit; 5 seconds becomes 5,000,000,000 ns.
std::optional<std::chrono::nanoseconds> as_limit(std::optional<std::chrono::seconds> limit) {
  if (!limit) return std::nullopt;
  return std::chrono::nanoseconds(*limit);
}

// Tries BASE64, HEX and UTF8 in turn and returns the first whose to_string equals the text
// exactly. Any other text, including an empty one, is a fatal error.
Result<prod::cv_client::BinaryInputFormat> parse_binary_input_format(std::string_view text) {
  using prod::cv_client::BinaryInputFormat;
  for (const auto format :
       {BinaryInputFormat::BASE64, BinaryInputFormat::HEX, BinaryInputFormat::UTF8}) {
    if (to_string(format) == text) return format;
  }
  return IngestError::fatal("Unknown binary input format from client creation: " +
                            std::string(text));
}

// The seven JNI arguments of newClient, held as local references for the length of the call.
struct NewClientArgs {
  jstring client_name;
  jstring db_name;
  jstring schema_name;
  jstring pipe_name;
  jstring profile_json;
  jobject properties;
  jboolean is_table_mode;
};

// Reads the four names, then the profile path, then the properties; a failure of a name or of the
// properties returns at once.
Result<prod::CoreClientCreateResult> new_client(JNIEnv* env, const NewClientArgs& args) {
  auto client_name = get_string_from_jni_string(env, args.client_name, "client_name");
  if (!client_name.ok()) return std::move(client_name).error();
  auto db_name = get_string_from_jni_string(env, args.db_name, "db_name");
  if (!db_name.ok()) return std::move(db_name).error();
  auto schema_name = get_string_from_jni_string(env, args.schema_name, "schema_name");
  if (!schema_name.ok()) return std::move(schema_name).error();
  auto pipe_name = get_string_from_jni_string(env, args.pipe_name, "pipe_name");
  if (!pipe_name.ok()) return std::move(pipe_name).error();
  // Without a usable profile path the client is made from the properties
  // alone; this argument never fails the call.
  std::string profile_json;
  // When the path is null or unreadable, it stays the empty string handed to new_client_internal.
  if (args.profile_json != nullptr) {
    auto converted = get_string_from_jni_string(env, args.profile_json, "profile_json");
    if (converted.ok()) profile_json = std::move(converted).value();
  }
  // Properties are required; a failed conversion fails the whole call.
  auto properties = data_types::get_map_from_jni_map(env, args.properties, "properties");
  if (!properties.ok()) return std::move(properties).error();

  // The identifier takes db, schema, pipe, then client, while the Java arguments begin with the
  // client name.
  auto identifier =
      util::ClientIdentifier::create(std::move(db_name).value(), std::move(schema_name).value(),
                                     std::move(pipe_name).value(), std::move(client_name).value());
  auto created = new_client_internal(std::move(identifier), profile_json,
                                     std::move(properties).value(), args.is_table_mode == JNI_TRUE);
  // The failure is logged at info level and returned unchanged.
  if (!created.ok()) {
    ORRERY_LOG_INFO("Failed to create new Quillon Streaming Client: {}", created.error().display());
    return std::move(created).error();
  }
  // The new client becomes a handle only in client_create_result.
  return client_create_result(std::move(created).value());
}

}  // namespace

// Turns a created client into the result the host receives. The format text is checked first, and
// only a recognised format lets the client become a handle. It is defined outside the unnamed
// namespace, so it has external linkage.
Result<prod::CoreClientCreateResult> client_create_result(NewClientResult made) {
  auto format = parse_binary_input_format(made.binary_input_format);
  if (!format.ok()) {
    // No handle will refer to the client: it is closed here rather than
    // left running with its background tasks.
    if (auto runtime = util::runtime::get_handle(); runtime.ok()) {
      (void)runtime.value().block_on(made.client->close_client(false, std::nullopt));
    }
    // Without a runtime the close is skipped; any close error is discarded, and this reset drops
    // the reference this function holds.
    made.client.reset();
    return std::move(format).error();
  }

  prod::CoreClientCreateResult result;
  // The host receives the parsed enum, not the text.
  result.binary_input_format = format.value();
  result.closed_error_message = std::move(made.closed_error_message);
  // From here the host owns the box and must pass this value back as client_ptr, and finally to
  // destroyClient.
  result.client_ref = data_types::into_handle(std::move(made.client));
  // made.binary_input_format is still intact here, because only the client was moved out.
  ORRERY_LOG_INFO(
      "Successfully created new Quillon Streaming Client: ptr={}, binary_input_format={}",
      result.client_ref, made.binary_input_format);
  return result;
}

namespace {

// Reads the name and token and builds the acknowledgement handler from callback. It then blocks on
// the runtime until the client has opened the channel.
Result<prod::CoreOpenChannelResult> open_channel(JNIEnv* env, IngestClient& client,
                                                 jstring channel_name_arg, jstring offset_token_arg,
                                                 jobject callback, jboolean is_elastic) {
  auto channel_name = get_string_from_jni_string(env, channel_name_arg, "channel_name");
  if (!channel_name.ok()) return std::move(channel_name).error();
  // A token that cannot be read counts as no token.
  std::optional<std::string> offset_token;
  // Contrast with appendRows, where a token that fails to convert fails the call.
  if (offset_token_arg != nullptr) {
    auto converted = get_string_from_jni_string(env, offset_token_arg, "offset_token");
    if (converted.ok()) offset_token = std::move(converted).value();
  }
  ORRERY_LOG_INFO("openChannel JNI: Channel Name: {}, Offset Token Provided :{}",
                  channel_name.value(), offset_token.has_value());

  // The handler is built before the runtime check, so a bad callback is reported even when there
  // is no runtime.
  auto handler = JavaMessageAckHandler::create(env, callback);
  if (!handler.ok()) return std::move(handler).error();
  util::SharedMessageAckHandler ack_handler = std::move(handler).value();
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();  // the handler goes here

  // The handler is handed over with the name and token; is_elastic counts as true only for exactly
  // JNI_TRUE.
  auto opened = runtime.value().block_on(
      client.open_channel(std::move(channel_name).value(), std::move(offset_token),
                          std::move(ack_handler), is_elastic == JNI_TRUE));
  if (!opened.ok()) return std::move(opened).error();
  prod::OpenChannelOutcome outcome = std::move(opened).value();

  prod::CoreOpenChannelResult result;
  // The status arrives in its cv form and is converted for the host.
  result.channel_status =
      prod::CoreChannelStatus::from_cv_channel_status(outcome.open_result.channel_status);
  // Read before the move below, which leaves outcome.channel empty.
  result.closed_error_message = outcome.channel->closed_error_message();
  result.channel_ref = data_types::into_handle(std::move(outcome.channel));
  return result;
}

// The names list is converted before the runtime is looked up, so a bad list is reported first.
Result<prod::CoreChannelStatusBatch> get_channel_status_batch(JNIEnv* env, IngestClient& client,
                                                              jobject channel_names_arg) {
  auto channel_names = data_types::get_list_from_jni_list(env, channel_names_arg, "channel_names");
  if (!channel_names.ok()) return std::move(channel_names).error();
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // Blocks this thread until the batch answer arrives.
  return runtime.value().block_on(
      client.get_channel_status_batch(std::move(channel_names).value()));
}

// The runtime is looked up before the timeout is read, so a host without a
// runtime hears about that first.
template <class Op>
jstring with_runtime_and_timeout(JNIEnv* env, jint timeout_in_seconds, Op&& op) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return get_ffi_result_jstring(env, Status(std::move(runtime).error()));
  // A rejected timeout returns its ready envelope string without calling op.
  auto timeout = data_types::convert_timeout_in_secs_to_timeout_duration(env, timeout_in_seconds);
  if (timeout.failed) return timeout.error;
  return get_ffi_result_jstring(env, op(runtime.value(), as_limit(timeout.limit)));
}

// The client of a handle for one native, then `body(client)`; a refused
// handle answers its error.
template <class Body>
jstring on_client(JNIEnv* env, jlong client_ptr, Body&& body) {
  return guarded_native(env, [&]() -> jstring {
    // client holds its own reference, so destroyClient on another thread cannot free the client
    // while body runs.
    ClientRef client = get_arc_from_ptr<IngestClient>(env, client_ptr, kClientPtr);
    // The error of a refused handle is already a jstring answer.
    if (!client.ok()) return client.error;
    return body(*client.object);
  });
}

template <class Field>
jstring client_name_getter(JNIEnv* env, jlong client_ptr, Field&& field) {
  return on_client(env, client_ptr, [&](IngestClient& client) {
    // Wrapped as a success; these getters fail only on a bad handle.
    return get_ffi_result_jstring(env, Result<std::string>(field(client.client_identifier())));
  });
}

}  // namespace
}  // namespace orrery::bindings_java

extern "C" {

using orrery::bindings_java::data_types::get_ffi_result_jstring;
using orrery::bindings_java::data_types::guarded_native;
using orrery::prod::IngestClient;
using orrery::util::ClientIdentifier;
using orrery::util::Result;
using orrery::util::Status;
namespace bj = orrery::bindings_java;

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_newClient(
    JNIEnv* env, jclass, jstring client_name, jstring db_name, jstring schema_name,
    jstring pipe_name, jstring profile_json, jobject properties, jboolean is_table_mode) {
  const bj::NewClientArgs args{client_name,  db_name,    schema_name,  pipe_name,
                               profile_json, properties, is_table_mode};
  // No handle exists yet, so guarded_native is used directly instead of on_client.
  return guarded_native(env,
                        [&] { return get_ffi_result_jstring(env, bj::new_client(env, args)); });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_openChannel(
    JNIEnv* env, jclass, jlong client_ptr, jstring channel_name, jstring offset_token,
    jobject callback, jboolean is_elastic) {
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    return get_ffi_result_jstring(
        env, bj::open_channel(env, client, channel_name, offset_token, callback, is_elastic));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_dropChannelByName(
    JNIEnv* env, jclass, jlong client_ptr, jstring channel_name) {
  // Logged before the handle is checked, so it appears even for a refused handle.
  bj::log_executing("dropChannelByName");
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    auto name = bj::data_types::get_string_from_jni_string(env, channel_name, "channel_name");
    // The name is read before the runtime is looked up, so an unreadable name is reported first.
    if (!name.ok()) return get_ffi_result_jstring(env, Status(std::move(name).error()));
    auto runtime = orrery::util::runtime::get_handle();
    if (!runtime.ok()) return get_ffi_result_jstring(env, Status(std::move(runtime).error()));
    return get_ffi_result_jstring(
        env, runtime.value().block_on(client.drop_channel(std::move(name).value())));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_getChannelStatusBatch(
    JNIEnv* env, jclass, jlong client_ptr, jobject channel_names) {
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    return get_ffi_result_jstring(env, bj::get_channel_status_batch(env, client, channel_names));
  });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIClient_initiateFlush(JNIEnv* env, jclass, jlong client_ptr) {
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    // Starts a flush without the runtime and answers at once.
    return get_ffi_result_jstring(env, client.initiate_flush());
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_waitForFlush(
    JNIEnv* env, jclass, jlong client_ptr, jint timeout_in_seconds) {
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    return bj::with_runtime_and_timeout(env, timeout_in_seconds,
                                        [&](const auto& runtime, auto limit) -> Status {
                                          // Unlike the channel's waitForFlush, this wait runs
                                          // through block_on on the runtime.
                                          return runtime.block_on(client.wait_for_flush(limit));
                                        });
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_closeClient(
    JNIEnv* env, jclass, jlong client_ptr, jboolean wait_for_flush, jint timeout_in_seconds) {
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    return bj::with_runtime_and_timeout(
        env, timeout_in_seconds, [&](const auto& runtime, auto limit) -> Status {
          // wait_for_flush reaches close_client as a bool that is true only for JNI_TRUE.
          return runtime.block_on(client.close_client(wait_for_flush == JNI_TRUE, limit));
        });
  });
}

JNIEXPORT void JNICALL Java_com_corvane_ingest_streaming_FFIClient_destroyClient(JNIEnv*, jclass,
                                                                                 jlong client_ptr) {
  try {
    // Each handle may be released once; after that, client_ptr no longer names a live box and must
    // not reach any native.
    bj::data_types::release_handle<IngestClient>(client_ptr);
  } catch (...) {
    // Nothing is reported to the host, and nothing may unwind into it.
  }
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIClient_isClientClosed(JNIEnv* env, jclass, jlong client_ptr) {
  return bj::on_client(env, client_ptr, [&](IngestClient& client) {
    // The client counts as closed when its get_inner fails.
    return get_ffi_result_jstring(env, Result<bool>(!client.get_inner().ok()));
  });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIClient_getClientName(JNIEnv* env, jclass, jlong client_ptr) {
  return bj::client_name_getter(env, client_ptr,
                                [](const ClientIdentifier& id) { return id.client_name(); });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIClient_getDBName(JNIEnv* env, jclass,
                                                                                jlong client_ptr) {
  return bj::client_name_getter(env, client_ptr,
                                [](const ClientIdentifier& id) { return id.db_name(); });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIClient_getSchemaName(JNIEnv* env, jclass, jlong client_ptr) {
  return bj::client_name_getter(env, client_ptr,
                                [](const ClientIdentifier& id) { return id.schema_name(); });
}

JNIEXPORT jstring JNICALL
Java_com_corvane_ingest_streaming_FFIClient_getPipeName(JNIEnv* env, jclass, jlong client_ptr) {
  return bj::client_name_getter(env, client_ptr,
                                [](const ClientIdentifier& id) { return id.pipe_name(); });
}

}  // extern "C"
