#include "prod/security/oauth_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto_module.h"
#include "platform/http/http_request.h"
#include "platform/logging/log.h"
#include "util/base64.h"
#include "util/helper.h"
#include "util/runtime.h"
#include "util/unicode_text.h"

namespace orrery::prod::security {

namespace {

constexpr const char* kLogTarget = "core::prod::security::oauth";

constexpr std::string_view kRefreshTokenGrant = "refresh_token";
constexpr std::string_view kClientCredentialsGrant = "client_credentials";

using platform::http::HttpMethod;
using util::IngestError;
using util::u128_text;

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Wipes a text holding a secret when the scope ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { platform::crypto::secure_wipe(text); }
};

bool retryable_status(uint16_t status) { return status >= 500 || status == 429 || status == 408; }

// Replaces every occurrence of `secret` in `text` with "***".
void mask(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

// A refused token request's body as its error and the retry line show it.
// An error page of the provider or of a proxy may echo the request, so the
// secrets it carried are masked in each form they were sent in (as given,
// form-encoded, inside the Basic credentials) before the body is escaped
// and bounded. `body` is wiped.
std::string shown_failure_body(std::string& body, std::string_view client_id,
                               std::string_view client_secret, std::string_view refresh_token,
                               bool basic_credentials) {
  std::vector<std::string> forms;
  for (const std::string_view secret : {client_secret, refresh_token}) {
    if (secret.empty()) continue;
    forms.emplace_back(secret);
    // "x=" and the value as the form carried it.
    forms.push_back(platform::http::form_urlencode({{"x", std::string(secret)}}).substr(2));
  }
  if (basic_credentials) {
    std::string credentials = std::string(client_id) + ":" + std::string(client_secret);
    forms.push_back(util::base64_encode(credentials));
    platform::crypto::secure_wipe(credentials);
  }
  // Longer forms first, so that no part of one is left beside a mask.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) mask(body, form);
  std::string shown = util::loggable_text(body);
  platform::crypto::secure_wipe(body);
  for (std::string& form : forms) platform::crypto::secure_wipe(form);
  return shown;
}

unsigned __int128 nanos_to_millis(std::chrono::nanoseconds since_epoch) {
  return static_cast<unsigned __int128>(since_epoch.count()) / 1'000'000;
}

}  // namespace

const platform::json::RecordSchema<OAuthTokenResponse>& OAuthTokenResponse::json_schema() {
  using namespace platform::json;
  static const auto& schema = *new RecordSchema<OAuthTokenResponse>(
      "OAuthTokenResponse", ArrayForm::Exact,
      {
          {"access_token", &member<&OAuthTokenResponse::access_token, read_string>,
           Presence::Required},
          {"expires_in", &member<&OAuthTokenResponse::expires_in, read_optional<read_u64>>},
          {"refresh_token",
           &member<&OAuthTokenResponse::refresh_token, read_optional<read_string>>},
      });
  return schema;
}

// ---- OAuthManagerInner -------------------------------------------------------

std::string OAuthManagerInner::resolve_token_url(std::string_view url,
                                                 std::string_view oauth_token_endpoint) {
  if (!oauth_token_endpoint.empty()) {
    return std::string(without_trailing_slashes(util::trim_white_space(oauth_token_endpoint)));
  }
  return std::string(without_trailing_slashes(url)) + "/oauth/token-request";
}

std::optional<std::string> OAuthManagerInner::resolve_oauth_scope(bool oauth_include_scope,
                                                                  std::string_view oauth_scope,
                                                                  std::string_view role) {
  if (!oauth_include_scope) return std::nullopt;
  if (!util::trim_white_space(oauth_scope).empty()) return std::string(oauth_scope);
  if (!util::trim_white_space(role).empty()) return "session:role:" + std::string(role);
  return std::nullopt;
}

OAuthManagerInner::OAuthManagerInner(const util::Config& config,
                                     util::ClientIdentifier client_identifier,
                                     std::shared_ptr<const platform::http::HttpClient> http_client,
                                     cv_client::ExponentialBackoff retry_policy,
                                     std::string token_url, std::optional<std::string> scope,
                                     platform::Clock& clock)
    : default_expires_in_(config.oauth_access_token_default_expires_in_seconds),
      http_client_(std::move(http_client)),
      retry_policy_(std::move(retry_policy)),
      scope_(std::move(scope)),
      client_identifier_(std::move(client_identifier)),
      client_id_(config.oauth_client_id),
      client_secret_(config.oauth_client_secret),
      token_url_(std::move(token_url)),
      shown_token_url_(platform::http::loggable_url(token_url_)),
      request_timeout_(config.mgmt_http_timeout_seconds),
      clock_(clock),
      refresh_token_(config.oauth_refresh_token) {}

OAuthManagerInner::~OAuthManagerInner() {
  platform::crypto::secure_wipe(client_secret_);
  platform::crypto::secure_wipe(refresh_token_);
  if (token_state_) platform::crypto::secure_wipe(token_state_->access_token);
}

IngestError OAuthManagerInner::auth_error(std::string message) const {
  return IngestError::AuthTokenError{client_identifier_.to_string(), std::move(message)};
}

util::Result<std::string> OAuthManagerInner::get_cached_token() {
  auto now = util::get_current_time_since_epoch(clock_);
  if (!now.ok()) return std::move(now).error();
  const unsigned __int128 now_millis = nanos_to_millis(now.value());
  std::string token;
  unsigned __int128 expires_at = 0;
  {
    std::lock_guard lock(token_state_mutex_);
    if (!token_state_) return auth_error("OAuth access token has not been fetched yet");
    token = token_state_->access_token;
    expires_at = token_state_->expires_at_millis;
  }
  if (now_millis >= expires_at) {
    ORRERY_LOG_DEBUG(
        "OAuthManager.get_cached_token: returning access token past its expiry, "
        "client_identifier={}, expires_at_millis={}, now_millis={}",
        client_identifier_, u128_text(expires_at), u128_text(now_millis));
  }
  return token;
}

platform::Task<util::Result<OAuthTokenResponse>> OAuthManagerInner::fetch_oauth_token() {
  std::string refresh_token;
  const WipeOnExit wipe_refresh_token{refresh_token};
  {
    std::lock_guard lock(refresh_token_mutex_);
    refresh_token = refresh_token_;
  }
  const bool refresh_grant = !refresh_token.empty();
  const std::string_view grant = refresh_grant ? kRefreshTokenGrant : kClientCredentialsGrant;
  uint16_t attempt = 0;
  const platform::TimePoint start = clock_.now();

  while (true) {
    platform::http::FormPairs form;
    auto builder = http_client_->request(HttpMethod::Post, token_url_);
    if (refresh_grant) {
      form = {{"grant_type", std::string(grant)}, {"refresh_token", refresh_token}};
      builder.basic_auth(client_id_, client_secret_);
    } else {
      form = {{"grant_type", std::string(grant)},
              {"client_id", client_id_},
              {"client_secret", client_secret_}};
    }
    if (scope_) form.emplace_back("scope", *scope_);
    builder.form(form).timeout(request_timeout_.to_chrono());
    for (auto& [name, value] : form) platform::crypto::secure_wipe(value);
    auto request = builder.build();
    if (!request.ok()) {
      // A URL (or anything else) that does not build never will.
      co_return auth_error(
          fmt::format("Failed to request OAuth token from {} grant_type={} retry_count={}: {}",
                      shown_token_url_, grant, attempt, request.error()->display()));
    }

    std::optional<IngestError> failure;
    auto sent = co_await http_client_->send(std::move(request).value());
    if (!sent.ok()) {
      failure = auth_error(
          fmt::format("Failed to request OAuth token from {} grant_type={} retry_count={}: {}",
                      shown_token_url_, grant, attempt, sent.error()->display()));
    } else {
      platform::http::HttpResponse response = std::move(sent).value();
      const uint16_t status = response.status();
      if (status >= 200 && status <= 299) {
        auto body = response.text();
        if (!body.ok()) {
          co_return auth_error(
              fmt::format("Failed to parse OAuth token response for grant_type={}: {}", grant,
                          body.error()->display()));
        }
        auto parsed = platform::json::parse<OAuthTokenResponse>(body.value());
        platform::crypto::secure_wipe(body.value());
        if (!parsed.ok()) {
          co_return auth_error(
              fmt::format("Failed to parse OAuth token response for grant_type={}: {}", grant,
                          parsed.error().text()));
        }
        co_return std::move(parsed).value();
      }
      auto body = response.text();
      const std::string body_text =
          body.ok() ? shown_failure_body(body.value(), client_id_, client_secret_, refresh_token,
                                         refresh_grant)
                    : "Failed to read response body: " + body.error()->display();
      failure = auth_error(fmt::format(
          "OAuth token request failed with status={} url={} grant_type={} retry_count={} "
          "response={}",
          status, shown_token_url_, grant, attempt, body_text));
      if (!retryable_status(status)) co_return std::move(*failure);
    }

    const platform::Duration elapsed = clock_.now() - start;
    const std::optional<util::Duration> wait =
        retry_policy_.get_backoff_duration(*failure, attempt, util::Duration::from_chrono(elapsed));
    if (!wait) co_return std::move(*failure);
    ORRERY_LOG_WARN("{}. Retrying after {}.", failure->display(), wait->debug());
    co_await clock_.sleep(wait->to_chrono());
    if (attempt < std::numeric_limits<uint16_t>::max()) ++attempt;
  }
}

platform::Task<util::Result<RefreshedToken>> OAuthManagerInner::try_refresh_token() {
  auto fetched = co_await fetch_oauth_token();
  if (!fetched.ok()) co_return std::move(fetched).error();
  OAuthTokenResponse& answer = fetched.value();

  auto now = util::get_current_time_since_epoch(clock_);
  if (!now.ok()) co_return std::move(now).error();
  const util::Duration lifetime =
      answer.expires_in ? util::Duration::from_secs(*answer.expires_in) : default_expires_in_;
  const unsigned __int128 lifetime_millis =
      static_cast<unsigned __int128>(lifetime.as_secs()) * 1000 + lifetime.subsec_millis();
  const unsigned __int128 expires_at = nanos_to_millis(now.value()) + lifetime_millis;

  if (answer.refresh_token) {
    {
      std::lock_guard lock(refresh_token_mutex_);
      platform::crypto::secure_wipe(refresh_token_);
      refresh_token_ = std::move(*answer.refresh_token);
    }
    platform::crypto::secure_wipe(*answer.refresh_token);
    ORRERY_LOG_INFO("OAuth refresh token rotated for client_identifier={}", client_identifier_);
  }
  {
    std::lock_guard lock(token_state_mutex_);
    if (token_state_) platform::crypto::secure_wipe(token_state_->access_token);
    token_state_ = OAuthTokenState{answer.access_token, expires_at};
  }
  ORRERY_LOG_INFO("OAuthManager: token refreshed for client_identifier={}", client_identifier_);
  co_return RefreshedToken{std::move(answer.access_token), lifetime};
}

// ---- OAuthManager ------------------------------------------------------------

platform::Task<util::Result<std::shared_ptr<OAuthManager>>> OAuthManager::new_from_config(
    util::Config config, util::ClientIdentifier client_identifier,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) co_return std::move(runtime).error();
  co_return co_await new_from_config(std::move(config), std::move(client_identifier),
                                     std::move(http_client), std::move(client_error_sender),
                                     std::move(retry_policy), runtime.value().clock());
}

platform::Task<util::Result<std::shared_ptr<OAuthManager>>> OAuthManager::new_from_config(
    util::Config config, util::ClientIdentifier client_identifier,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
    platform::Clock& clock) {
  std::string token_url =
      OAuthManagerInner::resolve_token_url(config.url, config.oauth_token_endpoint);
  ORRERY_LOG_INFO("OAuth token URL resolved to: {}", platform::http::loggable_url(token_url));
  auto worker = std::make_unique<TokenRefreshWorker>("OAuthManager", client_identifier,
                                                     std::move(client_error_sender), clock);
  std::optional<std::string> scope = OAuthManagerInner::resolve_oauth_scope(
      config.oauth_include_scope, config.oauth_scope, config.role);
  if (scope) {
    ORRERY_LOG_INFO("OAuth IdP token requests will use scope={}", *scope);
  } else {
    ORRERY_LOG_INFO("OAuth IdP token requests will not include a scope");
  }
  auto inner = std::make_shared<OAuthManagerInner>(config, client_identifier,
                                                   std::move(http_client), std::move(retry_policy),
                                                   std::move(token_url), std::move(scope), clock);
  platform::crypto::secure_wipe(config.oauth_client_secret);
  platform::crypto::secure_wipe(config.oauth_refresh_token);

  if (auto started = co_await worker->start_after_first_refresh(
          inner, config.auth_refresh_buffer_duration_seconds);
      !started.ok()) {
    co_return std::move(started).error();
  }
  ORRERY_LOG_INFO("OAuthManager successfully created for client_identifier={}", client_identifier);
  co_return std::make_shared<OAuthManager>(std::move(inner), std::move(worker));
}

util::AuthType OAuthManager::get_auth_type() const { return util::AuthType::OAuth; }

}  // namespace orrery::prod::security
