#pragma once

// The token source of a client that runs as a job of the Vumo container
// service. The service places a workload-identity token in a file inside
// the container, and optionally a service token in a second file; the
// manager reads both, sends the token as the bearer token and the service
// token in the header "x-corvane-vumo-token", and re-reads both files
// through its token refresh worker (every token is taken to live 600 s, and
// at once when the service refuses the token).
//
// File paths come from CORVANE_VUMO_TOKEN_PATH and
// CORVANE_VUMO_SERVICE_TOKEN_PATH when set (even empty), else from the
// configuration. Logs name token lengths, never tokens.
//
// Thread contract: `get_cached_token` and `add_custom_headers` run in any
// request task at once under the read side of `tokens_mutex_`;
// `try_refresh_token` runs only in the worker's task (and never during
// construction) and takes the write side just to swap in what it read, after
// both files were read. The lock is never held across a wait. The worker's
// task holds the manager weakly, so it ends once the owner releases it.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "prod/security/auth_manager.h"
#include "prod/security/token_refresh_worker.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/duration.h"
#include "util/ingest_result.h"

namespace orrery::prod::security {

inline constexpr std::string_view kVumoTokenPathEnv = "CORVANE_VUMO_TOKEN_PATH";
inline constexpr std::string_view kVumoServiceTokenPathEnv = "CORVANE_VUMO_SERVICE_TOKEN_PATH";
inline constexpr std::string_view kVumoServiceTokenHeader = "x-corvane-vumo-token";
// The lifetime given to every token read; the files carry no expiry.
inline constexpr util::Duration kVumoTokenLifetime = util::Duration::from_secs(600);

class VumoTokenManager final : public AuthManager, public TokenRefresher {
 public:
  // Reads both files on the calling thread, then starts the refresh task on
  // the process-wide runtime. Fails with the token file's error or the
  // worker's start error; nothing keeps running then.
  static util::Result<std::shared_ptr<VumoTokenManager>> new_from_config(
      util::ClientIdentifier client_identifier, const util::Config& config,
      util::ClientErrorSender client_error_sender);
  // The same with the refresh task waiting on `clock`, which must outlive
  // the manager.
  static util::Result<std::shared_ptr<VumoTokenManager>> new_from_config(
      util::ClientIdentifier client_identifier, const util::Config& config,
      util::ClientErrorSender client_error_sender, platform::Clock& clock);

  // The token in the file at `path`, trimmed of Unicode white space.
  // `AuthTokenError` "Failed to read VUMO token from {path}: {read error}"
  // for an unreadable or non-UTF-8 file, "VUMO token file at {path} is
  // empty" when nothing but white space is left.
  static util::Result<std::string> read_token_from_file(
      const std::string& path, const util::ClientIdentifier& client_identifier);
  // The trimmed service token, or none: an unreadable file logs one warn
  // line, an empty one nothing. Never fails.
  static std::optional<std::string> read_service_token_if_present(const std::string& path);

  // The token last read.
  util::Result<std::string> get_cached_token() override;
  util::AuthType get_auth_type() const override;
  // Adds "x-corvane-vumo-token" when a service token is held.
  platform::http::HttpRequestBuilder add_custom_headers(
      platform::http::HttpRequestBuilder request) override;
  // Wakes the worker and waits until the token differs from the refused one
  // (at most 600 s).
  platform::Task<util::Result<std::string>> refresh_token(
      AuthRefreshTriggerPayload payload) override;
  util::Status shutdown() override;
  platform::Task<util::Status> shutdown_and_wait() override;

  // Re-reads both files; on success swaps both values in (a service token
  // that can no longer be read becomes absent) and yields the token with a
  // lifetime of 600 s. A token file error is yielded and the held values
  // stay.
  platform::Task<util::Result<RefreshedToken>> try_refresh_token() override;

  const std::string& token_path() const { return token_path_; }
  const std::string& service_token_path() const { return service_token_path_; }

  VumoTokenManager(util::ClientIdentifier client_identifier, std::string token_path,
                   std::string service_token_path, std::unique_ptr<TokenRefreshWorker> worker,
                   std::string token, std::optional<std::string> service_token);
  ~VumoTokenManager() override;
  VumoTokenManager(const VumoTokenManager&) = delete;
  VumoTokenManager& operator=(const VumoTokenManager&) = delete;

 private:
  struct Tokens {
    std::string token;
    std::optional<std::string> service_token;
  };

  const util::ClientIdentifier client_identifier_;
  const std::string token_path_;
  const std::string service_token_path_;
  std::unique_ptr<TokenRefreshWorker> worker_;

  mutable std::shared_mutex tokens_mutex_;
  Tokens tokens_;  // guarded by tokens_mutex_
};

}  // namespace orrery::prod::security
