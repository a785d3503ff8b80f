/*
 * Tests VumoTokenManager, which reads a workload token and an optional service token from files
 * named by the configuration or by environment variables. It serves the token through
 * get_cached_token and the service token as the x-corvane-vumo-token request header. Both files
 * are re-read on a schedule and when a refused token is reported. Every test gets its own
 * temporary directory, a configuration that points at "token" and "service_token" inside it, and a
 * fresh error queue, with both variables cleared.
 */
#include "prod/security/vumo_token_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_request.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "support/runtime_for_test.h"
#include "support/scoped_env.h"
#include "util/client_error_sender.h"
#include "util/config.h"

namespace orrery::prod::security {
namespace {

using namespace std::chrono_literals;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using util::IngestError;

// For any other variant, returns the debug text, so a mismatch shows up in the EXPECT output
// instead of as a null dereference.
std::string message_of(const IngestError& error) {
  const auto* auth = error.get_if<IngestError::AuthTokenError>();
  return auth != nullptr ? auth->message : "not an AuthTokenError: " + error.debug();
}

class VumoTokenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orrery-vumo-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, which is why it is given the string's
    // writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    config_.vumo_token_path = path("token");
    config_.vumo_service_token_path = path("service_token");
    auto [tx, rx] = util::ClientErrorSender::create_queue();
    // Kept in optionals because the sender and receiver are only created together, in SetUp.
    error_tx_.emplace(std::move(tx));
    error_rx_.emplace(std::move(rx));
  }

  // Managers are gone by now, and with them their tasks.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void write(const std::string& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // Defaults to the runtime's own clock; the schedule test passes a ManualClock instead.
  util::Result<std::shared_ptr<VumoTokenManager>> create(platform::Clock* clock = nullptr) {
    return VumoTokenManager::new_from_config(client_id_, config_, *error_tx_,
                                             clock != nullptr ? *clock : runtime_.clock());
  }

  // The service-token header a request built through the manager carries.
  static std::optional<std::string> header_of(VumoTokenManager& manager) {
    // Builds a GET request through add_custom_headers and returns the header's value, or none when
    // the manager added no such header.
    auto request = manager
                       .add_custom_headers(platform::http::HttpRequestBuilder(
                           platform::http::HttpMethod::Get, "http://127.0.0.1/x"))
                       .build();
    EXPECT_TRUE(request.ok());
    if (!request.ok()) return std::nullopt;
    auto value = request.value().header("x-corvane-vumo-token");
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  std::filesystem::path dir_;
  util::Config config_;
  // The refresh task runs on the process-wide runtime.
  platform::RuntimeHandle runtime_ = test::ensure_global_runtime_for_test();
  std::optional<util::ClientErrorSender> error_tx_;
  std::optional<util::ClientErrorReceiver> error_rx_;
  util::ClientIdentifier client_id_ = util::ClientIdentifier::create("db", "sch", "pipe", "client");
  // Neither environment variable leaks in from the machine.
  test::ScopedEnv no_token_env_{"CORVANE_VUMO_TOKEN_PATH", nullptr};
  test::ScopedEnv no_service_env_{"CORVANE_VUMO_SERVICE_TOKEN_PATH", nullptr};
};

// The token file fails the manager when it is missing, empty, blank (ASCII or Unicode), or not
// UTF-8. Surrounding blanks are trimmed but inner ones kept, e.g. "tok 2". A missing service token
// gives no header and one warning; a blank one gives no header and no warning.
TEST_F(VumoTokenManagerTest, TokenFileCases) {
  struct Case {
    std::string name;
    std::optional<std::string> token_file;    // none: no file
    std::optional<std::string> service_file;  // none: no file
    std::string expected;                     // the token, or the error message
    bool fails;
    std::optional<std::string> header;
    size_t warn_lines;
  };
  const std::string token = path("token");
  const std::string service = path("service_token");
  const std::vector<Case> cases = {
      {"missing token file", std::nullopt, "svc",
       "Failed to read VUMO token from " + token + ": No such file or directory (os error 2)", true,
       std::nullopt, 0},
      {"empty token file", "", "svc", "VUMO token file at " + token + " is empty", true,
       std::nullopt, 0},
      {"blanks only", " \n\t\r\n ", "svc", "VUMO token file at " + token + " is empty", true,
       std::nullopt, 0},
      {"Unicode blanks only", "\u3000\u00a0\u2028", "svc",
       "VUMO token file at " + token + " is empty", true, std::nullopt, 0},
      {"not UTF-8", "tok\xff", "svc",
       "Failed to read VUMO token from " + token + ": stream did not contain valid UTF-8", true,
       std::nullopt, 0},
      {"trailing line feed", "tok-1\n", "svc", "tok-1", false, "svc", 0},
      {"Unicode blanks around", "\u3000\u00a0 tok 2\u2029\n", " \u2003svc 2\n", "tok 2", false,
       "svc 2", 0},
      {"unreadable service token", "tok", std::nullopt, "tok", false, std::nullopt, 1},
      {"empty service token", "tok", " \n", "tok", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so a file left by the previous case cannot leak into this one.
    std::filesystem::remove(token);
    std::filesystem::remove(service);
    if (c.token_file) write(token, *c.token_file);
    if (c.service_file) write(service, *c.service_file);
    // A new capture for each case, so warn_lines counts only this case's warnings.
    CaptureForTest capture(Level::Warn);
    auto manager = create();
    if (c.fails) {
      ASSERT_FALSE(manager.ok());
      EXPECT_EQ(message_of(manager.error()), c.expected);
      ASSERT_NE(manager.error().get_if<IngestError::AuthTokenError>(), nullptr);
      EXPECT_EQ(manager.error().get_if<IngestError::AuthTokenError>()->client_identifier,
                "db.sch.pipe.client");
      continue;
    }
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    EXPECT_EQ(manager.value()->get_cached_token().value(), c.expected);
    EXPECT_EQ(manager.value()->get_auth_type(), util::AuthType::VUMO);
    EXPECT_EQ(header_of(*manager.value()), c.header);
    EXPECT_EQ(capture.lines().size(), c.warn_lines);
    if (c.warn_lines > 0) {
      EXPECT_EQ(capture.count("VUMO service token not available at " + service +
                              ": No such file or directory (os error 2). X-Corvane-Vumo-Token "
                              "will not be sent."),
                1u);
    }
    // Each manager is shut down before the next case builds another.
    EXPECT_TRUE(manager.value()->shutdown().ok());
  }
}

// A set variable wins over the configuration, even when it is empty.
TEST_F(VumoTokenManagerTest, TheEnvironmentBeatsTheConfiguration) {
  write(path("token"), "from-config");
  write(path("env_token"), "from-env");
  write(path("env_service"), "svc-env");
  {
    test::ScopedEnv token_env("CORVANE_VUMO_TOKEN_PATH", path("env_token").c_str());
    test::ScopedEnv service_env("CORVANE_VUMO_SERVICE_TOKEN_PATH", path("env_service").c_str());
    auto manager = create();
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    EXPECT_EQ(manager.value()->get_cached_token().value(), "from-env");
    EXPECT_EQ(header_of(*manager.value()), "svc-env");
    EXPECT_EQ(manager.value()->token_path(), path("env_token"));
  }
  {
    // A variable that is set but empty still wins: the path "" is used, as the message with
    // nothing after "from" shows.
    test::ScopedEnv token_env("CORVANE_VUMO_TOKEN_PATH", "");
    auto manager = create();
    ASSERT_FALSE(manager.ok());
    EXPECT_EQ(message_of(manager.error()),
              "Failed to read VUMO token from : No such file or directory (os error 2)");
  }
  // Both scopes have ended, so the variables are unset again and the configured file is read.
  auto manager = create();
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(manager.value()->get_cached_token().value(), "from-config");
}

// Both files are re-read a buffer's length (300 s) before the 600 s
// lifetime ends: a changed token is served only from then on, the service
// token follows its file in both directions, and a removed token file ends
// the task with the last token still served.
TEST_F(VumoTokenManagerTest, ChangedFilesArePickedUpAfterTheLifetime) {
  // Never destroyed, as in the worker tests, because an aborted task may still touch its clock
  // after the test.
  static auto* const clock = new platform::ManualClock();
  write(path("token"), "t1");
  auto manager = create(clock);
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  EXPECT_EQ(header_of(*manager.value()), std::nullopt);

  // Changed right after creation; the 600 s lifetime minus the 300 s buffer means neither change
  // is seen until 300 s.
  write(path("token"), "t2\n");
  write(path("service_token"), "s2");
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  clock->advance(299s);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_EQ(manager.value()->get_cached_token().value(), "t1");
  EXPECT_EQ(header_of(*manager.value()), std::nullopt);
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  clock->advance(1s);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  // Waiting for the next sleep to be armed means the re-read is over before the new values are
  // checked.
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  EXPECT_EQ(manager.value()->get_cached_token().value(), "t2");
  EXPECT_EQ(header_of(*manager.value()), "s2");

  // The next re-read, 300 s later, drops the header without reporting an error.
  std::filesystem::remove(path("service_token"));
  clock->advance(300s);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  EXPECT_EQ(header_of(*manager.value()), std::nullopt);
  EXPECT_EQ(error_rx_->len(), 0u);

  // A missing token file is reported once on the queue, while the last good token, "t2", is still
  // served.
  std::filesystem::remove(path("token"));
  clock->advance(300s);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  ASSERT_EQ(error_rx_->len(), 1u);
  auto reported = error_rx_->try_recv();
  ASSERT_TRUE(reported.has_value());
  EXPECT_TRUE(message_of(*reported).starts_with("Failed to read VUMO token from " + path("token")));
  EXPECT_EQ(manager.value()->get_cached_token().value(), "t2");
}

// A refused token wakes the worker, which re-reads the file at once.
TEST_F(VumoTokenManagerTest, ARefusedTokenIsReReadAtOnce) {
  write(path("token"), "t1");
  auto manager = create();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  write(path("token"), "t2");
  // The refused token "t1" is the current one, so the kick makes the worker re-read the file,
  // which now holds "t2".
  auto refreshed = runtime_.block_on(
      manager.value()->refresh_token({"get_pipe_info", "401 error with client request", "t1"}));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
  EXPECT_EQ(refreshed.value(), "t2");
  EXPECT_EQ(manager.value()->get_cached_token().value(), "t2");
}

// The file contents appear in no log line or error text; lengths do.
TEST_F(VumoTokenManagerTest, NoLogLineOrErrorTextHoldsATokenFilesContent) {
  // The marked strings are planted so that any log line or error text echoing a file's content can
  // be found.
  const std::string token = "vumo-SECRET-8c21f0";
  const std::string service = "svc-SECRET-44ab9e";
  write(path("token"), token + "\n");
  write(path("service_token"), service);
  CaptureForTest capture(Level::Trace);
  std::vector<std::string> errors;
  auto manager = create();
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(runtime_.block_on(manager.value()->refresh_token({"test", "401", "other"})).ok());
  // The invalid leading byte makes creation fail, and that error's display and debug texts are
  // scanned as well.
  write(path("token"), "\xff" + token);
  config_.vumo_token_path = path("token");
  auto refused = create();
  ASSERT_FALSE(refused.ok());
  errors.push_back(refused.error().display());
  errors.push_back(refused.error().debug());

  // The 18-character token, without its trimmed line feed, is logged by length only.
  EXPECT_TRUE(
      capture.contains("Read VUMO workload-identity token (length: 18) for "
                       "client=db.sch.pipe.client"));
  const auto lines = capture.lines();
  for (const std::string& planted : {token, service}) {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(planted), std::string::npos) << "log line holds a secret: " << line;
    }
    for (const std::string& text : errors) {
      EXPECT_EQ(text.find(planted), std::string::npos) << "error holds a secret: " << text;
    }
  }
}

}  // namespace
}  // namespace orrery::prod::security
