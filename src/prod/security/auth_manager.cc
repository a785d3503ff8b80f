/*
 * Builds the token source named by `config.authorization_type`. The overload without a clock gets
 * the process-wide runtime handle, returns that handle's error when there is none, and otherwise
 * forwards everything to the overload that takes a clock, passing the runtime's clock. That
 * overload switches on the type and calls one manager's constructor. The `as_auth_manager` helper
 * turns that constructor's result, which holds a pointer to the concrete manager, into a result
 * holding an `AuthManager` pointer.
 */
#include "prod/security/auth_manager.h"

#include <utility>

#include "platform/http/http_client.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/security/jwt_manager.h"
#include "prod/security/oauth_manager.h"
#include "prod/security/pat_manager.h"
#include "prod/security/vumo_token_manager.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/runtime.h"

namespace orrery::prod::security {

namespace {

// Upcasts a successful result to the `AuthManager` base pointer. An error is moved through
// untouched, so callers see the constructor's own error.
template <class Manager>
util::Result<std::shared_ptr<AuthManager>> as_auth_manager(
    util::Result<std::shared_ptr<Manager>> created) {
  if (!created.ok()) return std::move(created).error();
  return std::shared_ptr<AuthManager>(std::move(created).value());
}

}  // namespace

platform::Task<util::Result<std::shared_ptr<AuthManager>>> create_auth_manager(
    util::Config config, util::ClientIdentifier client_identifier,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy) {
  // This runs before any constructor, so a missing runtime fails the call without building a
  // manager.
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) co_return std::move(runtime).error();
  co_return co_await create_auth_manager(std::move(config), std::move(client_identifier),
                                         std::move(http_client), std::move(client_error_sender),
                                         std::move(retry_policy), runtime.value().clock());
}

platform::Task<util::Result<std::shared_ptr<AuthManager>>> create_auth_manager(
    util::Config config, util::ClientIdentifier client_identifier,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
    platform::Clock& clock) {
  // Each case moves only the arguments its kind takes. Anything a case does not use is destroyed
  // with the coroutine frame.
  switch (config.authorization_type) {
    case util::AuthType::JWT:
      co_return as_auth_manager(JWTManager::new_from_config(std::move(client_identifier), config));
    case util::AuthType::OAuth: {
      // OAuth is the only kind whose constructor is awaited. It receives the HTTP client, the
      // error sender, the retry policy and the clock.
      auto created = co_await OAuthManager::new_from_config(
          std::move(config), std::move(client_identifier), std::move(http_client),
          std::move(client_error_sender), std::move(retry_policy), clock);
      co_return as_auth_manager(std::move(created));
    }
    case util::AuthType::PAT:
      co_return as_auth_manager(PATManager::new_from_config(std::move(client_identifier), config));
    case util::AuthType::VUMO:
      co_return as_auth_manager(VumoTokenManager::new_from_config(
          std::move(client_identifier), config, std::move(client_error_sender), clock));
  }
  // Every listed case returns, so control reaches this line only when `authorization_type` holds a
  // value outside the four handled enumerators.
  co_return util::IngestError::fatal("unknown authorization_type");
}

}  // namespace orrery::prod::security
