#include "orrery.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "platform/logging/log.h"
#include "prod/metrics/metrics.h"
#include "util/fips_init.h"
#include "util/helper.h"
#include "util/ingest_error.h"
#include "util/process_info_provider.h"
#include "util/runtime.h"
#include "util/sdk_runtime_info.h"

namespace orrery {

namespace {

constexpr const char* kLogTarget = "core";

namespace logging = platform::logging;

// Exact names only: "INFO" is not "info", and falls back to warn.
logging::Level parse_level(const std::optional<std::string>& name) {
  const std::string_view text = name ? std::string_view(*name) : std::string_view("warn");
  if (text == "error") return logging::Level::Error;
  if (text == "warn") return logging::Level::Warn;
  if (text == "info") return logging::Level::Info;
  if (text == "debug") return logging::Level::Debug;
  if (text == "trace") return logging::Level::Trace;
  return logging::Level::Warn;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

logging::Output parse_output(const std::optional<std::string>& name) {
  const std::string target = ascii_lower(name.value_or("stdout"));
  if (target == "stderr") return logging::Output::Stderr;
  if (target != "stdout") {
    // The logger does not exist yet: straight to standard error, in one write.
    const std::string notice =
        fmt::format("Unknown log target '{}', defaulting to stdout\n", target);
    std::size_t written = 0;
    while (written < notice.size()) {
      const ssize_t n = ::write(STDERR_FILENO, notice.data() + written, notice.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  return logging::Output::Stdout;
}

void install_logger(const util::bootstrap_config::StartupSettings& settings) {
  const logging::Level level = parse_level(settings.log_level);
  const logging::Output output = parse_output(settings.log_target);
  logging::install_console(level, output);
  ORRERY_LOG_INFO("Logger initialized with level: {}, target: {}", logging::level_name(level),
                  output == logging::Output::Stderr ? "stderr" : "stdout");
}

}  // namespace

SetupResult setup(const util::bootstrap_config::StartupSettings& settings) {
  // 1. FIPS, once per process; a failure is kept for good.
  if (const std::optional<std::string>& failure = util::fips_init::fips_initialized()) {
    return "FIPS initialization failed: " + util::IngestError::fatal(*failure).display();
  }

  // 2. The runtime; refuses a second start-up.
  if (util::Status started = util::runtime::initialize(std::nullopt); !started.ok()) {
    return "Failed to initialize runtime: " + started.error().display();
  }

  // 3. The console logger.
  if (settings.enable_logging) install_logger(settings);

  // 4. Process information.
  if (util::Status started = util::process_info_provider::initialize(
          settings.process_info_refresh_duration_ms, settings.check_kubectl_memory);
      !started.ok()) {
    return "Failed to initialize backpressure_handler: " + started.error().display();
  }

  // 5. The execution environment; a record stored before stays.
  const std::string language = settings.language.value_or("unknown");
  const std::string version = settings.version.value_or("unknown");
  const bool shaded = settings.shaded.value_or(false);
  std::string sdk_id = util::new_uuid_v4();
  ORRERY_LOG_INFO(
      "SDK execution environment initialized: language={}, version={}, shaded={}, sdk_id={}",
      language, version, shaded, sdk_id);
  (void)util::ExecutionEnvironmentInfo::init(language, version, shaded, std::move(sdk_id));

  // 6. Metrics.
  util::Status metrics = settings.enable_metrics
                             ? prod::metrics::initialize(settings.metrics_ip, settings.metrics_port)
                             : prod::metrics::initialize_without_prometheus();
  if (!metrics.ok()) return "Failed to initialize metrics: " + metrics.error().display();

  return {};
}

SetupResult bootstrap_from_env(std::string language, std::string version) {
  return setup(util::bootstrap_config::from_env(std::move(language), std::move(version)));
}

}  // namespace orrery
