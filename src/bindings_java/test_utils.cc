// The natives of the Java test class TestUtils: the test log as plain text,
// without the result envelope.

#include <jni.h>

#include "bindings_java/data_types/data_types.h"
#include "platform/logging/log.h"
#include "util/ffi_test.h"

namespace {

constexpr const char* kLogTarget = "core::util::ffi_test";

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_TestUtils_getTestLog(JNIEnv* env,
                                                                                 jclass) {
  // No exception may cross back into the JVM, so every exception is caught and the call returns
  // null.
  try {
    orrery::bindings_java::data_types::NativeScope scope(env);
    auto made = orrery::bindings_java::data_types::new_java_string(
        env, orrery::util::ffi_test::joined_log(), "Couldn't create Java string from log");
    // When the string cannot be made, the reason goes to the log and Java gets null, with no
    // exception or envelope.
    if (!made.ok()) {
      ORRERY_LOG_ERROR("{}", made.error().display());
      return nullptr;
    }
    return made.value();
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT void JNICALL Java_com_corvane_ingest_streaming_TestUtils_clearTestLog(JNIEnv*, jclass) {
  try {
    // A failure while clearing is swallowed, so the Java caller sees nothing either way.
    orrery::util::ffi_test::clear_log();
  } catch (...) {
  }
}
}
