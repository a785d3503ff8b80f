/*
 * Converts Java strings, timeouts, maps and lists into native values for the Java natives, turns
 * JNI failures into IngestError results, and carries Java exceptions raised by host objects back
 * to Java. NativeScope raises a per-thread depth. take_pending_exception clears the pending
 * exception and describes it, and while a scope is open it keeps the first one as a global
 * reference for the outermost scope's destructor to throw again. Each conversion checks the
 * object's class before calling any of its methods, and the map and list conversions run inside a
 * LocalFrame so their local references are released on every return path. release_after spawns a
 * task that holds a shared reference until a clock delay has passed.
 */
#include "bindings_java/data_types/data_types.h"

#include <cstring>
#include <string>

#include "bindings_java/data_types/modified_utf8.h"
#include "platform/logging/log.h"
#include "platform/runtime/task.h"

namespace orrery::bindings_java::data_types {

namespace {

constexpr const char* kLogTarget = "core::bindings_java::data_types";

// Per thread: how many natives are running on it (nested calls through a
// host callback count too), and the first Java exception taken off it during
// the outermost one, as a global reference, to be thrown again at its end.
struct ThreadExceptionState {
  int native_depth = 0;
  // Owns a global reference. Only the first exception taken while a scope is open is kept; later
  // ones keep only their text.
  jobject kept = nullptr;
};
// Thread-local because JNIEnv and a pending Java exception both belong to one thread, and nested
// natives on that thread must share one depth.
thread_local ThreadExceptionState t_exceptions;

// "<class>: <message>" of a throwable, through its toString().
std::string describe_throwable(JNIEnv* env, jthrowable throwable) {
  // The fallback text, returned whenever the description cannot be obtained.
  std::string text = "a Java exception was thrown";
  jclass cls = env->GetObjectClass(throwable);
  if (cls == nullptr) return text;
  jmethodID to_string = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
  env->DeleteLocalRef(cls);
  if (to_string == nullptr) {
    // A failed GetMethodID leaves an exception pending, which must be cleared before any further
    // JNI call is made.
    env->ExceptionClear();
    return text;
  }
  auto described = static_cast<jstring>(env->CallObjectMethodA(throwable, to_string, nullptr));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();  // toString itself threw: the generic text stands
    return text;
  }
  if (described == nullptr) return text;
  // Modified UTF-8 encodes NUL as two non-zero bytes, so strlen finds the true end before the text
  // is converted to standard UTF-8.
  if (const char* chars = env->GetStringUTFChars(described, nullptr)) {
    text = from_modified_utf8(std::string_view(chars, std::strlen(chars)));
    env->ReleaseStringUTFChars(described, chars);
  } else {
    // A null pointer here means the JVM ran out of memory; the exception is cleared and the
    // generic text stands.
    env->ExceptionClear();
  }
  env->DeleteLocalRef(described);
  return text;
}

// Builds the InvalidArgument error from the argument's name, a message and an optional source
// error.
IngestError invalid_argument(std::string_view argument, std::string message,
                             SharedError source = nullptr) {
  return IngestError::InvalidArgument{std::string(argument), std::move(message), std::move(source)};
}

// Appends the argument's name to the prefix, e.g. "Invalid list size for argument " +
// "channel_names".
IngestError fatal_for(std::string_view prefix, std::string_view argument, SharedError source) {
  std::string message(prefix);
  message += argument;
  return IngestError::fatal(std::move(message), std::move(source));
}

// Whether `object` is an instance of the class named `class_name` (checked
// through its class, so no method of the object runs).
Result<bool> is_instance_of(JNIEnv* env, jobject object, const char* class_name) {
  jclass wanted = env->FindClass(class_name);
  if (wanted == nullptr) {
    // A failed FindClass leaves an exception pending, and take_jni_failure turns that exception's
    // text into the source error.
    return IngestError::fatal("JNI class lookup failed",
                              take_jni_failure(env, std::string("class not found: ") + class_name));
  }
  jclass actual = env->GetObjectClass(object);
  // True when the object's class is the wanted class, a subclass of it or an implementor of it,
  // e.g. java/util/HashMap against java/util/Map. A null class counts as not an instance.
  const bool assignable = actual != nullptr && env->IsAssignableFrom(actual, wanted) == JNI_TRUE;
  env->DeleteLocalRef(actual);
  env->DeleteLocalRef(wanted);
  return assignable;
}

// A method of the interface `class_name`, or null with the failure taken.
jmethodID interface_method(JNIEnv* env, const char* class_name, const char* name,
                           const char* signature, SharedError& failure) {
  // `failure` is set only on a failed lookup, so the map conversion can skip every lookup after
  // the first failure.
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) {
    failure = take_jni_failure(env, std::string("class not found: ") + class_name);
    return nullptr;
  }
  jmethodID method = env->GetMethodID(cls, name, signature);
  env->DeleteLocalRef(cls);
  if (method == nullptr) {
    failure = take_jni_failure(env, std::string("method not found: ") + class_name + "." + name);
  }
  return method;
}

// The coroutine's own copy of `ref` keeps the object alive until the sleep ends; the reset then
// drops that reference.
platform::Task<void> deferred_drop(std::shared_ptr<const void> ref, platform::Clock& clock,
                                   platform::Duration delay) {
  co_await clock.sleep(delay);
  ref.reset();
}

}  // namespace

SharedError jni_error(std::string text) { return util::make_error_object(std::move(text)); }

NativeScope::NativeScope(JNIEnv* env) noexcept : env_(env) { ++t_exceptions.native_depth; }

NativeScope::~NativeScope() {
  // Every scope decrements the depth, but only the outermost one (depth back to 0) throws the kept
  // exception, so Java sees it as the native's exception.
  if (--t_exceptions.native_depth > 0 || t_exceptions.kept == nullptr) return;
  jobject kept = std::exchange(t_exceptions.kept, nullptr);
  env_->Throw(static_cast<jthrowable>(kept));
  // Throw makes the exception the thread's pending one, so the global reference held since it was
  // taken can be deleted.
  env_->DeleteGlobalRef(kept);
}

std::optional<std::string> take_pending_exception(JNIEnv* env) {
  // With nothing pending the result is nullopt, and take_jni_failure then falls back to its own
  // text.
  if (env->ExceptionCheck() != JNI_TRUE) return std::nullopt;
  jthrowable throwable = env->ExceptionOccurred();
  // The exception is cleared before describe_throwable runs, because toString cannot be called
  // while an exception is pending.
  env->ExceptionClear();
  if (throwable == nullptr) return std::string("a Java exception was thrown");
  std::string text = describe_throwable(env, throwable);
  if (t_exceptions.native_depth > 0 && t_exceptions.kept == nullptr) {
    // A global reference is needed because a LocalFrame pop or the native's return would free the
    // local one. Outside a scope (a runtime worker) nothing is kept.
    t_exceptions.kept = env->NewGlobalRef(throwable);
  }
  env->DeleteLocalRef(throwable);
  return text;
}

SharedError take_jni_failure(JNIEnv* env, std::string_view what) {
  if (auto exception = take_pending_exception(env)) {
    return jni_error("Java exception was thrown: " + *exception);
  }
  return jni_error(std::string(what));
}

LocalFrame::LocalFrame(JNIEnv* env, jint capacity) noexcept : env_(env) {
  // PushLocalFrame returns 0 on success. On failure pushed_ stays false, so the destructor pops
  // nothing and the error holds the pending exception.
  if (env_->PushLocalFrame(capacity) == 0) {
    pushed_ = true;
  } else {
    error_ = take_jni_failure(env_, "PushLocalFrame failed");
  }
}

LocalFrame::~LocalFrame() {
  // Releases every local reference made since the push, including those left behind when a
  // conversion loop returns early.
  if (pushed_) env_->PopLocalFrame(nullptr);
}

Result<jstring> new_java_string(JNIEnv* env, std::string_view utf8,
                                std::string_view failure_message) {
  // Modified UTF-8 makes an embedded NUL non-zero, so c_str() does not cut the text short when it
  // is handed to NewStringUTF.
  const std::string modified = to_modified_utf8(utf8);
  jstring made = env->NewStringUTF(modified.c_str());
  if (made == nullptr) {
    return IngestError::fatal(std::string(failure_message),
                              take_jni_failure(env, "NewStringUTF returned null"));
  }
  return made;
}

Result<jstring> envelope_java_string(JNIEnv* env, std::string_view envelope) {
  return new_java_string(env, envelope, "Failed to create JNI string from serialized IngestResult");
}

jstring envelope_jstring(JNIEnv* env, std::string_view envelope) {
  auto made = envelope_java_string(env, envelope);
  if (!made.ok()) {
    // Java can be given only null here, so the log is the only record of the failure.
    ORRERY_LOG_ERROR("Failed to create JNI result string: {}", made.error().display());
    return nullptr;
  }
  return made.value();
}

Status check_handle(int64_t handle, std::string_view argument) {
  // A handle is the address of a shared_ptr box. 0 means null, and an odd or misaligned value such
  // as 4100 (4100 % 8 = 4) is rejected before it is dereferenced.
  if (handle == 0) return invalid_argument(argument, "Null pointer received from wrapper");
  // No heap address is negative in a 64-bit Linux process.
  if (handle < 0 || handle % 8 != 0) {
    return invalid_argument(argument, "Invalid pointer received from wrapper");
  }
  return util::ok_status();
}

void release_after(std::shared_ptr<const void> ref, const platform::RuntimeHandle& runtime,
                   platform::Clock& clock, platform::Duration delay) {
  // The task is spawned and not awaited, so the call returns at once and the reference is dropped
  // later on the runtime.
  runtime.spawn(deferred_drop(std::move(ref), clock, delay));
}

Result<std::string> get_string_from_jni_string(JNIEnv* env, jstring text,
                                               std::string_view argument) {
  static constexpr std::string_view kMessage = "Unable to convert JNI string to native string";
  if (text == nullptr) {
    return invalid_argument(argument, std::string(kMessage), jni_error("null string"));
  }
  // The class is checked first, so a non-String reference never reaches GetStringUTFChars.
  auto is_string = is_instance_of(env, text, "java/lang/String");
  if (!is_string.ok()) {
    return invalid_argument(argument, std::string(kMessage), util::share_error(is_string.error()));
  }
  if (!is_string.value()) {
    return invalid_argument(argument, std::string(kMessage),
                            jni_error("the object is not a java/lang/String"));
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    return invalid_argument(argument, std::string(kMessage),
                            take_jni_failure(env, "GetStringUTFChars returned null"));
  }
  std::string decoded = from_modified_utf8(std::string_view(chars, std::strlen(chars)));
  // The chars are released only after `decoded` has copied them.
  env->ReleaseStringUTFChars(text, chars);
  return decoded;
}

Result<std::optional<std::chrono::seconds>> convert_timeout_in_secs(int32_t seconds) {
  // A negative value gives InvalidArgument. 0 gives an empty optional, and e.g. 30 gives 30
  // seconds.
  if (seconds < 0) {
    return invalid_argument("timeout_in_seconds",
                            "Invalid timeout_in_seconds: " + std::to_string(seconds),
                            util::make_error_object("a negative value is no unsigned number"));
  }
  if (seconds == 0) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(std::chrono::seconds(seconds));
}

TimeoutArg convert_timeout_in_secs_to_timeout_duration(JNIEnv* env, jint seconds) {
  auto converted = convert_timeout_in_secs(seconds);
  if (!converted.ok()) {
    // `failed` tells the native to return `error`, the envelope string of the InvalidArgument, as
    // its answer.
    return {std::nullopt, true, get_ffi_result_jstring(env, Status(std::move(converted).error()))};
  }
  return {converted.value(), false, nullptr};
}

Result<std::map<std::string, std::string>> get_map_from_jni_map(JNIEnv* env, jobject map,
                                                                std::string_view argument) {
  std::map<std::string, std::string> out;
  // A null map gives an empty map, whereas a null list is an error in get_list_from_jni_list.
  if (map == nullptr) return out;
  static constexpr std::string_view kNotAMap = "Unable to convert Java object to Java map";
  // Every local reference made below goes with this frame.
  LocalFrame frame(env, 16);
  if (!frame.ok()) return invalid_argument(argument, std::string(kNotAMap), frame.error());
  auto is_map = is_instance_of(env, map, "java/util/Map");
  if (!is_map.ok()) {
    return invalid_argument(argument, std::string(kNotAMap), util::share_error(is_map.error()));
  }
  if (!is_map.value()) {
    return invalid_argument(argument, std::string(kNotAMap),
                            jni_error("the object is not a java/util/Map"));
  }
  SharedError failure;
  // Once one lookup has failed, later calls return null without touching JNI, so the first failure
  // is the one reported.
  const auto method = [&](const char* cls, const char* name, const char* signature) {
    return failure ? nullptr : interface_method(env, cls, name, signature, failure);
  };
  jmethodID entry_set = method("java/util/Map", "entrySet", "()Ljava/util/Set;");
  // iterator is looked up on java/lang/Iterable, which the Set returned by entrySet extends.
  jmethodID iterator = method("java/lang/Iterable", "iterator", "()Ljava/util/Iterator;");
  jmethodID has_next = method("java/util/Iterator", "hasNext", "()Z");
  jmethodID next = method("java/util/Iterator", "next", "()Ljava/lang/Object;");
  jmethodID get_key = method("java/util/Map$Entry", "getKey", "()Ljava/lang/Object;");
  jmethodID get_value = method("java/util/Map$Entry", "getValue", "()Ljava/lang/Object;");
  if (failure) return invalid_argument(argument, std::string(kNotAMap), failure);

  jobject entries = env->CallObjectMethodA(map, entry_set, nullptr);
  jobject it = nullptr;
  if (entries != nullptr && !env->ExceptionCheck()) {
    it = env->CallObjectMethodA(entries, iterator, nullptr);
  }
  // Both a null result and a thrown exception are Fatal; take_jni_failure prefers the exception's
  // text when there is one.
  if (it == nullptr || env->ExceptionCheck()) {
    return fatal_for("Unable to convert Java map to Java map iterator for argument ", argument,
                     take_jni_failure(env, "entrySet or iterator returned null"));
  }
  static constexpr std::string_view kNext =
      "Unable to get next key-value pair from java map iterator for argument ";
  for (;;) {
    const jboolean more = env->CallBooleanMethodA(it, has_next, nullptr);
    if (env->ExceptionCheck()) {
      return fatal_for(kNext, argument, take_jni_failure(env, "hasNext failed"));
    }
    if (more != JNI_TRUE) break;
    jobject entry = env->CallObjectMethodA(it, next, nullptr);
    if (entry == nullptr || env->ExceptionCheck()) {
      return fatal_for(kNext, argument, take_jni_failure(env, "next returned null"));
    }
    // A null key or value is not rejected here; get_string_from_jni_string turns it into an error,
    // which becomes Fatal below.
    jobject key = env->CallObjectMethodA(entry, get_key, nullptr);
    if (env->ExceptionCheck()) {
      return fatal_for(kNext, argument, take_jni_failure(env, "getKey failed"));
    }
    jobject value = env->CallObjectMethodA(entry, get_value, nullptr);
    if (env->ExceptionCheck()) {
      return fatal_for(kNext, argument, take_jni_failure(env, "getValue failed"));
    }
    auto key_text = get_string_from_jni_string(env, static_cast<jstring>(key), argument);
    if (!key_text.ok()) {
      return fatal_for("Unable to convert key for argument ", argument,
                       util::share_error(std::move(key_text).error()));
    }
    auto value_text = get_string_from_jni_string(env, static_cast<jstring>(value), argument);
    if (!value_text.ok()) {
      return fatal_for("Unable to convert value for argument ", argument,
                       util::share_error(std::move(value_text).error()));
    }
    // A repeated key keeps the value met last, as the Java map iterates.
    out.insert_or_assign(std::move(key_text).value(), std::move(value_text).value());
    // The three references made in each pass are deleted, so a large map does not pile up locals
    // beyond the frame's capacity of 16.
    env->DeleteLocalRef(value);
    env->DeleteLocalRef(key);
    env->DeleteLocalRef(entry);
  }
  return out;
}

Result<std::vector<std::string>> get_list_from_jni_list(JNIEnv* env, jobject list,
                                                        std::string_view argument) {
  static constexpr std::string_view kNotAList = "unable to convert Java object to Java list";
  if (list == nullptr) {
    return invalid_argument(argument, std::string(kNotAList), jni_error("null list"));
  }
  LocalFrame frame(env, 16);
  if (!frame.ok()) return invalid_argument(argument, std::string(kNotAList), frame.error());
  auto is_list = is_instance_of(env, list, "java/util/List");
  if (!is_list.ok()) {
    return invalid_argument(argument, std::string(kNotAList), util::share_error(is_list.error()));
  }
  if (!is_list.value()) {
    return invalid_argument(argument, std::string(kNotAList),
                            jni_error("the object is not a java/util/List"));
  }
  SharedError failure;
  jmethodID size = interface_method(env, "java/util/List", "size", "()I", failure);
  if (size == nullptr) return invalid_argument(argument, std::string(kNotAList), failure);

  // Called only after the instance check, so size() runs only on a real java/util/List.
  const jint count = env->CallIntMethodA(list, size, nullptr);
  if (env->ExceptionCheck()) {
    return fatal_for("Unable to get size of java list for argument ", argument,
                     take_jni_failure(env, "size failed"));
  }
  jmethodID get = interface_method(env, "java/util/List", "get", "(I)Ljava/lang/Object;", failure);
  if (get == nullptr) {
    return fatal_for("Unable to get iterator for java list for argument ", argument, failure);
  }
  // The size is checked before reserve, which would turn a negative jint into a huge size_t.
  if (count < 0) {
    return fatal_for("Invalid list size for argument ", argument,
                     util::make_error_object("a negative size is no unsigned number"));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (jint i = 0; i < count; ++i) {
    jvalue index;
    index.i = i;
    jobject item = env->CallObjectMethodA(list, get, &index);
    if (env->ExceptionCheck()) {
      return fatal_for("Unable to get next item from java list iterator for argument ", argument,
                       take_jni_failure(env, "get failed"));
    }
    auto text = get_string_from_jni_string(env, static_cast<jstring>(item), argument);
    if (!text.ok()) {
      return fatal_for("Unable to convert item for argument ", argument,
                       util::share_error(std::move(text).error()));
    }
    out.push_back(std::move(text).value());
    // Each item's reference is deleted in every pass; any left by an early return go when the
    // frame pops.
    env->DeleteLocalRef(item);
  }
  return out;
}

}  // namespace orrery::bindings_java::data_types
