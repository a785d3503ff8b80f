// Process start-up: every case runs in a child process of its own, since
// start-up happens once per process. Each child sends its standard output
// and error to files and reads back the log lines.

#include "orrery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "local_service/local_service.h"
#include "platform/crypto/crypto_module.h"
#include "platform/logging/log.h"
#include "platform/runtime/task.h"
#include "prod/metrics/metrics.h"
#include "support/closed_port.h"
#include "support/expect_in_child.h"
#include "support/prometheus_scrape.h"
#include "support/scoped_env.h"
#include "util/process_info_provider.h"
#include "util/runtime.h"
#include "util/sdk_runtime_info.h"

namespace orrery {
namespace {

using test_support::expect_in_child;
using util::bootstrap_config::StartupSettings;

constexpr const char* kLogTarget = "test::setup";

// Standard output and error go to files until `restore` (or destruction).
class CapturedOutput {
 public:
  // Flushes stdio so output buffered before the capture stays on the real streams. Then for
  // descriptors 1 and 2 it keeps a duplicate and points the descriptor at a fresh temporary file;
  // index 0 is standard output and 1 standard error.
  CapturedOutput() {
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      files_[i] = std::tmpfile();
      saved_[i] = ::dup(i + 1);
      ::dup2(::fileno(files_[i]), i + 1);
    }
  }
  ~CapturedOutput() { restore(); }
  // Does nothing after the first call, since saved_[0] becomes -1; the flush moves captured text
  // into the files before the descriptors go back. The files stay open so their lines can still be
  // read.
  void restore() {
    if (saved_[0] < 0) return;
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      saved_[i] = -1;
    }
  }
  std::vector<std::string> out() const { return lines(0); }
  std::vector<std::string> err() const { return lines(1); }

 private:
  // Reads the whole file with pread from offset 0, apart from the stream's own position, and
  // splits at '\n'. A last piece without a newline is not returned but reported as a failure:
  // "a\nb" gives {"a"} and one failure.
  std::vector<std::string> lines(int i) const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(files_[i]), buf, sizeof(buf), at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "a line without its line end";
    return result;
  }

  std::FILE* files_[2] = {nullptr, nullptr};
  int saved_[2] = {-1, -1};
};

// Counts lines that contain needle, each line once however often it occurs there.
std::size_t count(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// A port on loopback that nothing listens on (the system chose it free).
std::string free_port() { return std::to_string(test::closed_port()); }

// Start-up settings with logging on, metrics off, a 50 ms process-information refresh and no
// memory check; tests change single fields.
StartupSettings settings(std::optional<std::string> level, std::optional<std::string> target) {
  return StartupSettings{
      .log_level = std::move(level),
      .log_target = std::move(target),
      .enable_logging = true,
      .metrics_ip = "127.0.0.1",
      .metrics_port = "0",
      .enable_metrics = false,
      .process_info_refresh_duration_ms = 50,
      .language = "java",
      .version = "17.0.1",
      .shaded = true,
      .check_kubectl_memory = false,
  };
}

// Logs one error from a coroutine run on the runtime, to check how lines from a worker look.
platform::Task<void> log_from_worker() {
  ORRERY_LOG_ERROR("from a worker");
  co_return;
}

// In a build that requires FIPS, start-up fails at its FIPS step, so the tests check that failure
// or skip.
bool fips_required() { return platform::crypto::build_requires_fips(); }

// From the cases: level and target names match whatever their case, an unknown target falls back
// to stdout with a notice on standard error, shown is the level the logger reports when info lines
// pass, and only the error level stops warnings.
TEST(SetupTest, LogSettingsChooseTheLevelAndTheOutputAndLinesFollowTheLayout) {
  const struct {
    std::optional<std::string> level;
    std::optional<std::string> target;
    bool to_stderr;
    std::optional<std::string> shown;  // the level name when info lines pass
    bool warn_passes;
    std::optional<std::string> notice;
  } cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt, true, std::nullopt},
      {"info", std::nullopt, false, "INFO", true, std::nullopt},
      {"INFO", "STDERR", true, std::nullopt, true, std::nullopt},
      {"Warn", "stdout", false, std::nullopt, true, std::nullopt},
      {"debug", "File", false, "DEBUG", true, "Unknown log target 'file', defaulting to stdout"},
      {"trace", "stderr", true, "TRACE", true, std::nullopt},
      {"error", "StdOut", false, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.value_or("(none)") + " " + c.target.value_or("(none)"));
    // Each case runs in a child of its own, since start-up happens once per process.
    expect_in_child([&c] {
      CapturedOutput output;
      const SetupResult started = setup(settings(c.level, c.target));
      if (started.ok()) {
        EXPECT_TRUE(util::runtime::get_handle().value().block_on(log_from_worker()).ok());
      }
      // Restored before any checks, so failure messages reach the real output.
      output.restore();
      if (fips_required()) {
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().rfind("FIPS initialization failed: ", 0), 0u);
        return;
      }
      ASSERT_TRUE(started.ok()) << started.error();
      // Lines are checked on the stream the target names; apart from the notice, the other stream
      // must stay empty.
      const auto logged = c.to_stderr ? output.err() : output.out();
      auto other = c.to_stderr ? output.out() : output.err();
      if (c.notice) {
        ASSERT_FALSE(other.empty());
        EXPECT_EQ(other.front(), *c.notice);
        other.erase(other.begin());
      }
      // The message after << is built only on failure, so front() is read only when a line exists.
      EXPECT_TRUE(other.empty()) << other.front();

      const std::regex info_line(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \| INFO \| core \(\d+\) \| thread_unknown \| )"
          R"(Logger initialized with level: ([A-Z]+), target: (stdout|stderr))");
      std::size_t info_lines = 0;
      for (const auto& line : logged) {
        std::smatch m;
        if (!std::regex_match(line, m, info_line)) continue;
        ++info_lines;
        EXPECT_EQ(m[1].str(), c.shown.value_or("?"));
        EXPECT_EQ(m[2].str(), c.to_stderr ? "stderr" : "stdout");
      }
      // Exactly one logger line when info passes, none otherwise.
      EXPECT_EQ(info_lines, c.shown ? 1u : 0u);
      const auto* environment = util::ExecutionEnvironmentInfo::get();
      ASSERT_NE(environment, nullptr);
      EXPECT_EQ(environment->sdk_id.size(), 36u);
      EXPECT_TRUE(environment->shaded);
      // Besides the logger line, exactly one more core info line: the execution environment line
      // counted next.
      EXPECT_EQ(count(logged, "| INFO | core (") - info_lines, c.shown ? 1u : 0u);
      EXPECT_EQ(count(logged,
                      "SDK execution environment initialized: language=java, "
                      "version=17.0.1, shaded=true, sdk_id=" +
                          environment->sdk_id),
                c.shown ? 1u : 0u);
      if (!c.shown) {
        EXPECT_EQ(count(logged, "| INFO |"), 0u);
      }

      // Logged by the FIPS set-up before the logger existed.
      EXPECT_EQ(count(logged, "| WARN | core::util::fips_init ("), c.warn_passes ? 1u : 0u);
      EXPECT_EQ(count(logged, "does not require FIPS mode"), c.warn_passes ? 1u : 0u);
      // The worker's error line appears exactly once at every level, error included.
      EXPECT_EQ(count(logged, "| ERROR | test::setup ("), 1u);
      EXPECT_EQ(count(logged, "| cv | from a worker"), 1u);
    });
  }
}

// A second start-up in one process fails at the runtime step and installs no second logger.
TEST(SetupTest, ASecondStartUpFailsAtTheRuntimeStep) {
  if (fips_required()) GTEST_SKIP() << "start-up fails at its FIPS step in this build";
  expect_in_child([] {
    CapturedOutput output;
    ASSERT_TRUE(setup(settings("info", "stdout")).ok());
    const SetupResult again = setup(settings("info", "stdout"));
    output.restore();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(),
              "Failed to initialize runtime: Unexpected failure: Cannot double-initialize "
              "runtime, source: None");
    // The logger was installed once.
    EXPECT_EQ(count(output.out(), "Logger initialized with level: INFO"), 1u);
  });
}

// The refresh period is checked after the runtime and the logger are in place: those stay, while
// the environment information, process information provider and telemetry recorder are never
// installed.
TEST(SetupTest, ANegativeRefreshPeriodFailsAtProcessInformationAndEarlierStepsStay) {
  if (fips_required()) GTEST_SKIP() << "start-up fails at its FIPS step in this build";
  expect_in_child([] {
    CapturedOutput output;
    StartupSettings negative = settings("info", "stdout");
    negative.process_info_refresh_duration_ms = -5;
    const SetupResult started = setup(negative);
    output.restore();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(),
              "Failed to initialize backpressure_handler: Invalid request for "
              "NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS: process_info_refresh_duration_ms can "
              "not be negative, but get value -5");
    EXPECT_TRUE(util::runtime::get_handle().ok());
    EXPECT_EQ(count(output.out(), "Logger initialized with level: INFO"), 1u);
    EXPECT_EQ(util::ExecutionEnvironmentInfo::get(), nullptr);
    EXPECT_EQ(util::process_info_provider::get(), nullptr);
    EXPECT_EQ(prod::metrics::telemetry_recorder(), nullptr);
  });
}

// Each enable value runs in its own child on a port nothing listens on; a scrape status of 0 means
// no HTTP answer. The telemetry recorder exists either way.
TEST(SetupTest, MetricsOnServeScrapesAndOffListenNowhere) {
  if (fips_required()) GTEST_SKIP() << "start-up fails at its FIPS step in this build";
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable);
    expect_in_child([enable] {
      CapturedOutput output;
      StartupSettings s = settings("warn", "stdout");
      s.metrics_port = free_port();
      s.enable_metrics = enable;
      ASSERT_TRUE(setup(s).ok());
      output.restore();
      EXPECT_NE(prod::metrics::telemetry_recorder(), nullptr);
      const auto answer =
          test_support::scrape("127.0.0.1", static_cast<uint16_t>(std::stoi(s.metrics_port)));
      EXPECT_EQ(answer.status, enable ? 200 : 0);
    });
  }
  expect_in_child([] {
    CapturedOutput output;
    StartupSettings s = settings("warn", "stdout");
    // A host name rather than a numeric address makes metrics set-up fail when metrics are on.
    s.metrics_ip = "localhost";
    s.enable_metrics = true;
    const SetupResult started = setup(s);
    output.restore();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().rfind("Failed to initialize metrics: ", 0), 0u) << started.error();
  });
}

TEST(BootstrapFromEnvTest, TheXqVariablesReachStartUp) {
  if (fips_required()) GTEST_SKIP() << "start-up fails at its FIPS step in this build";
  // No variable set: info level on standard output, not shaded, no exporter.
  expect_in_child([] {
    const std::string port = free_port();
    // Every XQ_ variable is cleared before bootstrap, so the defaults apply.
    test::ScopedEnv names[] = {
        {"XQ_LOG_LEVEL", nullptr},           {"XQ_LOG_TARGET", nullptr},
        {"XQ_METRICS_IP", nullptr},          {"XQ_METRICS_PORT", nullptr},
        {"XQ_ENABLE_METRICS", nullptr},      {"XQ_PROCESS_INFO_REFRESH_DURATION_MS", nullptr},
        {"XQ_CHECK_KUBECTL_MEMORY", nullptr}};
    CapturedOutput output;
    ASSERT_TRUE(bootstrap_from_env("python", "3.11.2").ok());
    output.restore();
    const auto logged = output.out();
    EXPECT_EQ(count(logged, "Logger initialized with level: INFO, target: stdout"), 1u);
    EXPECT_EQ(count(logged, "language=python, version=3.11.2, shaded=false"), 1u);
    EXPECT_TRUE(output.err().empty());
    ASSERT_NE(util::ExecutionEnvironmentInfo::get(), nullptr);
    EXPECT_FALSE(util::ExecutionEnvironmentInfo::get()->shaded);
    // The telemetry recorder exists even with no exporter listening.
    EXPECT_NE(prod::metrics::telemetry_recorder(), nullptr);
  });

  // Level names are matched exactly; only "true" switches metrics on.
  for (const char* enable : {"True", "1", "true"}) {
    SCOPED_TRACE(enable);
    expect_in_child([enable] {
      const std::string port = free_port();
      // "DEBUG" is no exact level name: no info line passes, while the FIPS warning still does;
      // the target "stderr" is honoured.
      test::ScopedEnv level("XQ_LOG_LEVEL", "DEBUG");
      test::ScopedEnv target("XQ_LOG_TARGET", "stderr");
      test::ScopedEnv on("XQ_ENABLE_METRICS", enable);
      test::ScopedEnv at("XQ_METRICS_PORT", port.c_str());
      CapturedOutput output;
      ASSERT_TRUE(bootstrap_from_env("python", "3.11.2").ok());
      output.restore();
      EXPECT_EQ(count(output.err(), "| INFO |"), 0u);
      EXPECT_EQ(count(output.err(), "does not require FIPS mode"), 1u);
      const bool listening = std::string(enable) == "true";
      EXPECT_EQ(test_support::scrape("127.0.0.1", static_cast<uint16_t>(std::stoi(port))).status,
                listening ? 200 : 0);
    });
  }

  // A negative period given through the environment fails at the same step as through setup.
  expect_in_child([] {
    test::ScopedEnv period("XQ_PROCESS_INFO_REFRESH_DURATION_MS", "-5");
    CapturedOutput output;
    const SetupResult started = bootstrap_from_env("python", "3.11.2");
    output.restore();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().rfind("Failed to initialize backpressure_handler: ", 0), 0u)
        << started.error();
  });
}

// ---------------------------------------------------------------------------
// The creation entry

std::map<std::string, std::string> service_properties(uint16_t port) {
  // Properties for a client that talks plain http to a local service on the given port with PAT
  // authorization; zero backoff keeps retries from waiting, and telemetry reporting is off.
  return {{"account", "acct"},
          {"authorization_type", "PAT"},
          {"personal_access_token", "pat-token"},
          {"scheme", "http"},
          {"host", "127.0.0.1"},
          {"port", std::to_string(port)},
          {"mgmt_retry_initial_backoff_seconds", "0"},
          {"mgmt_retry_max_backoff_seconds", "0"},
          {"enable_telemetry_reporting", "false"}};
}

// The one client identity these tests use.
util::ClientIdentifier client_id() {
  return util::ClientIdentifier::create("db", "sch", "pipe", "client");
}

// Writes text to a fresh file made by mkstemp and returns its path; the caller unlinks it.
std::string write_profile(const std::string& text) {
  char path[] = "/tmp/orrery-profile-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return path;
}

TEST(NewClientInternalTest, InputProblemsAreReportedBeforeTheRuntimeIsLookedUp) {
  // No start-up in these children: a runtime lookup would fail differently.
  expect_in_child([] {
    platform::logging::CaptureForTest logs(platform::logging::Level::Error);
    // Neither a profile path nor properties: refused as an invalid argument, with an error logged.
    auto none = new_client_internal(client_id(), "", {}, false);
    ASSERT_FALSE(none.ok());
    const auto* invalid = none.error().get_if<util::IngestError::InvalidArgument>();
    ASSERT_NE(invalid, nullptr) << none.error().debug();
    EXPECT_EQ(invalid->argument_name, "profile_json and properties");
    EXPECT_EQ(invalid->message,
              "Either profile_json or properties must be provided to create a Quillon Streaming "
              "Client instance");
    EXPECT_TRUE(logs.contains(
        "Unable to create a Quillon Streaming Client instance: no configuration provided"));
  });
  expect_in_child([] {
    const std::string missing = "/nonexistent/orrery/profile.json";
    // A missing file is a configuration error that names the path and the system's reason.
    auto unreadable = new_client_internal(client_id(), missing, {}, false);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.error().is<util::IngestError::ConfigError>());
    EXPECT_NE(unreadable.error().display().find("Cannot open file " + missing + ": "),
              std::string::npos)
        << unreadable.error().display();

    // A value that is not a string; the file's secret never shows.
    for (const std::string text : {R"({"private_key": "s3cr3t-key", "port": 443})",
                                   R"(["s3cr3t-key"])", R"({"user": "s3cr3t-key")"}) {
      // The cases are a non-string value, a top-level array and a truncated object; each is a
      // parse error naming the file, while display and debug text show none of its content.
      SCOPED_TRACE(text);
      const std::string path = write_profile(text);
      auto bad = new_client_internal(client_id(), path, service_properties(1), false);
      ::unlink(path.c_str());
      ASSERT_FALSE(bad.ok());
      ASSERT_TRUE(bad.error().is<util::IngestError::ConfigError>());
      const std::string shown = bad.error().display() + bad.error().debug();
      EXPECT_NE(shown.find("Cannot parse file " + path + ": "), std::string::npos) << shown;
      EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
    }

    // Good inputs, but start-up has not run.
    auto early = new_client_internal(client_id(), "", service_properties(1), false);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().display(),
              "Unexpected failure: Runtime is not initialized, source: None");
  });
}

// A profile path is read to at most 1 MiB and must be a regular file (a
// FIFO without a writer is refused at once, not waited on); a value that
// cannot be a path (a profile's JSON given in its place, a control
// character, more than a path's length) is never quoted, so a secret in it
// never reaches the error.
TEST(NewClientInternalTest, ProfileReadingIsBoundedAndNeverQuotesAValueThatIsNoPath) {
  expect_in_child([] {
    char folder_template[] = "/tmp/orrery-profiles-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const auto write_file = [](const std::string& path, const std::string& text) {
      std::ofstream(path, std::ios::binary) << text;
    };
    const std::string too_large = folder + "/too-large.json";
    // The JSON is 16 bytes, so 16 + (2^20 - 16 + 1) = 1048577 bytes, one past the bound; at_bound
    // below is exactly 1048576.
    write_file(too_large, R"({"account": "a"})" + std::string((1 << 20) - 16 + 1, ' '));
    const std::string fifo = folder + "/profile.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string at_bound = folder + "/at-bound.json";
    write_file(at_bound, R"({"account": "a"})" + std::string((1 << 20) - 16, ' '));
    // A file whose name is a profile's JSON: read, but its name is not shown.
    const std::string json_named = folder + R"(/{"personal_access_token": "pat-SECRET-1"})";
    write_file(json_named, "not json");

    // The text shown in place of a path that cannot be one.
    const std::string not_a_path = "(the value given is not a file path)";
    struct Case {
      std::string path;
      std::string expected;  // a part of the error's text
    };
    // Covers a character device, a FIFO with no writer, a file one byte too large, a directory,
    // JSON given as a path, a path with a newline, an over-long path, a JSON-named file that fails
    // to parse, and a file exactly at the bound.
    const std::vector<Case> cases = {
        {"/dev/zero", "Cannot open file /dev/zero: not a regular file"},
        {fifo, "Cannot open file " + fifo + ": not a regular file"},
        {too_large, "Cannot open file " + too_large + ": file is larger than 1048576 bytes"},
        {folder, "Cannot open file " + folder + ": Is a directory (os error 21)"},
        {R"({"account": "acct", "personal_access_token": "pat-SECRET-2", "port": "1"})",
         "Cannot open file " + not_a_path + ": No such file or directory (os error 2)"},
        {folder + "/pat-SECRET-3\n.json",
         "Cannot open file " + not_a_path + ": No such file or directory (os error 2)"},
        {"/tmp/" + std::string(4092, 'a') + "pat-SECRET-4",
         "Cannot open file " + not_a_path + ": File name too long (os error 36)"},
        {json_named, "Cannot parse file " + not_a_path + ": "},
        // The bound itself is allowed: reading goes on to the runtime.
        {at_bound, "Runtime is not initialized"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path.substr(0, 100));
      auto made = new_client_internal(client_id(), c.path, {}, false);
      ASSERT_FALSE(made.ok());
      const util::IngestError& error = made.error();
      EXPECT_NE(error.display().find(c.expected), std::string::npos) << error.display();
      // Every rendering of the error: no secret, under 1024 characters, and no byte below 0x20.
      for (const std::string& text : {error.display(), error.debug(), error.serialize()}) {
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_LT(text.size(), 1024u);
        for (const char ch : text) {
          ASSERT_GE(static_cast<unsigned char>(ch), 0x20) << text;
        }
      }
    }
    // Removes the test files and then the folder, which rmdir needs empty.
    for (const std::string& path : {too_large, at_bound, json_named, fifo}) {
      ::unlink(path.c_str());
    }
    ::rmdir(folder.c_str());
  });
}

// After start-up and a local service, one client is made from properties alone and one from a
// profile plus properties.
TEST(NewClientInternalTest, APropertyBeatsTheProfileAndTheHostGetsTheClient) {
  if (fips_required()) GTEST_SKIP() << "start-up fails at its FIPS step in this build";
  expect_in_child([] {
    CapturedOutput output;
    StartupSettings s = settings("warn", "stdout");
    ASSERT_TRUE(setup(s).ok());
    output.restore();
    local_service::LocalService service;
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;

    // Properties alone.
    auto plain = new_client_internal(client_id(), "", service_properties(service.port()), false);
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    // The binary input format comes from the service's pipe settings: BASE64 by default here, HEX
    // after the update below.
    EXPECT_EQ(plain.value().binary_input_format, "BASE64");
    EXPECT_EQ(plain.value().closed_error_message, plain.value().client->closed_error_message());
    auto runtime = util::runtime::get_handle().value();
    // Each client is closed before the next is made.
    ASSERT_TRUE(runtime.block_on(plain.value().client->close_client(false, std::nullopt)).ok());

    // The profile points elsewhere and sets what the properties leave out.
    const std::string path = write_profile(
        R"({"port": "1", "host": "192.0.2.1", "personal_access_token": "pat-token",)"
        R"( "authorization_type": "PAT", "enable_telemetry_reporting": "false", "account": "acct"})");
    std::map<std::string, std::string> props = {
        {"port", std::to_string(service.port())}, {"host", "127.0.0.1"}, {"scheme", "http"}};
    service.update_settings([](local_service::ServiceSettings& settings) {
      settings.pipe.binary_input_format = "HEX";
    });
    auto merged = new_client_internal(client_id(), path, props, false);
    ::unlink(path.c_str());
    ASSERT_TRUE(merged.ok()) << merged.error().display();
    EXPECT_EQ(merged.value().binary_input_format, "HEX");
    // One host lookup per client made.
    EXPECT_EQ(service.request_count(local_service::Endpoint::HostLookup), 2u);
    ASSERT_TRUE(runtime.block_on(merged.value().client->close_client(false, std::nullopt)).ok());
  });
}

}  // namespace
}  // namespace orrery
