// liborrery_java_probe.so: natives of the test class JniProbe that drive the
// Java binding's conventions and its acknowledgement handler from a JVM
// without a client, for the Java host tests. Test code only.

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings_java/data_types/data_types.h"
#include "bindings_java/java_message_ack_handler.h"
#include "platform/json/json_writer.h"
#include "platform/runtime/task.h"
#include "prod/channel/channel.h"
#include "util/channel_identifier.h"
#include "util/client_identifier.h"
#include "util/runtime.h"

namespace orrery::bindings_java::probe {
namespace {

using data_types::get_ffi_result_jstring;
using data_types::guarded_native;
using util::IngestError;
using util::Result;
using util::Status;

// The number of ProbeObjects currently alive, reported by liveObjects so a Java test can see when
// a released handle's object is destroyed. It is atomic because objects may be created and
// destroyed on different threads.
std::atomic<int> g_live_objects{0};

// What a probe handle points to; counts the live ones.
struct ProbeObject {
  explicit ProbeObject(std::string l) : label(std::move(l)) { g_live_objects.fetch_add(1); }
  ~ProbeObject() { g_live_objects.fetch_sub(1); }
  std::string label;
};

// Writes the converted map as a JSON object of string values, in the sorted key order of std::map.
struct TextMap {
  std::map<std::string, std::string> entries;
  void write_json(platform::json::JsonWriter& w) const {
    w.begin_object();
    for (const auto& [k, v] : entries) w.key(k).string(v);
    w.end_object();
  }
};

// Writes the converted list as a JSON array of strings, in the order received.
struct TextList {
  std::vector<std::string> items;
  void write_json(platform::json::JsonWriter& w) const {
    w.begin_array();
    for (const auto& item : items) w.string(item);
    w.end_array();
  }
};

// A null message stands for a successful batch; otherwise its text becomes a fatal error. If the
// Java string cannot be read, that conversion error is returned instead.
Status batch_result(JNIEnv* env, jstring error_message) {
  if (error_message == nullptr) return util::ok_status();
  auto text = data_types::get_string_from_jni_string(env, error_message, "error_message");
  if (!text.ok()) return std::move(text).error();
  return IngestError::fatal(std::move(text).value());
}

// The handler goes with the task, so its last reference drops on the worker.
platform::Task<Status> mark_complete_task(std::shared_ptr<JavaMessageAckHandler> handler,
                                          std::vector<int64_t> ranges, Status result,
                                          std::optional<std::string> request_id, uint16_t retries) {
  Status outcome =
      handler->mark_complete(ranges, std::move(result), std::move(request_id), retries);
  // Resetting before co_return drops this reference at this point on the worker, rather than
  // whenever the coroutine frame is destroyed.
  handler.reset();
  co_return outcome;
}

platform::Task<Status> invalidate_task(std::shared_ptr<JavaMessageAckHandler> handler,
                                       IngestError error) {
  Status outcome = handler->invalidate_all_pending_futures(std::move(error));
  // Dropped on the worker for the same reason as in mark_complete_task.
  handler.reset();
  co_return outcome;
}

// Needs a runtime that has already been initialised, for example through startRuntime; without one
// the error from get_handle is returned. block_on holds the calling JNI thread until the task
// finishes.
Status run_on_worker(platform::Task<Status> task) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  return runtime.value().block_on(std::move(task));
}

}  // namespace

// Builds the handler from the Java callback and converts the ranges, the batch error and the
// optional request id. Only then does it run mark_complete on a worker; any conversion failure is
// answered as an Err envelope without running anything.
jstring mark_complete_on_worker(JNIEnv* env, jobject callback, jlongArray ranges,
                                jstring error_message, jstring request_id, jint retry_count) {
  auto handler = JavaMessageAckHandler::create(env, callback);
  if (!handler.ok()) return get_ffi_result_jstring(env, Status(std::move(handler).error()));
  // The ranges are read into a jlong buffer and then assigned to int64_t, since the two may be
  // distinct types.
  std::vector<int64_t> values(static_cast<std::size_t>(env->GetArrayLength(ranges)));
  std::vector<jlong> raw(values.size());
  env->GetLongArrayRegion(ranges, 0, static_cast<jsize>(raw.size()), raw.data());
  values.assign(raw.begin(), raw.end());
  Status result = batch_result(env, error_message);
  std::optional<std::string> request;
  if (request_id != nullptr) {
    auto text = data_types::get_string_from_jni_string(env, request_id, "request_id");
    if (!text.ok()) return get_ffi_result_jstring(env, Status(std::move(text).error()));
    request = std::move(text).value();
  }
  Status outcome = run_on_worker(mark_complete_task(std::move(handler).value(), std::move(values),
                                                    std::move(result), std::move(request),
                                                    static_cast<uint16_t>(retry_count)));
  return get_ffi_result_jstring(env, outcome);
}

// on_worker decides where the handler runs and where its last reference drops: on a runtime
// worker, or here on the calling JNI thread.
jstring invalidate(JNIEnv* env, jobject callback, jstring message, bool on_worker) {
  auto handler = JavaMessageAckHandler::create(env, callback);
  if (!handler.ok()) return get_ffi_result_jstring(env, Status(std::move(handler).error()));
  auto text = data_types::get_string_from_jni_string(env, message, "error_msg");
  if (!text.ok()) return get_ffi_result_jstring(env, Status(std::move(text).error()));
  IngestError error = IngestError::fatal(std::move(text).value());
  if (on_worker) {
    return get_ffi_result_jstring(
        env, run_on_worker(invalidate_task(std::move(handler).value(), std::move(error))));
  }
  std::shared_ptr<JavaMessageAckHandler> here = std::move(handler).value();
  // The outcome is taken before the reference is reset, so the handler is released on this thread
  // before the answer is built.
  Status outcome = here->invalidate_all_pending_futures(std::move(error));
  here.reset();
  return get_ffi_result_jstring(env, outcome);
}

}  // namespace orrery::bindings_java::probe

using namespace orrery::bindings_java;  // NOLINT: test natives only
using data_types::get_ffi_result_jstring;
using orrery::util::Result;
using orrery::util::Status;

extern "C" {

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_roundTrip(JNIEnv* env, jclass,
                                                                               jstring text) {
  // Converts the Java string to native text and back again. null is returned when either direction
  // fails.
  data_types::NativeScope scope(env);
  auto native = data_types::get_string_from_jni_string(env, text, "text");
  if (!native.ok()) return nullptr;
  auto back = data_types::new_java_string(env, native.value(), "round trip");
  return back.ok() ? back.value() : nullptr;
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_utf8Hex(JNIEnv* env, jclass,
                                                                             jobject text) {
  // Returns the native bytes as lowercase hex, for example "ü" as "c3bc"; a failed conversion is
  // answered as an Err envelope.
  return data_types::guarded_native(env, [&] {
    auto native = data_types::get_string_from_jni_string(env, static_cast<jstring>(text), "text");
    if (!native.ok()) {
      return data_types::get_ffi_result_jstring(env, Result<std::string>(native.error()));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : native.value()) {
      const auto b = static_cast<unsigned char>(c);
      // High nibble first: the byte 0xC3 gives 'c' and then '3'.
      hex += kDigits[b >> 4];
      hex += kDigits[b & 0xF];
    }
    return data_types::get_ffi_result_jstring(env, Result<std::string>(hex));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_fromUtf8Hex(JNIEnv* env,
                                                                                 jclass,
                                                                                 jstring hex) {
  // The inverse of utf8Hex: each pair of characters is parsed in base 16 into one byte.
  data_types::NativeScope scope(env);
  auto text = data_types::get_string_from_jni_string(env, hex, "hex");
  if (!text.ok()) return nullptr;
  std::string bytes;
  const std::string& h = text.value();
  // The condition i + 1 < size stops before a lone trailing digit, so "c3b" yields only the byte
  // 0xC3.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  auto made = data_types::new_java_string(env, bytes, "from hex");
  return made.ok() ? made.value() : nullptr;
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_convertMap(JNIEnv* env, jclass,
                                                                                jobject map) {
  // Converts a Java map to native strings and answers it as an Ok envelope holding a JSON object,
  // or as the conversion error.
  return data_types::guarded_native(env, [&] {
    auto converted = data_types::get_map_from_jni_map(env, map);
    if (!converted.ok()) {
      return get_ffi_result_jstring(env, Result<probe::TextMap>(converted.error()));
    }
    return get_ffi_result_jstring(env, Result<probe::TextMap>(probe::TextMap{converted.value()}));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_convertList(JNIEnv* env,
                                                                                 jclass,
                                                                                 jobject list) {
  // Converts a Java list in the same way, answering it as a JSON array.
  return data_types::guarded_native(env, [&] {
    auto converted = data_types::get_list_from_jni_list(env, list);
    if (!converted.ok()) {
      return get_ffi_result_jstring(env, Result<probe::TextList>(converted.error()));
    }
    return get_ffi_result_jstring(env, Result<probe::TextList>(probe::TextList{converted.value()}));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_timeout(JNIEnv* env, jclass,
                                                                             jint seconds) {
  // On failure the helper already holds the finished error jstring. Otherwise the answer is the
  // limit's count of seconds as text, or "none" when there is no limit.
  return data_types::guarded_native(env, [&] {
    auto arg = data_types::convert_timeout_in_secs_to_timeout_duration(env, seconds);
    if (arg.failed) return arg.error;
    const std::string text = arg.limit ? std::to_string(arg.limit->count()) : "none";
    return get_ffi_result_jstring(env, Result<std::string>(text));
  });
}

JNIEXPORT jlong JNICALL Java_com_corvane_ingest_streaming_JniProbe_newHandle(JNIEnv* env, jclass,
                                                                             jstring label) {
  // Returns 0 when the label cannot be read, the value the handle checks refuse as a null pointer.
  // Each successful call adds one to the live-object count.
  data_types::NativeScope scope(env);
  auto text = data_types::get_string_from_jni_string(env, label, "label");
  if (!text.ok()) return 0;
  return data_types::into_handle(std::make_shared<probe::ProbeObject>(std::move(text).value()));
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_handleLabel(JNIEnv* env,
                                                                                 jclass,
                                                                                 jlong handle) {
  return data_types::guarded_native(env, [&] {
    // The handle is checked under the name "probe_ptr" before it is used; a failed check answers
    // with the prepared error.
    auto ref = data_types::get_arc_from_ptr<probe::ProbeObject>(env, handle, "probe_ptr");
    if (!ref.ok()) return ref.error;
    return get_ffi_result_jstring(env, Result<std::string>(ref.object->label));
  });
}

JNIEXPORT void JNICALL Java_com_corvane_ingest_streaming_JniProbe_destroyHandle(JNIEnv*, jclass,
                                                                                jlong handle) {
  // When a runtime is present the drop may be deferred, so a Java test watches liveObjects to see
  // when the object actually goes.
  data_types::release_handle<probe::ProbeObject>(handle);
}

// A channel handle whose internals are gone, as after a successful close:
// what the channel natives answer without a client behind them.
JNIEXPORT jlong JNICALL Java_com_corvane_ingest_streaming_JniProbe_closedChannelHandle(
    JNIEnv* env, jclass, jstring db, jstring schema, jstring pipe, jstring channel) {
  // The four names are converted in the order db, schema, pipe, channel; the first that fails
  // returns 0, and no handle is made.
  data_types::NativeScope scope(env);
  std::string names[4];
  const jstring args[4] = {db, schema, pipe, channel};
  for (int i = 0; i < 4; ++i) {
    auto text = data_types::get_string_from_jni_string(env, args[i], "name");
    if (!text.ok()) return 0;
    names[i] = std::move(text).value();
  }
  // The client identifier is built from the first three names and a fixed client name; the fourth
  // name becomes the channel's own name.
  auto client =
      orrery::util::ClientIdentifier::create(names[0], names[1], names[2], "probe-client");
  auto id = orrery::util::ChannelIdentifier::new_from_client_identifier(client, names[3]);
  return data_types::into_handle(
      std::make_shared<orrery::prod::channel::Channel>(std::move(id), false, nullptr));
}

JNIEXPORT jint JNICALL Java_com_corvane_ingest_streaming_JniProbe_liveObjects(JNIEnv*, jclass) {
  // Read by Java tests to check that released handles have freed their objects.
  return probe::g_live_objects.load();
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_startRuntime(JNIEnv* env,
                                                                                  jclass) {
  return data_types::guarded_native(env, [&] {
    // Calling this again is harmless: if a runtime already exists the answer is Ok, and only
    // otherwise is one initialised.
    if (orrery::util::runtime::get_handle().ok()) return get_ffi_result_jstring(env, Status());
    return get_ffi_result_jstring(env, orrery::util::runtime::initialize(2));
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_markCompleteOnWorker(
    JNIEnv* env, jclass, jobject callback, jlongArray ranges, jstring error_message,
    jstring request_id, jint retry_count) {
  // Delegates to the probe helper inside guarded_native.
  return data_types::guarded_native(env, [&] {
    return probe::mark_complete_on_worker(env, callback, ranges, error_message, request_id,
                                          retry_count);
  });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_invalidateOnWorker(
    JNIEnv* env, jclass, jobject callback, jstring message) {
  // The handler runs and is released on a runtime worker.
  return data_types::guarded_native(
      env, [&] { return probe::invalidate(env, callback, message, true); });
}

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_JniProbe_invalidateHere(
    JNIEnv* env, jclass, jobject callback, jstring message) {
  // The handler runs and is released on the calling JNI thread, with no runtime involved.
  return data_types::guarded_native(
      env, [&] { return probe::invalidate(env, callback, message, false); });
}
}
