/*
 * Creates and runs the scoped-token manager. `create` builds the refresh worker and the inner
 * token source, then has the worker run the first exchange and start its task only if that
 * exchange succeeds. Each exchange posts a token-exchange form through the management client,
 * authenticated by the base manager, reads the answered token's expiry claim, and swaps the cached
 * token and expiry under the mutex that `get_cached_token` also takes to copy.
 */
#include "prod/security/scoped_token_manager.h"

#include <fmt/format.h>

#include <limits>

#include "platform/logging/log.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/metrics/labels.h"
#include "prod/security/grant.h"
#include "util/auth_type.h"
#include "util/helper.h"
#include "util/jwt_utils.h"
#include "util/runtime.h"

namespace orrery::prod::security {

namespace {

constexpr const char* kLogTarget = "core::prod::security::scoped";

// What `get_cached_token` gives before the first exchange; no scoped token
// looks like it.
constexpr std::string_view kPlaceholderToken = "no_token__";

using util::IngestError;
using util::u128_text;

}  // namespace

// The metrics labels read the member `client_identifier_`, not the parameter already moved from;
// this works because that member is declared, and so initialized, before `api_metrics_`. The
// expiry stays 0 until the first exchange.
ScopedTokenManagerInner::ScopedTokenManagerInner(
    std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
    util::ClientIdentifier client_identifier, std::string subdomain_name,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
    platform::Clock& clock)
    : base_auth_manager_(std::move(base_auth_manager)),
      config_(std::move(config)),
      client_identifier_(std::move(client_identifier)),
      subdomain_name_(std::move(subdomain_name)),
      http_client_(std::move(http_client)),
      client_error_sender_(std::move(client_error_sender)),
      retry_policy_(std::make_shared<const cv_client::ExponentialBackoff>(retry_policy)),
      api_metrics_(metrics::ApiMetrics::create(
          "get_scoped_token", metrics::Labels::new_with_client(client_identifier_))),
      clock_(clock),
      cached_token_(kPlaceholderToken) {}

// Copying under the lock means a concurrent exchange's replacement is never seen half written.
util::Result<std::string> ScopedTokenManagerInner::get_cached_token() {
  std::lock_guard lock(cached_token_mutex_);
  return cached_token_;
}

platform::Task<util::Result<RefreshedToken>> ScopedTokenManagerInner::try_refresh_token() {
  // The base manager's kind is read on every exchange, so both the scope and the form follow it.
  const util::AuthType kind = base_auth_manager_->get_auth_type();
  const TokenExchangeRequestPayload form = TokenExchangeRequestPayload::create(
      scoped_token_scope(subdomain_name_, kind, config_.role), kind);
  // The base manager authenticates the exchange itself; the shared retry policy, metrics, error
  // sender and clock are handed through to this call.
  util::Result<std::string> answered = co_await cv_client::CvManagementClient::refresh_scoped_token(
      http_client_, base_auth_manager_, config_, client_identifier_, form.to_form(), retry_policy_,
      api_metrics_, client_error_sender_, clock_);
  // Every failure becomes an AuthTokenError carrying the inner error's debug text, whatever kind
  // it was.
  if (!answered.ok()) {
    co_return IngestError::AuthTokenError{
        client_identifier_.to_string(),
        "Failed to refresh scoped token: " + answered.error().debug()};
  }
  std::string token = std::move(answered).value();
  // A token that does not decode ends the exchange with the decoder's own error, and nothing is
  // cached.
  auto claims = util::jwt_utils::decode_jwt_claims(token, client_identifier_);
  if (!claims.ok()) co_return std::move(claims).error();
  if (!claims.value().exp) {
    co_return IngestError::AuthTokenError{client_identifier_.to_string(),
                                          "JWT token does not contain 'exp' field"};
  }
  const uint64_t exp = *claims.value().exp;
  // Seconds become milliseconds in 128 bits, so no `exp` can overflow: exp 2,000 gives 2,000,000.
  const unsigned __int128 expiry_ms = static_cast<unsigned __int128>(exp) * 1000;

  // No co_await follows, so the lock is never held across a suspension; the pair is replaced
  // before the clock is read, so a failing clock read below still leaves the new token cached.
  std::lock_guard lock(cached_token_mutex_);
  cached_token_ = token;
  cached_expiry_ms_ = expiry_ms;
  auto now = util::get_current_time_since_epoch(clock_);
  if (!now.ok()) co_return std::move(now).error();
  // Dividing the clock's count by 1,000,000, truncating, gives `now_ms` on the expiry's
  // millisecond scale.
  const auto now_ms = static_cast<unsigned __int128>(now.value().count() / 1'000'000);
  // Saturates at zero: expiry 2,000,000 with now 2,500,000 gives 0; with now 1,400,000 it gives
  // 600,000.
  const unsigned __int128 remaining = expiry_ms > now_ms ? expiry_ms - now_ms : 0;
  // Only an `exp` so large that its product by 1000 passes the 64-bit range gets here; the token
  // is already cached, but the exchange reports an error.
  if (remaining > std::numeric_limits<uint64_t>::max()) {
    co_return util::map_unexpected_error(
        util::make_error_object("out of range integral type conversion attempted"),
        fmt::format("Invalid expiration time {} exceeds u64 range", u128_text(expiry_ms)));
  }
  const auto remaining_ms = static_cast<uint64_t>(remaining);
  ORRERY_LOG_INFO(
      "ScopedTokenManager: extracted JWT token expiration - expires in {}s (Unix timestamp: {}) "
      "for client={}",
      remaining_ms / 1000, exp, client_identifier_);
  // A zero lifetime for an already expired token is raised by the worker to its minimum refresh
  // interval.
  co_return RefreshedToken{std::move(token), util::Duration::from_millis(remaining_ms)};
}

// The base class takes a copy of `inner` before `inner_` moves it, since bases initialize before
// members, so both refer to one object.
ScopedTokenManager::ScopedTokenManager(std::shared_ptr<ScopedTokenManagerInner> inner,
                                       std::unique_ptr<TokenRefreshWorker> worker)
    : WorkerRefreshedManager(inner, std::move(worker)), inner_(std::move(inner)) {}

platform::Task<util::Result<std::shared_ptr<ScopedTokenManager>>> ScopedTokenManager::create(
    std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
    util::ClientIdentifier client_identifier, std::string subdomain_name,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) co_return std::move(runtime).error();
  co_return co_await create(std::move(base_auth_manager), std::move(config),
                            std::move(client_identifier), std::move(subdomain_name),
                            std::move(http_client), std::move(client_error_sender),
                            std::move(retry_policy), runtime.value().clock());
}

platform::Task<util::Result<std::shared_ptr<ScopedTokenManager>>> ScopedTokenManager::create(
    std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
    util::ClientIdentifier client_identifier, std::string subdomain_name,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
    platform::Clock& clock) {
  ORRERY_LOG_INFO(
      "Creating ScopedTokenManager with client_identifier: {}, account_url: {}, subdomain_name: "
      "{}, original auth manager: {}",
      client_identifier, config.url, subdomain_name,
      util::authorization_token_type(base_auth_manager->get_auth_type()));
  // Read before `config` is moved into the inner source below.
  const util::Duration refresh_buffer = config.auth_refresh_buffer_duration_seconds;
  // Built before the inner source, so the identifier and error sender are copied here before they
  // are moved.
  auto worker = std::make_unique<TokenRefreshWorker>("ScopedTokenManager", client_identifier,
                                                     client_error_sender, clock);
  auto inner = std::make_shared<ScopedTokenManagerInner>(
      std::move(base_auth_manager), std::move(config), std::move(client_identifier),
      std::move(subdomain_name), std::move(http_client), std::move(client_error_sender),
      std::move(retry_policy), clock);
  // The first exchange runs in the caller's task; on failure no task is spawned, and the worker
  // and source are released with this frame.
  if (auto started = co_await worker->start_after_first_refresh(inner, refresh_buffer);
      !started.ok()) {
    co_return std::move(started).error();
  }
  ORRERY_LOG_INFO("ScopedTokenManager successfully created.");
  co_return std::make_shared<ScopedTokenManager>(std::move(inner), std::move(worker));
}

util::AuthType ScopedTokenManager::get_auth_type() const { return util::AuthType::OAuth; }

platform::http::HttpRequestBuilder ScopedTokenManager::add_custom_headers(
    platform::http::HttpRequestBuilder request) {
  return inner_->base_auth_manager().add_custom_headers(std::move(request));
}

}  // namespace orrery::prod::security
