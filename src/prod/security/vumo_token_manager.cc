/*
 * Implements the Vumo token source. `new_from_config` resolves both file paths, reads the required
 * token and the optional service token, builds the manager and starts its worker with the manager
 * itself as the refreshed source. Request tasks read the held values under the shared side of
 * `tokens_mutex_`. The worker's refreshes re-read both files with no lock held, then swap the new
 * values in under the exclusive side. Each token copy left behind is passed to `secure_wipe`.
 */
#include "prod/security/vumo_token_manager.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/crypto/crypto_module.h"
#include "platform/json/json_reader.h"
#include "platform/logging/log.h"
#include "prod/security/secret_file.h"
#include "util/runtime.h"
#include "util/unicode_text.h"

namespace orrery::prod::security {

namespace {

constexpr const char* kLogTarget = "core::prod::security::vumo_token";

using util::IngestError;

// The variable's value when it is set to UTF-8 text (even empty), else the
// configured path.
std::string path_from(std::string_view env_name, const std::string& configured) {
  // `getenv` needs a NUL-terminated name, and a `string_view` need not end in one, so the name is
  // copied into a `std::string` first.
  const char* value = std::getenv(std::string(env_name).c_str());
  // A variable that is set but not valid UTF-8 counts as unset, so the configured path is used.
  if (value != nullptr && platform::json::valid_utf8(value)) return value;
  return configured;
}

// Reads and trims a file, wiping every copy but the trimmed text.
std::optional<std::string> read_trimmed(const std::string& path, std::string& trimmed) {
  std::string content;
  auto failure = read_utf8_file(path, content);
  // `trimmed` is written only on success; on failure the caller's string is left as it was.
  if (!failure) trimmed = std::string(util::trim_white_space(content));
  // The untrimmed text is wiped whether or not the read succeeded, so the only copy left is
  // `trimmed`.
  platform::crypto::secure_wipe(content);
  return failure;
}

}  // namespace

VumoTokenManager::VumoTokenManager(util::ClientIdentifier client_identifier, std::string token_path,
                                   std::string service_token_path,
                                   std::unique_ptr<TokenRefreshWorker> worker, std::string token,
                                   std::optional<std::string> service_token)
    : client_identifier_(std::move(client_identifier)),
      token_path_(std::move(token_path)),
      service_token_path_(std::move(service_token_path)),
      worker_(std::move(worker)),
      tokens_{std::move(token), std::move(service_token)} {}

VumoTokenManager::~VumoTokenManager() {
  // The refresh task goes before anything it reads.
  worker_.reset();
  // Both held values are wiped after the worker is gone; a service token is wiped only when one is
  // held.
  platform::crypto::secure_wipe(tokens_.token);
  if (tokens_.service_token) platform::crypto::secure_wipe(*tokens_.service_token);
}

util::Result<std::shared_ptr<VumoTokenManager>> VumoTokenManager::new_from_config(
    util::ClientIdentifier client_identifier, const util::Config& config,
    util::ClientErrorSender client_error_sender) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  return new_from_config(std::move(client_identifier), config, std::move(client_error_sender),
                         runtime.value().clock());
}

util::Result<std::shared_ptr<VumoTokenManager>> VumoTokenManager::new_from_config(
    util::ClientIdentifier client_identifier, const util::Config& config,
    util::ClientErrorSender client_error_sender, platform::Clock& clock) {
  std::string token_path = path_from(kVumoTokenPathEnv, config.vumo_token_path);
  std::string service_token_path =
      path_from(kVumoServiceTokenPathEnv, config.vumo_service_token_path);
  ORRERY_LOG_INFO("Creating VumoTokenManager reading from: {}, service_token_path: {}", token_path,
                  service_token_path);
  // A missing or empty token file fails creation before any worker exists, so nothing is left
  // running.
  auto token = read_token_from_file(token_path, client_identifier);
  if (!token.ok()) return std::move(token).error();
  std::optional<std::string> service_token = read_service_token_if_present(service_token_path);

  auto worker = std::make_unique<TokenRefreshWorker>("VumoTokenManager", client_identifier,
                                                     std::move(client_error_sender), clock);
  // `start` takes its own copy of the first token, because the value itself is moved into the
  // manager on the next statement.
  std::string initial = token.value();
  auto manager = std::make_shared<VumoTokenManager>(
      client_identifier, std::move(token_path), std::move(service_token_path), std::move(worker),
      std::move(token).value(), std::move(service_token));
  // The manager is passed as the worker's source. If `start` fails, the error is returned and the
  // only owning pointer is dropped, so the manager is destroyed there.
  auto started = manager->worker_->start(std::move(initial), kVumoTokenLifetime, manager,
                                         config.auth_refresh_buffer_duration_seconds);
  if (!started.ok()) return std::move(started).error();
  ORRERY_LOG_INFO("VumoTokenManager successfully created for client_identifier={}",
                  client_identifier);
  return manager;
}

util::Result<std::string> VumoTokenManager::read_token_from_file(
    const std::string& path, const util::ClientIdentifier& client_identifier) {
  std::string token;
  if (auto failure = read_trimmed(path, token)) {
    return IngestError::AuthTokenError{
        client_identifier.to_string(),
        fmt::format("Failed to read VUMO token from {}: {}", path, *failure)};
  }
  // Trimming can leave nothing: a file holding just "  \n" becomes "" and fails here rather than
  // being sent as an empty bearer token.
  if (token.empty()) {
    return IngestError::AuthTokenError{client_identifier.to_string(),
                                       fmt::format("VUMO token file at {} is empty", path)};
  }
  ORRERY_LOG_INFO("Read VUMO workload-identity token (length: {}) for client={}", token.size(),
                  client_identifier);
  return token;
}

std::optional<std::string> VumoTokenManager::read_service_token_if_present(
    const std::string& path) {
  std::string token;
  if (auto failure = read_trimmed(path, token)) {
    ORRERY_LOG_WARN(
        "VUMO service token not available at {}: {}. X-Corvane-Vumo-Token will not be sent. "
        "Ensure enableCustomCredentials: true is set in the VUMO job spec if this is unexpected.",
        path, *failure);
    return std::nullopt;
  }
  // An empty service file gives no service token and, unlike an unreadable one, logs nothing.
  if (token.empty()) return std::nullopt;
  ORRERY_LOG_INFO("VUMO service identifier token loaded from {}", path);
  return token;
}

util::Result<std::string> VumoTokenManager::get_cached_token() {
  // The token is copied out while the shared lock is held, so a concurrent swap in
  // `try_refresh_token` can't tear it.
  std::shared_lock lock(tokens_mutex_);
  return tokens_.token;
}

util::AuthType VumoTokenManager::get_auth_type() const { return util::AuthType::VUMO; }

platform::http::HttpRequestBuilder VumoTokenManager::add_custom_headers(
    platform::http::HttpRequestBuilder request) {
  std::shared_lock lock(tokens_mutex_);
  if (tokens_.service_token) request.header(kVumoServiceTokenHeader, *tokens_.service_token);
  return request;
}

platform::Task<util::Result<std::string>> VumoTokenManager::refresh_token(
    AuthRefreshTriggerPayload payload) {
  // The manager is its own source, so `kick_and_poll` polls this manager's `get_cached_token`
  // until it differs from the refused token.
  co_return co_await worker_->kick_and_poll(*this, std::move(payload));
}

util::Status VumoTokenManager::shutdown() { return worker_->shutdown(); }

platform::Task<util::Status> VumoTokenManager::shutdown_and_wait() {
  return worker_->shutdown_and_wait();
}

// Both files are read before the lock is taken, so request tasks are never blocked on file I/O.
platform::Task<util::Result<RefreshedToken>> VumoTokenManager::try_refresh_token() {
  auto token = read_token_from_file(token_path_, client_identifier_);
  if (!token.ok()) co_return std::move(token).error();
  std::optional<std::string> service_token = read_service_token_if_present(service_token_path_);
  // The new token is copied before the swap, because after the swap `token.value()` holds the old
  // token, which is then wiped.
  std::string refreshed = token.value();
  {
    std::unique_lock lock(tokens_mutex_);
    std::swap(tokens_.token, token.value());
    // A refresh that finds no service token swaps in an empty optional, so a service token present
    // before becomes absent.
    std::swap(tokens_.service_token, service_token);
  }
  // The values swapped out.
  platform::crypto::secure_wipe(token.value());
  if (service_token) platform::crypto::secure_wipe(*service_token);
  ORRERY_LOG_INFO("VumoTokenManager: tokens re-read for client_identifier={}", client_identifier_);
  co_return RefreshedToken{std::move(refreshed), kVumoTokenLifetime};
}

}  // namespace orrery::prod::security
