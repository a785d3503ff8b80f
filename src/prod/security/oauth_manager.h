#pragma once

// The token source of a client that authenticates through an OAuth 2.0
// identity provider: it obtains access tokens from the provider's token
// endpoint (the refresh-token grant when a refresh token is held, the
// client-credentials grant otherwise), keeps the current one with its
// expiry, and refreshes it in the background through a token refresh worker
// (before expiry, and when the service refuses it).
//
// Secrets (the client secret, the refresh token, access tokens) appear in no
// log line, error text or debug form.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"
#include "platform/json/json_record.h"
#include "platform/runtime/clock.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/security/auth_manager.h"
#include "prod/security/token_refresh_worker.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/duration.h"
#include "util/ingest_result.h"

namespace orrery::prod::security {

// The current access token and its expiry, wall-clock milliseconds since the
// Unix epoch.
struct OAuthTokenState {
  std::string access_token;
  unsigned __int128 expires_at_millis = 0;
};

// The identity provider's answer. Other members are ignored; a repeated
// member is a reading error.
struct OAuthTokenResponse {
  std::string access_token;
  std::optional<uint64_t> expires_in;  // seconds; none: the configured default
  // When present, even empty, it replaces the held refresh token.
  std::optional<std::string> refresh_token;

  static const platform::json::RecordSchema<OAuthTokenResponse>& json_schema();
};

// The refreshable half of the manager. Shared by the manager and (weakly)
// by its worker's task.
//
// Thread contract: `get_cached_token` runs in any request task at once and
// holds `token_state_mutex_` only to copy. `try_refresh_token` runs during
// construction and then only in the worker's one task, so token requests
// never overlap. The two mutexes are never held together.
class OAuthManagerInner final : public TokenRefresher {
 public:
  // The token endpoint: `oauth_token_endpoint` trimmed of white space and of
  // every trailing "/" when it is not empty (which may leave nothing);
  // otherwise `url` without trailing "/" followed by "/oauth/token-request".
  static std::string resolve_token_url(std::string_view url, std::string_view oauth_token_endpoint);
  // The scope of every token request: none when not included; else
  // `oauth_scope` as configured when it holds more than white space; else
  // "session:role:{role}" when the role does; else none.
  static std::optional<std::string> resolve_oauth_scope(bool oauth_include_scope,
                                                        std::string_view oauth_scope,
                                                        std::string_view role);

  // Holds no token until the first `try_refresh_token`. Each token request
  // runs under `request_timeout`; backoff waits and expiry instants use
  // `clock`, which must outlive the object.
  OAuthManagerInner(const util::Config& config, util::ClientIdentifier client_identifier,
                    std::shared_ptr<const platform::http::HttpClient> http_client,
                    cv_client::ExponentialBackoff retry_policy, std::string token_url,
                    std::optional<std::string> scope, platform::Clock& clock);
  ~OAuthManagerInner() override;
  OAuthManagerInner(const OAuthManagerInner&) = delete;
  OAuthManagerInner& operator=(const OAuthManagerInner&) = delete;

  // The current access token, even past its expiry (with a debug line): the
  // service's refusal then triggers a refresh. `AuthTokenError` "OAuth access
  // token has not been fetched yet" before the first success.
  util::Result<std::string> get_cached_token() override;
  // One token request with its retries, then the answer stored: a refresh
  // token in it replaces the held one, the access token and its expiry
  // replace the current ones. Yields the access token and its lifetime.
  platform::Task<util::Result<RefreshedToken>> try_refresh_token() override;

  // One token request with its retries, nothing stored. Send failures and
  // answers 408, 429 and 500 or more are retried under the policy; any other
  // status outside 2xx, a 2xx answer that does not read, and a request that
  // cannot be built end it at once.
  platform::Task<util::Result<OAuthTokenResponse>> fetch_oauth_token();

  const std::string& token_url() const { return token_url_; }

 private:
  util::IngestError auth_error(std::string message) const;

  const util::Duration default_expires_in_;
  const std::shared_ptr<const platform::http::HttpClient> http_client_;
  const cv_client::ExponentialBackoff retry_policy_;
  const std::optional<std::string> scope_;
  const util::ClientIdentifier client_identifier_;
  const std::string client_id_;
  std::string client_secret_;  // fixed after construction; wiped on destruction
  const std::string token_url_;
  // How errors show the token URL: without user, password, query or
  // fragment, escaped and cut.
  const std::string shown_token_url_;
  const util::Duration request_timeout_;
  platform::Clock& clock_;

  std::mutex refresh_token_mutex_;
  std::string refresh_token_;  // guarded by refresh_token_mutex_; empty: none

  std::mutex token_state_mutex_;
  std::optional<OAuthTokenState> token_state_;  // guarded by token_state_mutex_
};

class OAuthManager final : public WorkerRefreshedManager {
 public:
  // Resolves the token URL and scope, fetches the first token (with its
  // retries) and starts the worker; yields the first failing step's error,
  // in which case nothing keeps running. Token requests run under
  // `mgmt_http_timeout_seconds`. The retries and the worker wait on `clock`,
  // which must outlive the manager.
  static platform::Task<util::Result<std::shared_ptr<OAuthManager>>> new_from_config(
      util::Config config, util::ClientIdentifier client_identifier,
      std::shared_ptr<const platform::http::HttpClient> http_client,
      util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
      platform::Clock& clock);
  // The same on the process-wide runtime's clock.
  static platform::Task<util::Result<std::shared_ptr<OAuthManager>>> new_from_config(
      util::Config config, util::ClientIdentifier client_identifier,
      std::shared_ptr<const platform::http::HttpClient> http_client,
      util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy);

  util::AuthType get_auth_type() const override;

  OAuthManager(std::shared_ptr<OAuthManagerInner> inner, std::unique_ptr<TokenRefreshWorker> worker)
      : WorkerRefreshedManager(std::move(inner), std::move(worker)) {}
};

}  // namespace orrery::prod::security
