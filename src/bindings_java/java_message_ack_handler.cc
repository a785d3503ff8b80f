#include "bindings_java/java_message_ack_handler.h"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "bindings_java/data_types/data_types.h"
#include "platform/runtime/runtime.h"
#include "util/helper.h"
#include "util/host_conversions.h"

namespace orrery::bindings_java {

using data_types::jni_error;
using data_types::take_jni_failure;
using util::IngestError;
using util::Status;

namespace {

constexpr jint kFrameCapacity = 32;

// The JNI environment of the calling thread, attached as a daemon when it
// was not attached yet. The attachment stays, so a runtime worker is
// attached once and never keeps the JVM from exiting.
util::Result<JNIEnv*> attach(JavaVM* jvm) {
  void* env = nullptr;
  const jint rc = jvm->AttachCurrentThreadAsDaemon(&env, nullptr);
  if (rc != JNI_OK || env == nullptr) {
    return util::from_jni_error(
        jni_error(fmt::format("AttachCurrentThreadAsDaemon failed with code {}", rc)));
  }
  return static_cast<JNIEnv*>(env);
}

// Attach, push a local frame, run `body`, pop the frame. A runtime thread
// counts as inside a host call throughout: a JVM that exits blocks it in any
// of these calls for good.
Status attached_call(JavaVM* jvm, const std::function<Status(JNIEnv*)>& body) {
  platform::HostCallScope host_call;
  auto env = attach(jvm);
  if (!env.ok()) return std::move(env).error();
  JNIEnv* e = env.value();
  if (e->PushLocalFrame(kFrameCapacity) != 0) {
    return util::from_jni_error(take_jni_failure(e, "PushLocalFrame failed"));
  }
  Status outcome = body(e);
  e->PopLocalFrame(nullptr);
  return outcome;
}

std::string ranges_text(std::span<const int64_t> ranges) {
  return fmt::format("[{}].", fmt::join(ranges, ", "));
}

// A method of the callback object, looked up on its class at each call.
jmethodID callback_method(JNIEnv* env, jobject callback, const char* name, const char* signature,
                          util::SharedError& failure) {
  jclass cls = env->GetObjectClass(callback);
  if (cls == nullptr) {
    failure = take_jni_failure(env, "GetObjectClass returned null");
    return nullptr;
  }
  jmethodID method = env->GetMethodID(cls, name, signature);
  env->DeleteLocalRef(cls);
  if (method == nullptr) {
    failure = take_jni_failure(env, fmt::format("method {}{} not found", name, signature));
  }
  return method;
}

// Looks the callback's method up (per call, as the object's class may be
// any implementation), calls it and turns a refusal or a Java exception into
// a `Fatal` with `invoke_failed` as its message.
Status invoke_callback(JNIEnv* env, jobject callback, const char* name, const char* signature,
                       const jvalue* args, const std::string& invoke_failed) {
  if (callback == nullptr) {
    return IngestError::fatal(invoke_failed, jni_error("callback object is null"));
  }
  util::SharedError failure;
  jmethodID method = callback_method(env, callback, name, signature, failure);
  if (method == nullptr) return IngestError::fatal(invoke_failed, failure);
  env->CallVoidMethodA(callback, method, args);
  if (env->ExceptionCheck()) {
    return IngestError::fatal(invoke_failed, take_jni_failure(env, fmt::format("{} threw", name)));
  }
  return util::ok_status();
}

}  // namespace

util::Result<std::shared_ptr<JavaMessageAckHandler>> JavaMessageAckHandler::create(
    JNIEnv* env, jobject callback) {
  JavaVM* jvm = nullptr;
  if (const jint rc = env->GetJavaVM(&jvm); rc != JNI_OK || jvm == nullptr) {
    auto failure = jni_error(fmt::format("GetJavaVM failed with code {}", rc));
    return IngestError::fatal("Failed to get JavaVM from JNIEnv: " + failure->display(), failure);
  }
  jobject global = nullptr;
  if (callback != nullptr) {
    global = env->NewGlobalRef(callback);
    if (global == nullptr) {
      auto failure = take_jni_failure(env, "NewGlobalRef returned null");
      return IngestError::fatal(
          "Failed to create GlobalRef for callback object: " + failure->display(), failure);
    }
  }
  return std::shared_ptr<JavaMessageAckHandler>(new JavaMessageAckHandler(jvm, global));
}

JavaMessageAckHandler::~JavaMessageAckHandler() {
  // Attaches like `attach`, without the failure text it would build and the
  // result it would wrap: nothing here may throw.
  platform::HostCallScope host_call;
  void* env = nullptr;
  if (jvm_->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK || env == nullptr) {
    return;  // the reference cannot be released off the JVM
  }
  auto* e = static_cast<JNIEnv*>(env);
  if (e->PushLocalFrame(kFrameCapacity) == 0) e->PopLocalFrame(nullptr);
  if (callback_ != nullptr) e->DeleteGlobalRef(callback_);
}

Status JavaMessageAckHandler::mark_complete(std::span<const int64_t> ranges, Status result,
                                            std::optional<std::string> request_id,
                                            uint16_t retry_count) {
  return attached_call(jvm_, [&](JNIEnv* env) -> Status {
    auto length = util::usize_to_jni_size(ranges.size());
    if (!length.ok()) return std::move(length).error();
    jlongArray ids = env->NewLongArray(length.value());
    if (ids == nullptr) {
      return IngestError::fatal(
          "Failed to create Java long array for futures in ranges " + ranges_text(ranges),
          take_jni_failure(env, "NewLongArray returned null"));
    }
    std::vector<jlong> values(ranges.begin(), ranges.end());
    env->SetLongArrayRegion(ids, 0, length.value(), values.data());
    if (env->ExceptionCheck()) {
      return IngestError::fatal(
          "Failed to populate Java long array for futures in ranges " + ranges_text(ranges),
          take_jni_failure(env, "SetLongArrayRegion failed"));
    }
    auto envelope = data_types::get_ffi_result_java_string(env, result);
    if (!envelope.ok()) return std::move(envelope).error();
    jstring request = nullptr;
    if (request_id) {
      auto made = data_types::new_java_string(env, *request_id,
                                              "Failed to create JNI string for the request id");
      if (!made.ok()) return std::move(made).error();
      request = made.value();
    }
    const std::string invoke_failed =
        "Failed to invoke Java markComplete callback for futures in ranges " + ranges_text(ranges);
    jvalue args[4];
    args[0].l = ids;
    args[1].l = envelope.value();
    args[2].l = request;
    args[3].i = static_cast<jint>(retry_count);
    return invoke_callback(env, callback_, "markComplete",
                           "([JLjava/lang/String;Ljava/lang/String;I)V", args, invoke_failed);
  });
}

Status JavaMessageAckHandler::invalidate_all_pending_futures(IngestError error) {
  return attached_call(jvm_, [&](JNIEnv* env) -> Status {
    auto envelope = data_types::get_ffi_result_java_string(env, Status(std::move(error)));
    if (!envelope.ok()) return std::move(envelope).error();
    jvalue args[1];
    args[0].l = envelope.value();
    return invoke_callback(env, callback_, "invalidateAllPendingFutures", "(Ljava/lang/String;)V",
                           args, "Failed to invoke Java invalidateAllPendingFutures callback");
  });
}

}  // namespace orrery::bindings_java
