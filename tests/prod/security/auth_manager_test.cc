/*
 * Drives create_auth_manager once per authorization kind against a local service, then follows
 * each result through host lookup, the scoped-token exchange and pipe information. The service's
 * recorded requests show which token and token type each call carried. The fixture gives each test
 * a fresh temporary directory and a base config in which only the kind under test can be built.
 * Each case then adds what its constructor needs and registers the matching credential with the
 * service. The second test keeps those broken defaults and adds a wrong OAuth secret, so every
 * constructor fails.
 */
#include "prod/security/auth_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "prod/cv_client/service_fixture.h"
#include "prod/security/jwt_manager.h"
#include "prod/security/oauth_manager.h"
#include "prod/security/pat_manager.h"
#include "prod/security/scoped_token_manager.h"
#include "prod/security/vumo_token_manager.h"
#include "support/scoped_env.h"
#include "support/test_keys.h"

namespace orrery::prod::security {
namespace {

using cv_client::testing::zero_backoff;
using local_service::Endpoint;
using local_service::RecordedRequest;

constexpr std::string_view kTokenTypeHeader = "X-Corvane-Authorization-Token-Type";

// Returns the text after "Bearer " (7 characters), or an empty string when the header is absent or
// uses another scheme, so a wrong scheme shows up as a mismatch in the comparisons.
std::string bearer_of(const RecordedRequest& request) {
  const auto value = request.header("Authorization").value_or("");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

class AuthManagerTest : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // and dir_ is read from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "orrery-auth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    config_.account = "myaccount";
    config_.user = "jsmith";
    config_.url = service_.base_url();
    config_.role = "ANALYST";
    // What the other kinds' constructors would need is missing or broken, so
    // that running any of them for another kind fails creation.
    config_.private_key_file = (dir_ / "no-such-key.p8").string();
    config_.personal_access_token = "";
    config_.vumo_token_path = (dir_ / "no-such-token").string();
    config_.vumo_service_token_path = (dir_ / "no-such-service-token").string();
    // The OAuth credentials are always present; the error test overwrites only the secret to make
    // the token request fail.
    config_.oauth_client_id = "local-oauth-client";
    config_.oauth_client_secret = "local-oauth-secret";
  }

  void TearDown() override {
    // Every transfer a test started must have finished before the fixture's service goes away.
    EXPECT_TRUE(transfers_drained());
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  // Constructed with nullptr, these keep the two VUMO path variables out of the environment while
  // the fixture lives, so only the config's paths are in play.
  test::ScopedEnv no_token_env_{"CORVANE_VUMO_TOKEN_PATH", nullptr};
  test::ScopedEnv no_service_env_{"CORVANE_VUMO_SERVICE_TOKEN_PATH", nullptr};
};

// Per kind: which constructor ran, and which token and token type the base
// calls (host lookup, scoped-token exchange) and the scoped calls (pipe
// information) send, along the whole road a client's creation takes.
TEST_F(AuthManagerTest, EachKindBuildsItsOwnManagerAndTravelsTheWholeRoad) {
  // idp_requests is how many OAuth token requests the kind makes by creation; vumo_header is the
  // value expected in the x-corvane-vumo-token header, present only for VUMO.
  struct Case {
    util::AuthType kind;
    std::function<void(util::Config&)> configure;
    std::function<bool(AuthManager&)> is_expected_type;
    std::string base_token_type;
    std::optional<std::string> vumo_header;
    size_t idp_requests;
  };
  const std::vector<Case> cases = {
      {util::AuthType::JWT,
       [&](util::Config& c) {
         const auto& key = test_support::shared_rsa_key();
         service_.update_settings([&](local_service::ServiceSettings& s) {
           // The public key is registered under the account and user from SetUp, upper-cased,
           // matching the private key handed to the client.
           s.keypair_public_keys["MYACCOUNT.JSMITH"] = key.public_pem;
         });
         c.private_key = key.pkcs8_pem;
       },
       [](AuthManager& m) { return dynamic_cast<JWTManager*>(&m) != nullptr; }, "KEYPAIR_JWT",
       std::nullopt, 0},
      {util::AuthType::OAuth,
       [&](util::Config&) {
         service_.update_settings(
             [](local_service::ServiceSettings& s) { s.oauth.require_issued_access_token = true; });
       },
       [](AuthManager& m) { return dynamic_cast<OAuthManager*>(&m) != nullptr; }, "OAUTH",
       std::nullopt, 1},
      {util::AuthType::PAT, [](util::Config& c) { c.personal_access_token = "pat-token"; },
       [](AuthManager& m) { return dynamic_cast<PATManager*>(&m) != nullptr; },
       "PROGRAMMATIC_ACCESS_TOKEN", std::nullopt, 0},
      {util::AuthType::VUMO,
       [&](util::Config& c) {
         c.vumo_token_path = (dir_ / "token").string();
         c.vumo_service_token_path = (dir_ / "service_token").string();
         // Both files end in a newline, while the service accepts only "vumo-token" and the test
         // expects a 200, so the token must reach the wire without it.
         std::ofstream(c.vumo_token_path) << "vumo-token\n";
         std::ofstream(c.vumo_service_token_path) << "svc-token\n";
         service_.update_settings([](local_service::ServiceSettings& s) {
           s.accepted_base_tokens = {"vumo-token"};
           s.vumo_service_token = "svc-token";
         });
       },
       [](AuthManager& m) { return dynamic_cast<VumoTokenManager*>(&m) != nullptr; }, "OAUTH",
       "svc-token", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(util::to_string(c.kind)));
    // Resetting between cases lets the request counts below cover this case alone.
    service_.reset();
    util::Config config = config_;
    config.authorization_type = c.kind;
    c.configure(config);

    auto base = run(create_auth_manager(config, client_id_, http_, *error_tx_, zero_backoff(),
                                        runtime_->handle().clock()));
    ASSERT_TRUE(base.ok()) << base.error().display();
    EXPECT_TRUE(c.is_expected_type(*base.value()));
    EXPECT_EQ(base.value()->get_auth_type(), c.kind);
    // Checked right after creation: by now only the OAuth kind has asked the identity endpoint for
    // a token.
    EXPECT_EQ(service_.request_count(Endpoint::OAuthToken), c.idp_requests);
    const std::string base_token = base.value()->get_cached_token().value();

    auto subdomain = run(cv_client::CvManagementClient::get_subdomain_name(
        config, http_, base.value(), zero_backoff(), *error_tx_, runtime_->handle().clock()));
    ASSERT_TRUE(subdomain.ok()) << subdomain.error().display();
    auto scoped = run(ScopedTokenManager::create(
        base.value(), config, client_id_, subdomain.value(), http_, *error_tx_, zero_backoff()));
    ASSERT_TRUE(scoped.ok()) << scoped.error().display();
    auto mgmt = std::make_shared<cv_client::CvManagementClient>(
        config, client_id_, subdomain.value(), http_, scoped.value(), zero_backoff(), *error_tx_,
        runtime_->handle().clock());
    auto info = run(mgmt->get_pipe_info(metrics::ApiMetrics{}));
    ASSERT_TRUE(info.ok()) << info.error().display();

    // Each endpoint is hit exactly once along the road, so sent[0] is the only request to check.
    for (Endpoint endpoint : {Endpoint::HostLookup, Endpoint::ScopedToken, Endpoint::PipeInfo}) {
      SCOPED_TRACE(std::string(local_service::endpoint_name(endpoint)));
      const auto sent = service_.requests(endpoint);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].status, 200);
      const bool scoped_call = endpoint == Endpoint::PipeInfo;
      // The pipe-information call runs under the scoped token, whose type is OAUTH for every kind;
      // host lookup and the exchange carry the base kind's own type.
      EXPECT_EQ(sent[0].header(kTokenTypeHeader), scoped_call ? "OAUTH" : c.base_token_type);
      if (scoped_call) {
        EXPECT_EQ(bearer_of(sent[0]), scoped.value()->get_cached_token().value());
      } else if (c.kind == util::AuthType::JWT) {
        // A key-pair manager signs a new token for every call.
        EXPECT_TRUE(bearer_of(sent[0]).starts_with("eyJ")) << bearer_of(sent[0]);
      } else {
        EXPECT_EQ(bearer_of(sent[0]), base_token);
      }
      EXPECT_EQ(sent[0].header("x-corvane-vumo-token"), c.vumo_header);
    }
    // The same count as right after creation: no call on the road asked the identity endpoint for
    // another token.
    EXPECT_EQ(service_.request_count(Endpoint::OAuthToken), c.idp_requests);
    // Each case's scoped manager must shut down successfully before the next case builds its own.
    EXPECT_TRUE(scoped.value()->shutdown().ok());
  }
  EXPECT_EQ(error_rx_->len(), 0u);
}

// A constructor's error comes back unchanged.
TEST_F(AuthManagerTest, AConstructorsErrorIsReturnedUnchanged) {
  struct Case {
    util::AuthType kind;
    std::string message_start;
  };
  for (const Case& c : std::vector<Case>{
           {util::AuthType::JWT, "Failed to read private key from file: "},
           {util::AuthType::OAuth, "OAuth token request failed with status=401"},
           {util::AuthType::PAT, "PAT token is empty"},
           {util::AuthType::VUMO, "Failed to read VUMO token from "},
       }) {
    SCOPED_TRACE(std::string(util::to_string(c.kind)));
    util::Config config = config_;
    config.authorization_type = c.kind;
    // For OAuth this makes the token request answer 401; the other kinds already fail from SetUp's
    // missing key file, empty PAT and missing token path.
    config.oauth_client_secret = "wrong";
    auto base = run(create_auth_manager(config, client_id_, http_, *error_tx_, zero_backoff(),
                                        runtime_->handle().clock()));
    ASSERT_FALSE(base.ok());
    const std::string text = base.error().display();
    // Only the start of each message is fixed; the text after it may vary.
    EXPECT_NE(text.find(c.message_start), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orrery::prod::security
