/*
 * Starts the process's shared services in a fixed order and builds ingest clients from a profile
 * file merged with explicit properties. `setup` runs FIPS, the runtime, the logger, process
 * information, the execution-environment record and metrics, stopping at the first failure. The
 * logger's level and target come from lenient text parsing. Client creation checks and merges its
 * inputs synchronously in `new_client_task`, then hands back the `assemble_client` coroutine.
 * `new_client_internal` runs that coroutine to completion on the runtime, so it needs `setup` to
 * have brought the runtime up first.
 */
#include "orrery.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/json/json_reader.h"
#include "platform/logging/log.h"
#include "prod/metrics/metrics.h"
#include "prod/security/secret_file.h"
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
  // An absent name and an unrecognised one both give Warn, and, unlike the target, an unknown
  // level is dropped without any notice.
  const std::string_view text = name ? std::string_view(*name) : std::string_view("warn");
  if (text == "error") return logging::Level::Error;
  if (text == "warn") return logging::Level::Warn;
  if (text == "info") return logging::Level::Info;
  if (text == "debug") return logging::Level::Debug;
  if (text == "trace") return logging::Level::Trace;
  return logging::Level::Warn;
}

// Only the ASCII letters A to Z change, whatever the locale; bytes above 0x7F pass through
// untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

logging::Output parse_output(const std::optional<std::string>& name) {
  // Unlike the level, the target is matched after lowering, so "STDERR" selects standard error,
  // and the notice quotes the lowered text.
  const std::string target = ascii_lower(name.value_or("stdout"));
  if (target == "stderr") return logging::Output::Stderr;
  if (target != "stdout") {
    // The logger does not exist yet: straight to standard error, in one write.
    const std::string notice =
        fmt::format("Unknown log target '{}', defaulting to stdout\n", target);
    std::size_t written = 0;
    // A short write resumes from where it stopped; an error or a zero-byte write drops the rest of
    // the notice silently.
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
  // Parsed before installation, so an unknown-target notice is written before any logger exists.
  const logging::Output output = parse_output(settings.log_target);
  logging::install_console(level, output);
  ORRERY_LOG_INFO("Logger initialized with level: {}, target: {}", logging::level_name(level),
                  output == logging::Output::Stderr ? "stderr" : "stdout");
}

util::IngestError profile_error(std::string message) {
  // Key and value stay empty because the fault lies with the file as a whole, not with one
  // setting.
  return util::IngestError(
      util::IngestError::ConfigError{.key = "", .value = "", .message = std::move(message)});
}

// Longest text quoted as a profile path in an error: the longest path the
// system opens.
constexpr std::size_t kMaxShownPathBytes = 4096;

// The profile path as an error names it. A value that cannot be a path (a
// control character, a "{", more than a path's length) is most likely a
// profile's JSON given in the path's place, which may hold secrets: it is
// described, not quoted.
std::string shown_profile_path(std::string_view path) {
  // For example, "/etc/p.json" is quoted as given, while "{\"token\":\"x\"}", a value holding a
  // newline, or 4097 bytes of text are replaced by the description.
  const bool path_like =
      path.size() <= kMaxShownPathBytes && std::none_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '{';
      });
  return path_like ? std::string(path) : "(the value given is not a file path)";
}

// The profile file's whole text, which must be UTF-8 and at most 1 MiB.
util::Result<std::string> read_profile(const std::string& path) {
  std::string content;
  // A returned text means failure and is the reason; `content` is read only when nothing is
  // returned.
  if (std::optional<std::string> failure = prod::security::read_utf8_file(path, content)) {
    return profile_error(
        fmt::format("Cannot open file {}: {}", shown_profile_path(path), *failure));
  }
  return content;
}

// One JSON object whose values are all strings. A failure names what was
// expected and where, never the text read (the file may hold secrets).
util::Result<std::map<std::string, std::string>> parse_profile(const std::string& path,
                                                               std::string_view text) {
  namespace json = platform::json;
  json::Reader reader(text);
  std::map<std::string, std::string> members;
  // `ok` only steers the loop; each break on a reader failure leaves the verdict to
  // `reader.failed()` below.
  bool ok = reader.begin_object();
  while (ok) {
    bool has_key = false;
    std::string_view key;
    if (!reader.next_key(has_key, key)) break;
    // No further key means the closing brace was reached; `finish` then rejects any text after the
    // object.
    if (!has_key) {
      ok = reader.finish();
      break;
    }
    std::string name(key);
    json::Kind kind{};
    if (!reader.peek_kind(kind)) break;
    if (kind != json::Kind::String) {
      ok = reader.fail_unexpected("a string");
      break;
    }
    std::string_view value;
    if (!reader.read_string(value)) break;
    // A repeated key keeps its last value: {"a":"1","a":"2"} gives a=2.
    members.insert_or_assign(std::move(name), std::string(value));
  }
  if (reader.failed()) {
    return profile_error(
        fmt::format("Cannot parse file {}: {}", shown_profile_path(path), reader.error().text()));
  }
  return members;
}

}  // namespace

SetupResult setup(const util::bootstrap_config::StartupSettings& settings) {
  // 1. FIPS, once per process; a failure is kept for good.
  if (const std::optional<std::string>& failure = util::fips_init::fips_initialized()) {
    // The stored failure is reported as fatal on every later call, since FIPS set-up is never
    // retried.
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
  // A new id is drawn on each call and logged, even when `init` below keeps an earlier record and
  // so discards this id.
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

  // An empty result means every step succeeded.
  return {};
}

SetupResult bootstrap_from_env(std::string language, std::string version) {
  // Only language and version come from the caller; every other setting is taken from the
  // environment.
  return setup(util::bootstrap_config::from_env(std::move(language), std::move(version)));
}

namespace {

// Arguments are taken by value so they live in the coroutine frame across the suspension;
// references could dangle.
platform::Task<util::Result<NewClientResult>> assemble_client(
    util::ClientIdentifier client_identifier, std::map<std::string, std::string> properties,
    bool is_table_mode) {
  util::Result<prod::IngestClient::Created> created =
      co_await prod::IngestClient::new_from_properties(std::move(client_identifier),
                                                       std::move(properties), is_table_mode);
  if (!created.ok()) co_return std::move(created).error();
  auto [client, format] = std::move(created).value();
  NewClientResult result;
  result.binary_input_format = std::string(prod::cv_client::to_string(format));
  // Read before `client` is moved into the result, after which the local pointer is empty.
  result.closed_error_message = client->closed_error_message();
  result.client = std::move(client);
  co_return result;
}

}  // namespace

util::Result<NewClientResult> new_client_internal(util::ClientIdentifier client_identifier,
                                                  const std::string& profile_json,
                                                  std::map<std::string, std::string> properties,
                                                  bool is_table_mode) {
  util::Result<platform::Task<util::Result<NewClientResult>>> assembly = new_client_task(
      std::move(client_identifier), profile_json, std::move(properties), is_table_mode);
  // Input and profile errors return before the runtime is looked up, so they surface even when
  // `setup` never ran.
  if (!assembly.ok()) return std::move(assembly).error();
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // Blocks the calling thread until the assembly finishes and returns its result unchanged.
  return runtime.value().block_on(std::move(assembly).value());
}

util::Result<platform::Task<util::Result<NewClientResult>>> new_client_task(
    util::ClientIdentifier client_identifier, const std::string& profile_json,
    std::map<std::string, std::string> properties, bool is_table_mode) {
  // Either input alone is enough: an empty path with one property passes this check.
  if (profile_json.empty() && properties.empty()) {
    ORRERY_LOG_ERROR(
        "Unable to create a Quillon Streaming Client instance: no configuration provided");
    return util::IngestError(util::IngestError::InvalidArgument{
        .argument_name = "profile_json and properties",
        .message = "Either profile_json or properties must be provided to create a Quillon "
                   "Streaming Client instance",
        .source = nullptr});
  }
  if (!profile_json.empty()) {
    // `profile_json` holds the profile's file path, not JSON text; the same value is passed to
    // error messages, where `shown_profile_path` hides it if it looks like JSON.
    util::Result<std::string> text = read_profile(profile_json);
    if (!text.ok()) return std::move(text).error();
    util::Result<std::map<std::string, std::string>> members =
        parse_profile(profile_json, text.value());
    if (!members.ok()) return std::move(members).error();
    // An explicit property always wins over the file's member.
    for (auto& [key, value] : members.value()) properties.try_emplace(key, std::move(value));
  }

  // The returned coroutine is wrapped into a successful Result for the caller to run.
  return assemble_client(std::move(client_identifier), std::move(properties), is_table_mode);
}

}  // namespace orrery
