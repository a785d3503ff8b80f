// The native of the Java class FFIBootstrap: process start-up from the JVM.
// Runs on the calling Java thread; once per process.

#include <jni.h>

#include <string>
#include <utility>

#include "bindings_java/data_types/data_types.h"
#include "orrery.h"
#include "platform/logging/log.h"
#include "util/bootstrap_config.h"

namespace orrery::bindings_java {
namespace {

constexpr const char* kLogTarget = "core::bindings_java";

using data_types::get_ffi_result_jstring;
using data_types::get_string_from_jni_string;
using util::IngestError;
using util::Result;

// Bundles the nine arguments of the native so bootstrap takes one value; the jstrings are local
// references valid only during the native call.
struct BootstrapArgs {
  jstring log_level;
  jstring log_target;
  jstring metrics_ip;
  jstring metrics_port;
  jboolean enable_metrics;
  jlong process_info_refresh_duration_ms;
  jstring java_version;
  jboolean shaded;
  jboolean check_kubectl_memory;
};

// Answers an empty string on success, which get_ffi_result_jstring then wraps in the envelope.
Result<std::string> bootstrap(JNIEnv* env, const BootstrapArgs& args) {
  // All five texts are required; they are read in this order, so the first
  // missing one in it is the one reported.
  auto log_level = get_string_from_jni_string(env, args.log_level, "log_level");
  // Each failed read returns at once, so the strings after it are never converted.
  if (!log_level.ok()) return std::move(log_level).error();
  auto metrics_ip = get_string_from_jni_string(env, args.metrics_ip, "metrics_ip");
  if (!metrics_ip.ok()) return std::move(metrics_ip).error();
  auto metrics_port = get_string_from_jni_string(env, args.metrics_port, "metrics_port");
  if (!metrics_port.ok()) return std::move(metrics_port).error();
  auto java_version = get_string_from_jni_string(env, args.java_version, "java_version");
  if (!java_version.ok()) return std::move(java_version).error();
  auto log_target = get_string_from_jni_string(env, args.log_target, "log_target");
  if (!log_target.ok()) return std::move(log_target).error();

  util::bootstrap_config::StartupSettings settings;
  settings.log_level = std::move(log_level).value();
  settings.log_target = std::move(log_target).value();
  // Logging is always on from Java; only the level and target come from the host.
  settings.enable_logging = true;
  settings.metrics_ip = std::move(metrics_ip).value();
  settings.metrics_port = std::move(metrics_port).value();
  // Only exactly JNI_TRUE counts as true; any other jboolean value reads as false.
  settings.enable_metrics = args.enable_metrics == JNI_TRUE;
  // Passed through without a check, so a zero or negative duration reaches setup as given.
  settings.process_info_refresh_duration_ms = args.process_info_refresh_duration_ms;
  settings.language = "java";
  settings.version = std::move(java_version).value();
  settings.shaded = args.shaded == JNI_TRUE;
  settings.check_kubectl_memory = args.check_kubectl_memory == JNI_TRUE;

  auto started = setup(settings);
  if (!started.ok()) {
    // The setup error is appended as text after the prefix and reported as fatal.
    return IngestError::fatal("Error during setup:" + std::move(started).error());
  }
  ORRERY_LOG_INFO("Bootstrap setup completed successfully");
  return std::string();
}

}  // namespace
}  // namespace orrery::bindings_java

extern "C" {

JNIEXPORT jstring JNICALL Java_com_corvane_ingest_streaming_FFIBootstrap_bootstrap(
    JNIEnv* env, jclass, jstring log_level, jstring log_target, jstring metrics_ip,
    jstring metrics_port, jboolean enable_metrics, jlong process_info_refresh_duration_ms,
    jstring java_version, jboolean shaded, jboolean check_kubectl_memory) {
  using namespace orrery::bindings_java;
  // Brace initialisation assigns by position, so this list must keep the field order of
  // BootstrapArgs.
  const BootstrapArgs args{log_level,    log_target,     metrics_ip,
                           metrics_port, enable_metrics, process_info_refresh_duration_ms,
                           java_version, shaded,         check_kubectl_memory};
  // Argument reading, setup and the conversion of the result all run inside the lambda handed to
  // guarded_native.
  return data_types::guarded_native(
      env, [&] { return data_types::get_ffi_result_jstring(env, bootstrap(env, args)); });
}

}  // extern "C"
