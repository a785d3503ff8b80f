#pragma once

// The execution-environment record: which host runs the library, and the
// HTTP user agent of every service request. Start-up stores it once per
// process; every later reader sees the complete record without a lock.

#include <string>
#include <string_view>

#include "util/ingest_result.h"

namespace orrery::util {

inline constexpr std::string_view kSdkVersion = "v1.8.0";
// User agent while no record is stored.
inline constexpr std::string_view kUnknownUserAgent = "QuillonStreamingSDK/unknown";

struct ExecutionEnvironmentInfo {
  std::string language;  // "java" or "python", as the binding passes it
  std::string version;   // host language runtime version
  bool shaded = false;
  std::string sdk_id;      // random UUID v4 of this process's SDK instance
  std::string platform;    // "linux unix x86_64"
  std::string user_agent;  // "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) JAVA/17.0.1"

  // Stores the process-wide record. Safe for concurrent first use: exactly
  // one record is stored; every other call, then and later, fails with
  // `Fatal` "ExecutionEnvironmentInfo can only be initialized once per
  // process" and leaves the stored record unchanged.
  static Status init(std::string language, std::string version, bool shaded, std::string sdk_id);

  // The stored record, or null before `init`. Lock-free; the record lives
  // until the process ends.
  static const ExecutionEnvironmentInfo* get();
};

// The stored record's user agent (or "QuillonStreamingSDK/unknown"),
// followed by " (app=<application>)" when the application name is not empty.
// Lock-free; never fails.
std::string build_user_agent(std::string_view application);

}  // namespace orrery::util
