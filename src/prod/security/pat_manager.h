#pragma once

// The token source of a client that authenticates with a programmatic access
// token: it sends the configured token as it is, never refreshes it and runs
// nothing in the background. Immutable after creation; safe from any thread.

#include <memory>
#include <string>

#include "prod/security/auth_manager.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::security {

class PATManager final : public AuthManager {
 public:
  // Keeps `personal_access_token` exactly as configured, surrounding white
  // space included. Fails with `AuthTokenError` "PAT token is empty" when it
  // holds nothing but white space.
  static util::Result<std::shared_ptr<PATManager>> new_from_config(
      util::ClientIdentifier client_identifier, const util::Config& config);

  util::Result<std::string> get_cached_token() override;
  util::AuthType get_auth_type() const override;
  // The same token at once: a refused token is sent again unchanged.
  platform::Task<util::Result<std::string>> refresh_token(
      AuthRefreshTriggerPayload payload) override;

  PATManager(util::ClientIdentifier client_identifier, std::string token)
      : client_identifier_(std::move(client_identifier)), token_(std::move(token)) {}

 private:
  const util::ClientIdentifier client_identifier_;
  const std::string token_;
};

}  // namespace orrery::prod::security
