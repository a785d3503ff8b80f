/*
 * Checks that PATManager refuses a personal access token that is empty or only whitespace,
 * reporting an AuthTokenError tied to the client. Any other token is kept exactly as configured,
 * and the manager hands it back both as the cached token and as the result of a refresh.
 */
#include "prod/security/pat_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime_for_test.h"

namespace orrery::prod::security {
namespace {

// The error for a blank token is expected to carry this identifier's dotted form,
// "db.sch.pipe.cl".
util::ClientIdentifier client() {
  return util::ClientIdentifier::create("db", "sch", "pipe", "cl");
}

util::Config pat_config(std::string token) {
  util::Config config;
  config.authorization_type = util::AuthType::PAT;
  config.personal_access_token = std::move(token);
  return config;
}

TEST(PATManager, ABlankTokenFailsAndAnyOtherIsKeptUntrimmed) {
  // The blank inputs include Unicode whitespace (an em space and a no-break space), so the
  // emptiness check must treat more than ASCII spaces as blank.
  for (const std::string blank : {"", "   ", "\t\n", "\u2003\u00a0"}) {
    auto manager = PATManager::new_from_config(client(), pat_config(blank));
    ASSERT_FALSE(manager.ok());
    const auto* error = manager.error().get_if<util::IngestError::AuthTokenError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->client_identifier, "db.sch.pipe.cl");
    EXPECT_EQ(error->message, "PAT token is empty");
  }

  // The leading space and trailing newline must survive unchanged, so the manager does no trimming
  // of a token that is not blank.
  auto manager = PATManager::new_from_config(client(), pat_config(" a\n"));
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(manager.value()->get_cached_token().value(), " a\n");
  EXPECT_EQ(manager.value()->get_auth_type(), util::AuthType::PAT);
  // A PAT has nothing to exchange for, so a refresh after a 401 returns the same token.
  auto refreshed = test::ensure_global_runtime_for_test().block_on(manager.value()->refresh_token(
      {"get_subdomain_name", "401 error with client request", " a\n"}));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed.value(), " a\n");
  EXPECT_TRUE(manager.value()->shutdown().ok());
}

}  // namespace
}  // namespace orrery::prod::security
