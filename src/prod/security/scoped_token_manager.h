#pragma once

// The token source of every management and data call of a client: it
// exchanges the token of the client's base manager (the manager of the
// configured kind) with the service for a short-lived scoped token of the
// account's ingest host, serves that token, and keeps it current through a
// token refresh worker (before expiry, and when the service refuses it).
//
// Every call made with it names the OAuth kind in its token-type header,
// whatever the base manager's kind; custom headers come from the base
// manager. The base manager keeps serving the host lookup, telemetry and
// the exchange itself.

#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http_client.h"
#include "platform/runtime/clock.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/metrics/api_metrics.h"
#include "prod/security/auth_manager.h"
#include "prod/security/token_refresh_worker.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::security {

// The refreshable half of the manager: the cached scoped token and
// everything one exchange needs. Shared by the manager and (weakly) by its
// worker's task. `get_cached_token` is safe from any task; exchanges run only
// during construction and then in the worker's one task, never overlapping.
class ScopedTokenManagerInner final : public TokenRefresher {
 public:
  ScopedTokenManagerInner(std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
                          util::ClientIdentifier client_identifier, std::string subdomain_name,
                          std::shared_ptr<const platform::http::HttpClient> http_client,
                          util::ClientErrorSender client_error_sender,
                          cv_client::ExponentialBackoff retry_policy, platform::Clock& clock);

  util::Result<std::string> get_cached_token() override;
  // One exchange: posts the form for the base manager's kind, reads the
  // answered token's "exp" (seconds) without verifying it, caches the token
  // and yields it with its remaining lifetime (zero once past) at the
  // wall-clock time of the clock.
  platform::Task<util::Result<RefreshedToken>> try_refresh_token() override;

  AuthManager& base_auth_manager() const { return *base_auth_manager_; }

 private:
  const std::shared_ptr<AuthManager> base_auth_manager_;
  const util::Config config_;
  const util::ClientIdentifier client_identifier_;
  const std::string subdomain_name_;
  const std::shared_ptr<const platform::http::HttpClient> http_client_;
  const util::ClientErrorSender client_error_sender_;
  const std::shared_ptr<const cv_client::RetryPolicy> retry_policy_;
  const metrics::ApiMetrics api_metrics_;
  // The exchange's time source (backoff waits, the wall-clock time the
  // expiry is compared with).
  platform::Clock& clock_;

  // Held only to copy or replace the pair, never across a wait.
  std::mutex cached_token_mutex_;
  std::string cached_token_;                // guarded; a placeholder until the first exchange
  unsigned __int128 cached_expiry_ms_ = 0;  // guarded; milliseconds since the Unix epoch
};

class ScopedTokenManager final : public WorkerRefreshedManager {
 public:
  // Runs the first exchange and starts the worker; yields the first failing
  // step's error, in which case nothing keeps running. The exchanges and the
  // worker read time from `clock`, which must outlive the manager.
  static platform::Task<util::Result<std::shared_ptr<ScopedTokenManager>>> create(
      std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
      util::ClientIdentifier client_identifier, std::string subdomain_name,
      std::shared_ptr<const platform::http::HttpClient> http_client,
      util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
      platform::Clock& clock);
  // The same on the clock of the runtime that runs it (the process-wide
  // runtime's error when there is none).
  static platform::Task<util::Result<std::shared_ptr<ScopedTokenManager>>> create(
      std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
      util::ClientIdentifier client_identifier, std::string subdomain_name,
      std::shared_ptr<const platform::http::HttpClient> http_client,
      util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy);

  // Always OAuth.
  util::AuthType get_auth_type() const override;
  // The base manager's headers.
  platform::http::HttpRequestBuilder add_custom_headers(
      platform::http::HttpRequestBuilder request) override;
  // (`shutdown` stops the worker; the base manager is left alone.)

  ScopedTokenManager(std::shared_ptr<ScopedTokenManagerInner> inner,
                     std::unique_ptr<TokenRefreshWorker> worker);

 private:
  // The base manager's holder; the worker refreshes the same object.
  const std::shared_ptr<ScopedTokenManagerInner> inner_;
};

}  // namespace orrery::prod::security
