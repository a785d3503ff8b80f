#include "prod/security/pat_manager.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orrery::prod::security {

namespace {

// Whether `text` holds a character other than Unicode white space. Bytes
// that are not UTF-8 count as content.
bool has_content(const std::string& text) {
  if (text.size() > INT32_MAX) return true;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return true;
  }
  return false;
}

}  // namespace

util::Result<std::shared_ptr<PATManager>> PATManager::new_from_config(
    util::ClientIdentifier client_identifier, const util::Config& config) {
  if (!has_content(config.personal_access_token)) {
    return util::IngestError::AuthTokenError{client_identifier.to_string(), "PAT token is empty"};
  }
  return std::make_shared<PATManager>(std::move(client_identifier), config.personal_access_token);
}

util::Result<std::string> PATManager::get_cached_token() { return token_; }

util::AuthType PATManager::get_auth_type() const { return util::AuthType::PAT; }

platform::http::HttpRequestBuilder PATManager::add_custom_headers(
    platform::http::HttpRequestBuilder request) {
  return request;
}

platform::Task<util::Result<std::string>> PATManager::refresh_token(AuthRefreshTriggerPayload) {
  co_return token_;
}

util::Status PATManager::shutdown() { return util::ok_status(); }

}  // namespace orrery::prod::security
