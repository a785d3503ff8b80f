/*
 * Tests ScopedTokenManager, which exchanges a base manager's token (key-pair JWT, PAT, OAuth or
 * VUMO) at the local service's /oauth/token endpoint for a scoped token, caches it and lends it to
 * the management and data clients. The fixture runs an in-process service that records every
 * request and can be scripted to answer badly. Creation performs the first exchange before it
 * returns, a background task exchanges again on a timer or after a refused call, and shutdown
 * aborts that task. The tests check the exchange form and headers, the refresh schedule on a
 * manual clock, recovery from a 401, the errors creation reports, and that no secret reaches a log
 * line or an error text.
 */
#include "prod/security/scoped_token_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "prod/channel/registration_info.h"
#include "prod/cv_client/service_fixture.h"
#include "prod/security/jwt_manager.h"
#include "prod/security/pat_manager.h"
#include "support/eventually.h"
#include "support/test_keys.h"
#include "support/test_token_sources.h"
#include "util/base64.h"
#include "util/helper.h"
#include "util/jwt_utils.h"

namespace orrery::prod::security {
namespace {

using namespace std::chrono_literals;
using cv_client::testing::zero_backoff;
using local_service::Answer;
using local_service::Endpoint;
using local_service::RecordedRequest;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using util::IngestError;

// Exchange requests carry the base manager's kind in this header, while every scoped call names
// the OAUTH kind.
constexpr std::string_view kTokenTypeHeader = "X-Corvane-Authorization-Token-Type";

// Returns the text after "Bearer " (7 characters) in the Authorization header, or an empty string
// when the header is missing or uses another scheme.
std::string bearer_of(const RecordedRequest& request) {
  const auto value = request.header("Authorization").value_or("");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

// Builds a registration holding one payload chunk; uncompressed_size is the byte length of rows,
// for example 8 for {"a":1} followed by its newline.
channel::InsertRowsRegistrationInfo rows_registration(std::string_view rows, std::string start,
                                                      std::string end) {
  channel::InsertRowsRegistrationInfo registration;
  registration.start_offset_token = std::move(start);
  registration.end_offset_token = std::move(end);
  util::ByteArrays payload;
  payload.emplace_back(rows.begin(), rows.end());
  registration.uncompressed_size = rows.size();
  registration.payload = std::move(payload);
  registration.earliest_append_time = std::chrono::system_clock::now();
  return registration;
}

class ScopedTokenManagerTest : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The exchange asks for a scope equal to the service's account host, so the expected request
    // bodies are built from this value.
    subdomain_ = service_.settings().account_host;
    config_.account = "myaccount";
    config_.user = "jsmith";
    config_.url = "http://myaccount.example.test";
  }

  // Managers are gone by now; a transfer their aborted tasks left is
  // cancelled before the transport goes.
  void TearDown() override { EXPECT_TRUE(transfers_drained()); }

  // Runs creation to completion on the fixture runtime, so the first exchange is already recorded
  // when this returns. Passing a clock lets a test drive the refresh timer by hand; without one,
  // the overload that takes no clock is used.
  util::Result<std::shared_ptr<ScopedTokenManager>> create(std::shared_ptr<AuthManager> base,
                                                           platform::Clock* clock = nullptr) {
    if (clock == nullptr) {
      return run(ScopedTokenManager::create(std::move(base), config_, client_id_, subdomain_, http_,
                                            *error_tx_, zero_backoff()));
    }
    return run(ScopedTokenManager::create(std::move(base), config_, client_id_, subdomain_, http_,
                                          *error_tx_, zero_backoff(), *clock));
  }

  // A key-pair base manager whose public key the service knows.
  std::shared_ptr<AuthManager> jwt_base() {
    // The key is shared between tests; registering its public key under the account and user name
    // lets the service verify the key-pair JWT.
    const auto& key = test_support::shared_rsa_key();
    service_.update_settings([&](local_service::ServiceSettings& s) {
      s.keypair_public_keys["MYACCOUNT.JSMITH"] = key.public_pem;
    });
    util::Config config = config_;
    config.private_key = key.pkcs8_pem;
    auto manager = JWTManager::new_from_config(client_id_, config);
    EXPECT_TRUE(manager.ok());
    // On failure the EXPECT records the error and the caller gets null, which each caller then
    // asserts against.
    return manager.ok() ? manager.value() : nullptr;
  }

  std::shared_ptr<AuthManager> pat_base(std::string token) {
    util::Config config = config_;
    config.personal_access_token = std::move(token);
    auto manager = PATManager::new_from_config(client_id_, config);
    EXPECT_TRUE(manager.ok());
    return manager.ok() ? manager.value() : nullptr;
  }

  // Returns only the token-exchange requests; calls to other endpoints are read separately through
  // service_.requests.
  std::vector<RecordedRequest> exchanges() const {
    return service_.requests(Endpoint::ScopedToken);
  }

  std::string subdomain_;
};

TEST_F(ScopedTokenManagerTest, TheExchangeFormFollowsTheBaseManagersKind) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<AuthManager>()> base;
    std::string role;
    std::string token_type;
    std::string body;
  };
  // In each case a base manager is paired with the exact form body and token-type header its
  // exchange must send. Key-pair JWT uses the jwt-bearer grant and drops the role. PAT and OAuth
  // use token-exchange and append the role to the scope after a plus sign, with the role's space
  // appearing as %2520, that is, percent-encoded twice. With no role, the scope stands alone.
  const std::string scope = "scope=" + subdomain_;
  const std::vector<Case> cases = {
      {"key-pair JWT ignores the role", [&] { return jwt_base(); }, "MY ROLE", "KEYPAIR_JWT",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&" + scope},
      {"PAT with a role", [&] { return pat_base("pat-token"); }, "MY ROLE",
       "PROGRAMMATIC_ACCESS_TOKEN",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&" + scope +
           "+session%3Arole%3AMY%2520ROLE&subject_token_type=programmatic_access_token"},
      {"PAT without a role", [&] { return pat_base("pat-token"); }, "", "PROGRAMMATIC_ACCESS_TOKEN",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&" + scope +
           "&subject_token_type=programmatic_access_token"},
      {"OAuth with a role",
       [&] {
         return std::make_shared<test_support::TestTokenSource>(
             test_support::TestTokenSource::Options{.auth_type = util::AuthType::OAuth,
                                                    .token = "oauth-token"});
       },
       "MY ROLE", "OAUTH",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&" + scope +
           "+session%3Arole%3AMY%2520ROLE&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-"
           "type%3Aaccess_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the requests makes exchanges() see only this case's single exchange.
    service_.clear_requests();
    config_.role = c.role;
    auto base = c.base();
    ASSERT_NE(base, nullptr);
    // The capture must exist before create so that the creation log lines are caught.
    CaptureForTest capture(Level::Info);
    auto manager = create(base);
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/oauth/token");
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header(kTokenTypeHeader), c.token_type);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_TRUE(
        capture.contains("Creating ScopedTokenManager with client_identifier: "
                         "db.sch.pipe.client, account_url: http://myaccount.example.test, "
                         "subdomain_name: " +
                         subdomain_ + ", original auth manager: " + c.token_type));
    EXPECT_TRUE(capture.contains("ScopedTokenManager successfully created."));

    // The scoped manager reports OAuth whatever the base manager's kind.
    EXPECT_EQ(manager.value()->get_auth_type(), util::AuthType::OAuth);
    auto token = manager.value()->get_cached_token();
    ASSERT_TRUE(token.ok());
    auto claims = util::jwt_utils::decode_jwt_claims(token.value(), client_id_);
    ASSERT_TRUE(claims.ok()) << "the cached token is the one the service issued";
    ASSERT_TRUE(claims.value().exp.has_value());
    // The service issues scoped tokens that live about an hour, so exp minus the current time
    // should be near 3600 s; the 5 s slack absorbs the time the test takes to run.
    const auto expires_in = static_cast<int64_t>(*claims.value().exp) -
                            std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    EXPECT_NEAR(static_cast<double>(expires_in), 3600.0, 5.0);
  }
}

// A Vumo-kind base manager: the exchange asks for an access-token exchange
// without the role, and the base manager's own header goes with the exchange
// and with every scoped call, which still names the OAuth kind.
TEST_F(ScopedTokenManagerTest, AVumoKindBaseLendsItsHeaderToEveryScopedCall) {
  // A role is set, yet the expected body below has no role part: with a VUMO base the exchange
  // leaves the role out.
  config_.role = "MY ROLE";
  test_support::TestTokenSource::Options options{
      .auth_type = util::AuthType::VUMO,
      .token = "vumo-token",
      .custom_header = std::pair<std::string, std::string>{"x-corvane-vumo-token", "svc-token"}};
  auto base = std::make_shared<test_support::TestTokenSource>(std::move(options));
  auto manager = create(base);
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  const auto sent = exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&scope=" + subdomain_ +
          "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token");
  EXPECT_EQ(sent[0].header(kTokenTypeHeader), "OAUTH");
  EXPECT_EQ(sent[0].header("x-corvane-vumo-token"), "svc-token");
  EXPECT_EQ(manager.value()->get_auth_type(), util::AuthType::OAuth);

  // The management client uses the scoped manager as its auth manager, so its calls should carry
  // the scoped token, the OAUTH kind and the base manager's custom header.
  auto mgmt = std::make_shared<cv_client::CvManagementClient>(
      config_, client_id_, subdomain_, http_, manager.value(), zero_backoff(), *error_tx_,
      runtime_->handle().clock());
  ASSERT_TRUE(run(mgmt->get_pipe_info(metrics::ApiMetrics{})).ok());
  const auto calls = service_.requests(Endpoint::PipeInfo);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(bearer_of(calls[0]), manager.value()->get_cached_token().value());
  EXPECT_EQ(calls[0].header(kTokenTypeHeader), "OAUTH");
  EXPECT_EQ(calls[0].header("x-corvane-vumo-token"), "svc-token");
  EXPECT_TRUE(manager.value()->shutdown().ok());
}

TEST_F(ScopedTokenManagerTest, ScopedCallsCarryTheTokenAndARefusedTokenIsExchangedAgain) {
  auto base = pat_base("pat-token");
  auto manager = create(base);
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  // Kept to check that every scoped call uses this token and that a later refresh replaces it.
  const std::string first_token = manager.value()->get_cached_token().value();
  auto mgmt = std::make_shared<cv_client::CvManagementClient>(
      config_, client_id_, subdomain_, http_, manager.value(), zero_backoff(), *error_tx_,
      runtime_->handle().clock());
  auto data = std::make_shared<cv_client::CvDataClient>(config_, client_id_, subdomain_, http_,
                                                        manager.value(), zero_backoff(), *error_tx_,
                                                        runtime_->handle().clock());

  auto info = run(mgmt->get_pipe_info(metrics::ApiMetrics{}));
  ASSERT_TRUE(info.ok()) << info.error().display();
  auto opened = run(mgmt->open_channel("ch", std::nullopt, metrics::ApiMetrics{}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  auto rows = rows_registration("{\"a\":1}\n", "o1", "o1");
  // The first insert uses the continuation token that open_channel returned and sends no session
  // header.
  auto inserted = run(data->insert_rows("ch", rows, opened.value().next_continuation_token,
                                        std::nullopt, metrics::ApiMetrics{}));
  ASSERT_TRUE(inserted.ok()) << inserted.error().display();
  for (Endpoint endpoint : {Endpoint::PipeInfo, Endpoint::OpenChannel, Endpoint::InsertRows}) {
    const auto sent = service_.requests(endpoint);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bearer_of(sent[0]), first_token);
    EXPECT_EQ(sent[0].header(kTokenTypeHeader), "OAUTH");
  }
  // The exchange itself went out with the base token and its kind.
  EXPECT_EQ(bearer_of(exchanges()[0]), "pat-token");

  // The service stops accepting the token: the call is refused once, the
  // worker exchanges anew and the call goes through with the new token.
  service_.revoke_scoped_tokens();
  // Clearing the requests here means the counts below cover only the refused call, its retry and
  // the refresh that follows.
  service_.clear_requests();
  CaptureForTest capture(Level::Info);
  auto again = run(mgmt->get_pipe_info(metrics::ApiMetrics{}));
  ASSERT_TRUE(again.ok()) << again.error().display();
  const auto calls = service_.requests(Endpoint::PipeInfo);
  // There are exactly two PipeInfo calls: the one refused with the old token and the one retried
  // with the new token.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 401);
  EXPECT_EQ(bearer_of(calls[0]), first_token);
  EXPECT_EQ(calls[1].status, 200);
  const std::string second_token = bearer_of(calls[1]);
  EXPECT_NE(second_token, first_token);
  EXPECT_EQ(manager.value()->get_cached_token().value(), second_token);
  // Exactly one exchange happened since the clear, so one 401 leads to a single re-exchange.
  EXPECT_EQ(exchanges().size(), 1u);
  EXPECT_TRUE(
      capture.contains("ScopedTokenManager: received a kick to refresh token for "
                       "db.sch.pipe.client from get_pipe_info with reason 401 error with "
                       "client request"));

  // A data call after the refresh carries the new token.
  auto more = rows_registration("{\"a\":2}\n", "o2", "o2");
  // The second insert continues from the first: it takes the first response's continuation token
  // and the session header taken from its response headers.
  auto inserted_again = run(data->insert_rows(
      "ch", more, inserted.value().result.next_continuation_token,
      util::extract_session_header(inserted.value().response_headers), metrics::ApiMetrics{}));
  ASSERT_TRUE(inserted_again.ok()) << inserted_again.error().display();
  EXPECT_EQ(bearer_of(service_.requests(Endpoint::InsertRows).back()), second_token);

  EXPECT_TRUE(manager.value()->shutdown().ok());
  EXPECT_TRUE(capture.contains(
      "ScopedTokenManager.shutdown: aborting refresh task. client=db.sch.pipe.client"));
}

// Wall time in milliseconds, read just before and just after creation to bracket the moment the
// manager reads the clock.
int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(ScopedTokenManagerTest, TheTokensExpiryInSecondsSchedulesTheNextExchange) {
  // Never destroyed: the worker's task may touch it until it winds down.
  static auto* const clock = new platform::ManualClock();
  // A token living 600 s is exchanged again 300 s (the default buffer) before
  // its expiry; one already expired after the 3 s minimum.
  for (const int64_t ttl_seconds : {600, -5}) {
    SCOPED_TRACE(ttl_seconds);
    service_.clear_requests();
    service_.update_settings(
        [&](local_service::ServiceSettings& s) { s.scoped_token_ttl_seconds = ttl_seconds; });
    CaptureForTest capture(Level::Info);
    const int64_t before_ms = wall_clock_ms();
    // The manager reads the lifetime on the clock's wall time, set between
    // the two readings.
    clock->set_wall_now(std::chrono::system_clock::now());
    auto manager = create(pat_base("pat-token"), clock);
    const int64_t after_ms = wall_clock_ms();
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    auto claims =
        util::jwt_utils::decode_jwt_claims(manager.value()->get_cached_token().value(), client_id_);
    ASSERT_TRUE(claims.ok() && claims.value().exp.has_value());
    const auto exp = static_cast<int64_t>(*claims.value().exp);

    // The lifetime the manager computed lies between these two, however slow
    // the machine was; the schedule follows from it exactly.
    const int64_t least_left_ms = std::max<int64_t>(exp * 1000 - after_ms, 0);
    const int64_t most_left_ms = std::max<int64_t>(exp * 1000 - before_ms, 0);
    bool logged = false;
    // The manager logs whole seconds left, and it read the time somewhere between the two
    // readings, so any whole second in that range is accepted. For example, with least_left_ms
    // 599900 and most_left_ms 600000, the log may say 599 or 600.
    for (int64_t s = least_left_ms / 1000; s <= most_left_ms / 1000; ++s) {
      logged = logged || capture.contains(fmt::format(
                             "ScopedTokenManager: extracted JWT token expiration - expires in {}s "
                             "(Unix timestamp: {}) for client=db.sch.pipe.client",
                             s, exp));
    }
    EXPECT_TRUE(logged);
    // The refresh comes 300 s before expiry but never sooner than 3 s. With 600 s left, 600000 −
    // 300000 gives 300000 ms. An expired token clamps to 0 ms left, and max(−300000, 3000) gives
    // 3000 ms.
    const auto interval = [](int64_t left_ms) {
      return std::chrono::milliseconds(std::max<int64_t>(left_ms - 300'000, 3'000));
    };
    // quiet is one millisecond short of the earliest possible deadline and due is the latest, so
    // no exchange may happen by quiet and one must happen by due.
    const auto quiet = interval(least_left_ms) - 1ms;  // no exchange yet
    const auto due = interval(most_left_ms);           // exchanged by then
    if (ttl_seconds < 0) {
      EXPECT_EQ(due, 3000ms);
    }

    // Advancing before the worker has armed its timer would move time past a timer that is not set
    // yet, so the test first waits for a pending timer.
    ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
    clock->advance(quiet);
    // Waiting for idle lets any work the advance woke finish before the exchanges are counted.
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(exchanges().size(), 1u);
    ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
    clock->advance(due - quiet);
    EXPECT_TRUE(service_.wait_for_requests(Endpoint::ScopedToken, 2, 20000ms));
    // The exchange is over once the task waits again.
    ASSERT_TRUE(clock->wait_for_pending_timers(1, 20000ms));
    EXPECT_TRUE(manager.value()->shutdown().ok());
    // Overwriting the result with an error drops this test's reference to the manager before the
    // next case. The wait that follows lets the ended worker release its timer on the shared
    // clock; its result is ignored.
    manager = IngestError::fatal("released");
    (void)test::eventually([&] { return clock->pending_timers() == 0; }, 20s);
  }
}

TEST_F(ScopedTokenManagerTest, ExchangeFailuresEndCreationWithTheirMessages) {
  // The expected URL appears in the message for the empty-answer case.
  const std::string url = "http://127.0.0.1:" + std::to_string(service_.port()) + "/oauth/token";
  // Builds a token whose header and claims are base64url-encoded and whose third segment is a
  // fixed string in place of a signature. It parses as a JWT, so only its claims decide the
  // outcome.
  const auto unsigned_jwt = [](std::string_view claims) {
    return util::base64url_encode(R"({"alg":"HS256"})") + "." + util::base64url_encode(claims) +
           ".c2ln";
  };
  const std::string no_exp = unsigned_jwt(R"({"sub":"x"})");
  // Seconds whose milliseconds no longer fit 64 bits.
  const std::string far_exp = unsigned_jwt(R"({"exp":18446744073709551615})");
  struct Case {
    std::string name;
    Answer answer;
    std::vector<std::string> message_parts;
    bool fatal = false;
  };
  // Each case scripts one answer for the exchange. A non-fatal case must yield an AuthTokenError
  // naming the client whose message contains every listed part. The fatal case must yield a Fatal
  // error with exactly the first part as its message and a source error attached.
  const std::vector<Case> cases = {
      {"empty answer",
       Answer::respond(200, ""),
       {"Failed to refresh scoped token: AuthTokenError",
        "Failed to refresh scoped token. Token is empty, scoped_token_refresh_url: " + url +
            ", auth_type: PROGRAMMATIC_ACCESS_TOKEN"}},
      {"not a JWT", Answer::respond(200, "opaque"), {"Failed to decode JWT token: InvalidToken("}},
      {"no exp", Answer::respond(200, no_exp), {"JWT token does not contain 'exp' field"}},
      {"refused",
       Answer::error(400, "invalid_scope", "no"),
       {"Failed to refresh scoped token: AuthTokenError", "invalid_scope"}},
      {"expiry beyond 64-bit milliseconds",
       Answer::respond(200, far_exp),
       {"Invalid expiration time 18446744073709551615000 exceeds u64 range"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the scripts keeps the previous case's answer from applying to this creation.
    service_.clear_scripts();
    service_.script(Endpoint::ScopedToken, c.answer);
    auto manager = create(pat_base("pat-token"));
    ASSERT_FALSE(manager.ok());
    if (c.fatal) {
      const auto* fatal = manager.error().get_if<IngestError::Fatal>();
      ASSERT_NE(fatal, nullptr) << manager.error().debug();
      EXPECT_EQ(fatal->message, c.message_parts[0]);
      EXPECT_NE(fatal->source, nullptr);
      continue;
    }
    const auto* error = manager.error().get_if<IngestError::AuthTokenError>();
    ASSERT_NE(error, nullptr) << manager.error().debug();
    EXPECT_EQ(error->client_identifier, "db.sch.pipe.client");
    for (const std::string& part : c.message_parts) {
      EXPECT_NE(error->message.find(part), std::string::npos) << error->message;
    }
  }
}

// The service checks the key-pair JWT: one signed by a key it does not know
// for the user is refused, and creation fails.
TEST_F(ScopedTokenManagerTest, AKeyPairTokenSignedByAnotherKeyIsRefusedByTheService) {
  // With a retry count of 1, the refused exchange is tried once more after the base token is
  // refreshed, which gives the two requests counted below.
  config_.auth_refresh_max_retry_count = 1;
  // The service is given a freshly made key, so it verifies against a key other than the shared
  // one that signs the JWT.
  const auto other = test_support::make_rsa_key();
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.keypair_public_keys["MYACCOUNT.JSMITH"] = other.public_pem;
  });
  util::Config config = config_;
  config.private_key = test_support::shared_rsa_key().pkcs8_pem;
  auto base = JWTManager::new_from_config(client_id_, config);
  ASSERT_TRUE(base.ok());
  auto manager = create(base.value());
  ASSERT_FALSE(manager.ok());
  EXPECT_NE(manager.error().display().find("Failed to refresh scoped token: "), std::string::npos);
  const auto sent = exchanges();
  ASSERT_EQ(sent.size(), 2u) << "one attempt and one after refreshing the base token";
  for (const auto& request : sent) EXPECT_EQ(request.status, 401);
}

// Known secrets go through every path of this code that can fail or log;
// none may show up in a log line or an error text.
TEST_F(ScopedTokenManagerTest, NoLogLineOrErrorTextHoldsATokenKeyOrPassphrase) {
  // These values are distinctive, so a substring search finds any leak of them.
  const std::string pat = "pat-SECRET-7f3a9c";
  const std::string passphrase = "pp-SECRET-91d2";
  const auto& key = test_support::shared_rsa_key();
  const std::string key_body = util::base64_encode(key.pkcs8_der);
  // An encrypted PEM of the same shared key, used for the wrong-passphrase case below.
  const std::string encrypted = test_support::encrypt_pkcs8_pem(
      key.pkcs8_der, passphrase, test_support::KeyEncryption::Pbkdf2Sha256Aes256);

  // Capturing at Trace level means even the most verbose log lines are searched.
  CaptureForTest capture(Level::Trace);
  std::vector<std::string> errors;
  // Both the display and debug forms of each error are kept, since either could carry a secret.
  auto keep_error = [&](const IngestError& error) {
    errors.push_back(error.display());
    errors.push_back(error.debug());
  };

  // Key-pair failures: wrong passphrase, a key given with a passphrase it
  // does not need, a mangled key.
  util::Config jwt_config = config_;
  // Three failing inputs: the encrypted key with a wrong passphrase, the plain PEM with a
  // passphrase it does not need, and the base64 body with '!' inserted in the middle.
  for (const auto& [text, pass] : std::vector<std::pair<std::string, std::string>>{
           {encrypted, passphrase + "x"},
           {key.pkcs8_pem, passphrase},
           {key_body.substr(0, key_body.size() / 2) + "!" + key_body.substr(key_body.size() / 2),
            ""}}) {
    jwt_config.private_key = text;
    jwt_config.private_key_passphrase = pass;
    auto refused = JWTManager::new_from_config(client_id_, jwt_config);
    ASSERT_FALSE(refused.ok());
    keep_error(refused.error());
  }

  // A working key-pair exchange, a PAT exchange, a refused token and its
  // refresh, and a failed exchange.
  auto jwt = jwt_base();
  ASSERT_NE(jwt, nullptr);
  auto jwt_scoped = create(jwt);
  ASSERT_TRUE(jwt_scoped.ok());
  auto scoped = create(pat_base(pat));
  ASSERT_TRUE(scoped.ok());
  auto mgmt = std::make_shared<cv_client::CvManagementClient>(
      config_, client_id_, subdomain_, http_, scoped.value(), zero_backoff(), *error_tx_,
      runtime_->handle().clock());
  // Revoking the tokens makes the next call get a 401 and go through the refresh path, which logs
  // along the way.
  service_.revoke_scoped_tokens();
  ASSERT_TRUE(run(mgmt->get_pipe_info(metrics::ApiMetrics{})).ok());
  // Scripting 401 answers for the exchange makes the next creation fail, so its error text is
  // searched too.
  service_.script(Endpoint::ScopedToken, Answer::error(401, "ERR_INVALID_TOKEN", "no"), 30);
  auto failed = create(pat_base(pat));
  ASSERT_FALSE(failed.ok());
  keep_error(failed.error());

  // Forty-character slices of the key body, the PEM and the encrypted PEM catch a partial leak of
  // the key as well as a whole one.
  std::vector<std::string> secrets = {pat, passphrase, key_body.substr(100, 40),
                                      key.pkcs8_pem.substr(200, 40), encrypted.substr(200, 40)};
  // Every bearer token the service saw (the PAT, the key-pair JWT and each scoped token) is added
  // to the secrets.
  for (const auto& request : service_.requests()) {
    const std::string token = bearer_of(request);
    if (!token.empty()) secrets.push_back(token);
  }
  // Beyond the five fixed secrets, at least three bearer tokens are expected from the exchanges
  // and scoped calls above.
  ASSERT_GE(secrets.size(), 8u);
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& secret : secrets) {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "log line holds a secret: " << line;
    }
    for (const std::string& text : errors) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "error holds a secret: " << text;
    }
  }
}

}  // namespace
}  // namespace orrery::prod::security
