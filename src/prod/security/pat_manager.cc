/*
 * Builds the programmatic-access-token manager from configuration, refusing a blank token, then
 * serves that one stored token unchanged from both the cache read and every refresh request, so
 * nothing here waits or fails after creation.
 */
#include "prod/security/pat_manager.h"

#include "util/unicode_text.h"

namespace orrery::prod::security {

util::Result<std::shared_ptr<PATManager>> PATManager::new_from_config(
    util::ClientIdentifier client_identifier, const util::Config& config) {
  if (util::trim_white_space(config.personal_access_token).empty()) {
    return util::IngestError::AuthTokenError{client_identifier.to_string(), "PAT token is empty"};
  }
  return std::make_shared<PATManager>(std::move(client_identifier), config.personal_access_token);
}

util::Result<std::string> PATManager::get_cached_token() { return token_; }

util::AuthType PATManager::get_auth_type() const { return util::AuthType::PAT; }

platform::Task<util::Result<std::string>> PATManager::refresh_token(AuthRefreshTriggerPayload) {
  co_return token_;
}

}  // namespace orrery::prod::security
