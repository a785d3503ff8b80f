#pragma once

// The settings of process start-up, and how the Python host reads them from
// the environment variables that begin with "XQ_" (the Java host passes them
// as arguments). Start-up itself (`orrery::setup`, orrery.h) takes them as
// one record; `orrery::bootstrap_from_env` reads the environment with
// `from_env` and runs it.
//
// Pure functions apart from reading the environment; safe from any thread
// that does not change the environment at the same time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::util::bootstrap_config {

// The arguments of start-up, in their order.
struct StartupSettings {
  std::optional<std::string> log_level;   // absent: "warn"; names matched exactly
  std::optional<std::string> log_target;  // absent: "stdout"; any letter case
  bool enable_logging = false;            // install the console logger
  std::string metrics_ip;
  std::string metrics_port;
  bool enable_metrics = false;  // start the Prometheus exporter
  int64_t process_info_refresh_duration_ms = 0;
  std::optional<std::string> language;  // absent: "unknown"
  std::optional<std::string> version;   // absent: "unknown"
  std::optional<bool> shaded;           // absent: false
  bool check_kubectl_memory = false;
};

// The refresh period when XQ_PROCESS_INFO_REFRESH_DURATION_MS is unset or
// unusable.
inline constexpr int64_t kDefaultProcessInfoRefreshMs = 50;

// A signed 64-bit decimal: an optional "+" or "-", then decimal digits only.
// Anything else (empty, a lone sign, blanks, units, out of range) gives 50.
int64_t parse_refresh_period(std::string_view text);

// Reads the seven variables once each, in this order, a variable that is
// unset or not valid UTF-8 taking its default:
//   XQ_LOG_LEVEL ("info"), XQ_LOG_TARGET ("stdout"), XQ_METRICS_IP
//   ("127.0.0.1"), XQ_METRICS_PORT ("50000"), XQ_ENABLE_METRICS (true only
//   for exactly "true"), XQ_PROCESS_INFO_REFRESH_DURATION_MS (see
//   `parse_refresh_period`), XQ_CHECK_KUBECTL_MEMORY (false only for exactly
//   "false").
// Logging is on, `language` and `version` are passed through and there is no
// shaded flag.
StartupSettings from_env(std::string language, std::string version);

}  // namespace orrery::util::bootstrap_config
