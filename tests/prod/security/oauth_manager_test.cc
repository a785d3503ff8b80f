#include "prod/security/oauth_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "prod/cv_client/service_fixture.h"
#include "util/base64.h"

namespace orrery::prod::security {
namespace {

using namespace std::chrono_literals;
using cv_client::ExponentialBackoff;
using cv_client::testing::zero_backoff;
using local_service::Answer;
using local_service::Endpoint;
using local_service::RecordedRequest;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using util::Duration;
using util::IngestError;

constexpr std::string_view kClientId = "local-oauth-client";
constexpr std::string_view kClientSecret = "local-oauth-secret";
constexpr std::string_view kRefreshToken = "local-refresh-token";

ExponentialBackoff no_retry() {
  return ExponentialBackoff(Duration::zero(), 2, Duration::zero(), Duration::zero(), 0.0f);
}

std::string message_of(const IngestError& error) {
  const auto* auth = error.get_if<IngestError::AuthTokenError>();
  return auth != nullptr ? auth->message : "not an AuthTokenError: " + error.debug();
}

Answer token_answer(std::string_view body) {
  return Answer::respond(200, std::string(body), {{"Content-Type", "application/json"}});
}

class OAuthManagerTest : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    config_.url = service_.base_url();
    config_.authorization_type = util::AuthType::OAuth;
    config_.oauth_client_id = std::string(kClientId);
    config_.oauth_client_secret = std::string(kClientSecret);
  }

  void TearDown() override { EXPECT_TRUE(transfers_drained()); }

  util::Result<std::shared_ptr<OAuthManager>> create(
      std::optional<ExponentialBackoff> policy = std::nullopt, platform::Clock* clock = nullptr) {
    platform::Clock& time = clock != nullptr ? *clock : runtime_->handle().clock();
    return run(OAuthManager::new_from_config(config_, client_id_, http_, *error_tx_,
                                             policy.value_or(zero_backoff()), time));
  }

  std::vector<RecordedRequest> token_requests() const {
    return service_.requests(Endpoint::OAuthToken);
  }

  static std::string basic(std::string_view user, std::string_view password) {
    const std::string pair = std::string(user) + ":" + std::string(password);
    return "Basic " + util::base64_encode(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(pair.data()), pair.size()));
  }
};

TEST(OAuthResolution, TokenUrlAndScope) {
  struct UrlCase {
    std::string url, endpoint, expected;
  };
  for (const UrlCase& c : std::vector<UrlCase>{
           {"https://acct.example.test", "", "https://acct.example.test/oauth/token-request"},
           {"https://acct.example.test//", "", "https://acct.example.test/oauth/token-request"},
           {"https://acct", " \t https://idp.test/token/// \n", "https://idp.test/token"},
           {"https://acct", "\u3000https://idp.test/t/\u00a0", "https://idp.test/t"},
           {"https://acct", "///", ""},
       }) {
    EXPECT_EQ(OAuthManagerInner::resolve_token_url(c.url, c.endpoint), c.expected) << c.endpoint;
  }

  struct ScopeCase {
    bool include;
    std::string scope, role;
    std::optional<std::string> expected;
  };
  for (const ScopeCase& c : std::vector<ScopeCase>{
           {false, "custom", "ANALYST", std::nullopt},
           {true, "custom scope", "ANALYST", "custom scope"},
           {true, " ", "ANALYST", "session:role:ANALYST"},
           {true, "", " ANALYST", "session:role: ANALYST"},
           {true, "", "\u2003", std::nullopt},
           {true, "", "", std::nullopt},
       }) {
    EXPECT_EQ(OAuthManagerInner::resolve_oauth_scope(c.include, c.scope, c.role), c.expected)
        << c.scope << "/" << c.role;
  }
}

// Both grants with their exact bodies and client authentication; the
// identity provider (the local service) refuses anything else.
TEST_F(OAuthManagerTest, EachGrantSendsItsFormAndClientAuthentication) {
  struct Case {
    std::string name;
    std::string refresh_token;
    std::string role;
    std::string body;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"client credentials with a role scope", "", "ANALYST",
       "grant_type=client_credentials&client_id=local-oauth-client&client_secret=local-oauth-"
       "secret&scope=session%3Arole%3AANALYST",
       std::nullopt},
      {"client credentials without a scope", "", "",
       "grant_type=client_credentials&client_id=local-oauth-client&client_secret=local-oauth-"
       "secret",
       std::nullopt},
      {"refresh token", std::string(kRefreshToken), "ANALYST",
       "grant_type=refresh_token&refresh_token=local-refresh-token&scope=session%3Arole%3AANALYST",
       basic(kClientId, kClientSecret)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    config_.oauth_refresh_token = c.refresh_token;
    config_.role = c.role;
    auto manager = create();
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    const auto sent = token_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("Authorization"), c.authorization);
    auto token = manager.value()->get_cached_token();
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(token.value().starts_with("local-access-"));
    EXPECT_EQ(manager.value()->get_auth_type(), util::AuthType::OAuth);
    EXPECT_TRUE(manager.value()->shutdown().ok());
  }
}

// The refresh token held is replaced by every answer that carries one, even
// an empty one (which sends the next request back to client credentials).
TEST_F(OAuthManagerTest, ARotatedRefreshTokenIsUsedAndAnEmptyOneReplacesIt) {
  config_.oauth_refresh_token = std::string(kRefreshToken);
  service_.update_settings(
      [](local_service::ServiceSettings& s) { s.oauth.rotate_refresh_token = true; });
  auto manager = create();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  const std::string first = manager.value()->get_cached_token().value();
  const std::string rotated = service_.settings().oauth.refresh_token;
  ASSERT_NE(rotated, kRefreshToken);

  // A refused token makes the worker fetch again, with the rotated token:
  // the provider no longer accepts the first one.
  auto second = run(manager.value()->refresh_token({"test", "401", first}));
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_NE(second.value(), first);
  auto sent = token_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, "grant_type=refresh_token&refresh_token=" + rotated);
  EXPECT_EQ(sent[1].status, 200);

  // An empty refresh token in the answer replaces the held one.
  service_.script(Endpoint::OAuthToken,
                  token_answer(R"({"access_token":"at-3","expires_in":60,"refresh_token":""})"));
  auto third = run(manager.value()->refresh_token({"test", "401", second.value()}));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value(), "at-3");
  auto fourth = run(manager.value()->refresh_token({"test", "401", "at-3"}));
  ASSERT_TRUE(fourth.ok()) << fourth.error().display();
  sent = token_requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].body,
            "grant_type=client_credentials&client_id=local-oauth-client&client_secret=local-oauth-"
            "secret");
  EXPECT_EQ(sent[3].header("Authorization"), std::nullopt);

  // And a client-credentials answer carrying one switches to that grant.
  service_.update_settings(
      [](local_service::ServiceSettings& s) { s.oauth.refresh_token = "handed-out"; });
  service_.script(Endpoint::OAuthToken,
                  token_answer(R"({"access_token":"at-5","refresh_token":"handed-out"})"));
  ASSERT_TRUE(run(manager.value()->refresh_token({"test", "401", fourth.value()})).ok());
  auto sixth = run(manager.value()->refresh_token({"test", "401", "at-5"}));
  ASSERT_TRUE(sixth.ok()) << sixth.error().display();
  sent = token_requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[5].body, "grant_type=refresh_token&refresh_token=handed-out");
  EXPECT_EQ(sent[5].header("Authorization"), basic(kClientId, kClientSecret));
  EXPECT_EQ(sent[5].status, 200);
}

// Send failures and 408, 429 and 5xx answers are retried under the policy;
// other statuses and unreadable 2xx answers end the request at once.
TEST_F(OAuthManagerTest, WhichFailuresAreRetried) {
  struct Case {
    Answer first;
    bool retried;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {Answer::respond(503, "busy"), true, ""},
      {Answer::respond(429), true, ""},
      {Answer::respond(408), true, ""},
      {Answer::drop(), true, ""},
      {Answer::respond(400, R"({"error":"invalid_grant"})"), false,
       "OAuth token request failed with status=400 url=" + service_.base_url() +
           "/oauth/token-request grant_type=client_credentials retry_count=0 "
           "response={\"error\":\"invalid_grant\"}"},
      {Answer::respond(401), false, "OAuth token request failed with status=401"},
      {token_answer(R"({"expires_in":5})"), false,
       "Failed to parse OAuth token response for grant_type=client_credentials: missing field "
       "`access_token`"},
      {token_answer("not json"), false,
       "Failed to parse OAuth token response for grant_type=client_credentials: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.status);
    service_.clear_requests();
    service_.script(Endpoint::OAuthToken, c.first);
    if (c.first.action == local_service::AnswerAction::Drop) {
      // The first answer may land on a kept-alive connection, which the
      // transport resends on once.
      service_.script(Endpoint::OAuthToken, Answer::drop());
    }
    CaptureForTest capture(Level::Warn);
    auto manager = create();
    if (c.retried) {
      ASSERT_TRUE(manager.ok()) << manager.error().display();
      EXPECT_GE(capture.count("Retrying after 0ns."), 1u);
      EXPECT_GE(capture.count("Fail to create authorization token for db.sch.pipe.client"), 1u);
      EXPECT_EQ(token_requests().back().status, 200);
      EXPECT_TRUE(manager.value()->shutdown().ok());
    } else {
      ASSERT_FALSE(manager.ok());
      EXPECT_TRUE(message_of(manager.error()).starts_with(c.message_start))
          << message_of(manager.error());
      EXPECT_EQ(token_requests().size(), 1u);
      EXPECT_EQ(capture.count("Retrying after"), 0u);
    }
  }
  service_.clear_scripts();
}

// A 503 then a 200: one warn line naming the failure, and one backoff wait
// on the manager's clock before the second attempt.
TEST_F(OAuthManagerTest, A503IsRetriedAfterOneBackoffWait) {
  static auto* const clock = new platform::ManualClock();
  service_.script(Endpoint::OAuthToken, Answer::respond(503, "busy"));
  CaptureForTest capture(Level::Warn);
  const ExponentialBackoff policy(Duration::from_millis(1500), 2, Duration::from_secs(60),
                                  Duration::from_secs(3600), 0.0f);
  auto handle = runtime_->handle().spawn(
      OAuthManager::new_from_config(config_, client_id_, http_, *error_tx_, policy, *clock));
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(capture.count("OAuth token request failed with status=503 url=" + service_.base_url() +
                          "/oauth/token-request grant_type=client_credentials retry_count=0 "
                          "response=busy. Retrying after 1.5s."),
            1u);
  clock->advance(1499ms);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(token_requests().size(), 1u);
  clock->advance(1ms);
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  auto& manager = joined.value().value();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  EXPECT_EQ(token_requests().size(), 2u);
  EXPECT_EQ(capture.lines().size(), 1u);
}

// A provider that never answers: each request ends at the management
// request time limit instead of waiting for ever.
TEST_F(OAuthManagerTest, AHungEndpointEndsAtTheTimeLimit) {
  config_.mgmt_http_timeout_seconds = Duration::from_millis(200);
  service_.script(Endpoint::OAuthToken, Answer::hang());
  const auto start = std::chrono::steady_clock::now();
  auto manager = create(no_retry());
  ASSERT_FALSE(manager.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(
      message_of(manager.error())
          .starts_with("Failed to request OAuth token from " + service_.base_url() +
                       "/oauth/token-request grant_type=client_credentials retry_count=0: "))
      << message_of(manager.error());
  EXPECT_EQ(token_requests().size(), 1u);
}

// A token URL that cannot be parsed fails at once, without a retry: no
// backoff wait is asked for, although the budget is an hour.
TEST_F(OAuthManagerTest, AnUnparsableTokenUrlIsNotRetried) {
  for (const char* endpoint : {"///", "not a url", "ftp://idp.test/token"}) {
    SCOPED_TRACE(endpoint);
    config_.oauth_token_endpoint = endpoint;
    CaptureForTest capture(Level::Warn);
    auto manager = create(ExponentialBackoff(Duration::from_secs(1), 2, Duration::from_secs(1),
                                             Duration::from_secs(3600), 0.0f));
    ASSERT_FALSE(manager.ok());
    EXPECT_TRUE(message_of(manager.error()).starts_with("Failed to request OAuth token from "))
        << message_of(manager.error());
    EXPECT_EQ(capture.count("Retrying after"), 0u);
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

// Without "expires_in" the token gets the default lifetime and the worker
// fetches again a buffer's length before it ends (3600 s - 300 s); an
// expired token is still handed out, with a debug line.
TEST_F(OAuthManagerTest, DefaultLifetimeSchedulesTheNextFetchAndAnExpiredTokenIsStillSent) {
  static auto* const clock = new platform::ManualClock();
  service_.update_settings(
      [](local_service::ServiceSettings& s) { s.oauth.access_token_expires_in = std::nullopt; });
  auto manager = create(std::nullopt, clock);
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  const std::string first = manager.value()->get_cached_token().value();

  for (int slice = 0; slice < 11; ++slice) {  // 3299 s in slices of at most 300 s
    ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
    clock->advance(slice < 10 ? 300s : 299s);
  }
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(token_requests().size(), 1u);
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  clock->advance(1s);
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::OAuthToken, 2, 20000ms));
  ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
  EXPECT_NE(manager.value()->get_cached_token().value(), first);
  EXPECT_TRUE(manager.value()->shutdown().ok());

  // An inner record on its own: nothing before the first fetch, and a token
  // past its expiry is returned as it is.
  OAuthManagerInner inner(config_, client_id_, http_, zero_backoff(),
                          OAuthManagerInner::resolve_token_url(config_.url, ""), std::nullopt,
                          *clock);
  auto none = inner.get_cached_token();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(message_of(none.error()), "OAuth access token has not been fetched yet");
  service_.script(Endpoint::OAuthToken,
                  token_answer(R"({"access_token":"short","expires_in":60})"));
  auto fetched = run(inner.try_refresh_token());
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched.value().expires_in, Duration::from_secs(60));
  CaptureForTest capture(Level::Debug);
  EXPECT_EQ(inner.get_cached_token().value(), "short");
  EXPECT_EQ(capture.count("past its expiry"), 0u);
  clock->advance(60s);
  EXPECT_EQ(inner.get_cached_token().value(), "short");
  EXPECT_EQ(capture.count("OAuthManager.get_cached_token: returning access token past its expiry, "
                          "client_identifier=db.sch.pipe.client"),
            1u);
}

// Planted secrets go through successes, retries and failures; none may show
// up in a log line or an error's text.
TEST_F(OAuthManagerTest, NoLogLineOrErrorTextHoldsASecret) {
  const std::string secret = "cs-SECRET-5e1d77";
  const std::string refresh = "rt-SECRET-0b9a24";
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.oauth.client_secret = secret;
    s.oauth.refresh_token = refresh;
    s.oauth.rotate_refresh_token = true;
  });
  config_.oauth_client_secret = secret;
  config_.oauth_refresh_token = refresh;
  CaptureForTest capture(Level::Trace);
  std::vector<std::string> errors;

  service_.script(Endpoint::OAuthToken, Answer::respond(503));
  auto manager = create();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  const std::string first = manager.value()->get_cached_token().value();
  ASSERT_TRUE(run(manager.value()->refresh_token({"test", "401", first})).ok());

  // Failures: a refused secret, a dropped connection, an unreadable answer.
  util::Config wrong = config_;
  wrong.oauth_refresh_token = refresh + "-old";
  for (const Answer& answer :
       {Answer::real(), Answer::drop(), token_answer("{\"access_token\":")}) {
    service_.script(Endpoint::OAuthToken, answer,
                    answer.action == local_service::AnswerAction::Drop ? 2 : 1);
    auto failed = run(OAuthManager::new_from_config(wrong, client_id_, http_, *error_tx_,
                                                    no_retry(), runtime_->handle().clock()));
    ASSERT_FALSE(failed.ok());
    errors.push_back(failed.error().display());
    errors.push_back(failed.error().debug());
  }

  std::vector<std::string> secrets = {secret, refresh, service_.settings().oauth.refresh_token,
                                      first, manager.value()->get_cached_token().value()};
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& planted : secrets) {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(planted), std::string::npos) << "log line holds a secret: " << line;
    }
    for (const std::string& text : errors) {
      EXPECT_EQ(text.find(planted), std::string::npos) << "error holds a secret: " << text;
    }
  }
  EXPECT_TRUE(manager.value()->shutdown().ok());
}

// A refused token request's body reaches the error and the retry warning
// escaped and bounded, and an error page that echoes the request shows none
// of the secrets it carried, in whichever form they were sent.
TEST_F(OAuthManagerTest, ProviderErrorBodiesAreEscapedBoundedAndFreeOfSecrets) {
  const std::string secret = "cs SECRET/5e1d+77";
  const std::string secret_form = "cs+SECRET%2F5e1d%2B77";
  const std::string refresh = "rt:SECRET=0b9a24";
  const std::string refresh_form = "rt%3ASECRET%3D0b9a24";
  const std::string credentials = basic(kClientId, secret).substr(6);
  config_.oauth_client_secret = secret;

  std::string feeds;
  for (int i = 0; i < 60'000; ++i) feeds += "x\n2030-01-01 | ERROR | core::forged (1) | cv | ";
  struct Case {
    std::string label;
    bool refresh_grant;
    std::string body;
    std::string shown;  // the body as the error shows it; empty: checked by its bound only
  };
  const std::vector<Case> cases = {
      {"control characters", false,
       "bad\n2030-01-01 | ERROR | core::forged (1) | cv | forged\r\x1b[31mred\xc2\x85\ttab",
       "bad\\n2030-01-01 | ERROR | core::forged (1) | cv | forged\\r\\u{1b}[31mred\\u{85}\\ttab"},
      {"3 MB of forged lines", false, feeds + "TAIL-SECRET", ""},
      {"an echoed client-credentials form", false,
       "<p>you sent grant_type=client_credentials&client_id=local-oauth-client&client_secret=" +
           secret_form + "</p>\n<p>secret: " + secret + "</p>",
       "<p>you sent grant_type=client_credentials&client_id=local-oauth-client&client_secret="
       "***</p>\\n<p>secret: ***</p>"},
      {"an echoed refresh-token request", true,
       "grant_type=refresh_token&refresh_token=" + refresh_form + "\nAuthorization: Basic " +
           credentials + "\nrefresh token " + refresh,
       "grant_type=refresh_token&refresh_token=***\\nAuthorization: Basic ***\\nrefresh token ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    service_.clear_requests();
    config_.oauth_refresh_token = c.refresh_grant ? refresh : "";
    // A retried answer (one warning line), then one that ends the request.
    service_.script(Endpoint::OAuthToken, Answer::respond(503, c.body));
    service_.script(Endpoint::OAuthToken, Answer::respond(400, c.body));
    CaptureForTest capture(Level::Trace);
    auto manager = create();
    ASSERT_FALSE(manager.ok());
    const auto sent = token_requests();
    ASSERT_EQ(sent.size(), 2u);
    // The planted forms are the ones the request carried.
    if (c.refresh_grant) {
      EXPECT_NE(sent[0].body.find("refresh_token=" + refresh_form), std::string::npos);
      EXPECT_EQ(sent[0].header("Authorization"), "Basic " + credentials);
    } else {
      EXPECT_NE(sent[0].body.find("client_secret=" + secret_form), std::string::npos);
    }

    const std::string message = message_of(manager.error());
    const std::string start =
        "OAuth token request failed with status=400 url=" + service_.base_url() +
        "/oauth/token-request grant_type=" +
        (c.refresh_grant ? "refresh_token" : "client_credentials") + " retry_count=1 response=";
    ASSERT_TRUE(message.starts_with(start)) << message.substr(0, 300);
    if (!c.shown.empty()) {
      EXPECT_EQ(message.substr(start.size()), c.shown);
    } else {
      EXPECT_TRUE(message.ends_with(" bytes cut]")) << message.substr(0, 300);
    }
    EXPECT_EQ(capture.count("Retrying after 0ns."), 1u);

    std::vector<std::string> texts = capture.lines();
    texts.push_back(manager.error().display());
    texts.push_back(manager.error().debug());
    texts.push_back(manager.error().serialize());
    for (const std::string& text : texts) {
      EXPECT_LT(text.size(), 2048u) << text.substr(0, 300);
      for (const std::string& planted : {std::string("SECRET"), credentials}) {
        EXPECT_EQ(text.find(planted), std::string::npos) << "holds a secret: " << text;
      }
      for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        ASSERT_TRUE(b >= 0x20 && b != 0x7F) << "control byte " << int(b) << " in: " << text;
      }
      EXPECT_EQ(text.find("\xc2\x85"), std::string::npos) << text;
    }
  }
  service_.clear_scripts();
}

}  // namespace
}  // namespace orrery::prod::security
