#pragma once

// A token source for tests of service calls: a real implementation of the
// token-source interface whose behaviour is set up front, like a source with
// a fixed access token. It records what the executor asked of it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prod/security/auth_manager.h"

namespace orrery::test_support {

class TestTokenSource final : public prod::security::AuthManager {
 public:
  struct Options {
    util::AuthType auth_type = util::AuthType::PAT;
    // The first token; with `rotate_on_refresh` every successful refresh
    // makes "<token>-1", "<token>-2", ...; otherwise the token never changes.
    std::string token = "test-token";
    bool rotate_on_refresh = true;
    // When set, `get_cached_token` fails with it.
    std::optional<util::IngestError> cached_token_error;
    // When set, `refresh_token` fails with it.
    std::optional<util::IngestError> refresh_error;
    // A header `add_custom_headers` appends, if any.
    std::optional<std::pair<std::string, std::string>> custom_header;
  };

  explicit TestTokenSource(Options options);

  util::Result<std::string> get_cached_token() override;
  util::AuthType get_auth_type() const override;
  platform::http::HttpRequestBuilder add_custom_headers(
      platform::http::HttpRequestBuilder request) override;
  platform::Task<util::Result<std::string>> refresh_token(
      prod::security::AuthRefreshTriggerPayload payload) override;
  util::Status shutdown() override;

  std::vector<prod::security::AuthRefreshTriggerPayload> refresh_payloads() const;
  uint32_t cached_token_calls() const;
  uint32_t custom_header_calls() const;

 private:
  const Options options_;
  mutable std::mutex mutex_;
  uint32_t generation_ = 0;                                          // guarded by mutex_
  uint32_t cached_token_calls_ = 0;                                  // guarded by mutex_
  uint32_t custom_header_calls_ = 0;                                 // guarded by mutex_
  std::vector<prod::security::AuthRefreshTriggerPayload> payloads_;  // guarded by mutex_
};

}  // namespace orrery::test_support
