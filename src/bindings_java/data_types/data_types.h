#pragma once

// The rules every Java native shares: the one-member JSON result envelope,
// client and channel handles, Java strings, timeouts, maps and lists as
// native values, and what happens to a Java exception raised by a host
// object the binding calls.
//
// Thread contract: every function runs on the thread that owns `env` (a
// host thread inside a native, or a runtime worker attached to the JVM) and
// holds no lock. None of them throws a C++ exception.

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings_java/data_types/envelope.h"
#include "bindings_java/data_types/native_values.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"
#include "util/runtime.h"

namespace orrery::bindings_java::data_types {

using util::IngestError;
using util::Result;
using util::SharedError;
using util::Status;

// A failure of the JVM's interface, known by its text.
SharedError jni_error(std::string text);

// ---- Java exceptions -------------------------------------------------------

// Marks the calling thread as running a native for as long as the outermost
// scope lives. A Java exception that a host object threw during the native
// and that the binding took off the thread is thrown again when that scope
// ends, just before the native returns to Java. One per native, first thing.
class NativeScope {
 public:
  explicit NativeScope(JNIEnv* env) noexcept;
  ~NativeScope();
  NativeScope(const NativeScope&) = delete;
  NativeScope& operator=(const NativeScope&) = delete;

 private:
  JNIEnv* env_;
};

// Takes the pending Java exception, if any, off the thread (so that further
// JNI calls are allowed) and gives its text ("<class>: <message>"). Inside a
// NativeScope the exception is kept and thrown again when the scope ends;
// elsewhere (a runtime worker) only its text survives.
std::optional<std::string> take_pending_exception(JNIEnv* env);

// The failure of a JNI call that reported failure: the pending exception's
// text when there is one (taken as above), else `what`.
SharedError take_jni_failure(JNIEnv* env, std::string_view what);

// A local reference frame: pushed on construction, popped (releasing every
// local reference made inside) on destruction.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity) noexcept;
  ~LocalFrame();
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

  // Whether the push succeeded; when not, `error()` says why.
  bool ok() const { return pushed_; }
  const SharedError& error() const { return error_; }

 private:
  JNIEnv* env_;
  bool pushed_ = false;
  SharedError error_;
};

// ---- Result envelope -------------------------------------------------------

// A new Java string of `utf8` (converted to modified UTF-8). Fails with
// Fatal `failure_message` and the JNI failure as source.
Result<jstring> new_java_string(JNIEnv* env, std::string_view utf8,
                                std::string_view failure_message);

// The Java string of an envelope text, or Fatal "Failed to create JNI
// string from serialized IngestResult" when the JVM could not make one.
Result<jstring> envelope_java_string(JNIEnv* env, std::string_view envelope);

template <class T>
Result<jstring> get_ffi_result_java_string(JNIEnv* env, const Result<T>& result) {
  return envelope_java_string(env, envelope_text(result));
}

// As above; when no string could be made, logs the failure and gives null.
jstring envelope_jstring(JNIEnv* env, std::string_view envelope);

template <class T>
jstring get_ffi_result_jstring(JNIEnv* env, const Result<T>& result) {
  return envelope_jstring(env, envelope_text(result));
}

// ---- Handles ---------------------------------------------------------------

// One reference to a handle's object for the duration of a native call, or
// the envelope of the handle error that the native returns as it is.
template <class T>
struct HandleRef {
  std::shared_ptr<T> object;
  jstring error = nullptr;

  bool ok() const { return object != nullptr; }
};

template <class T>
HandleRef<T> get_arc_from_ptr(JNIEnv* env, jlong handle, std::string_view argument) {
  if (auto checked = check_handle(handle, argument); !checked.ok()) {
    return {nullptr, get_ffi_result_jstring(env, checked)};
  }
  const auto* box = reinterpret_cast<const std::shared_ptr<T>*>(static_cast<intptr_t>(handle));
  return {*box, nullptr};
}

// ---- Arguments -------------------------------------------------------------

// The text of a Java string, decoded from modified UTF-8. A null reference,
// an object that is not a java/lang/String or a failed JVM call gives
// InvalidArgument for `argument`.
Result<std::string> get_string_from_jni_string(JNIEnv* env, jstring text,
                                               std::string_view argument);

// The same, with the error already as the Java string the native returns.
struct TimeoutArg {
  std::optional<std::chrono::seconds> limit;
  bool failed = false;
  jstring error = nullptr;
};
TimeoutArg convert_timeout_in_secs_to_timeout_duration(JNIEnv* env, jint seconds);

// The entries of a java/util/Map of strings to strings; null gives an empty
// map. The object is checked to be a Map before any method is called on it.
Result<std::map<std::string, std::string>> get_map_from_jni_map(
    JNIEnv* env, jobject map, std::string_view argument = "properties");

// The items of a java/util/List of strings, in order. The object is checked
// to be a non-null List before any method is called on it.
Result<std::vector<std::string>> get_list_from_jni_list(
    JNIEnv* env, jobject list, std::string_view argument = "channel_names");

}  // namespace orrery::bindings_java::data_types

namespace orrery::bindings_java::data_types {

// Runs a native's body so that no C++ exception reaches the JVM: an escaping
// exception becomes the envelope of a Fatal error. `body` returns the jstring
// the native answers.
template <class Body>
jstring guarded_native(JNIEnv* env, Body&& body) noexcept {
  NativeScope scope(env);
  std::string what;
  try {
    return body();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    return get_ffi_result_jstring(
        env, Status(IngestError::fatal("Unexpected failure in native call: " + what)));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orrery::bindings_java::data_types
