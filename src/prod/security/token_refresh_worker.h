#pragma once

// Keeps one refreshable token source current for the life of a client: a
// background task asks the source for a new token a margin before the current
// one expires, and earlier when a caller reports (through `kick_and_poll`)
// that the current token was refused. A failed refresh ends the task and is
// put on the client's error queue.
//
// The task holds its source weakly: once the owner releases the source, the
// task ends at its next refresh without reporting anything. Its waiting is
// the shared refresh loop (util/refresh_loop.h).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "prod/security/auth_manager.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/duration.h"
#include "util/ingest_result.h"

namespace orrery::prod::security {

// A new token and how long it remains valid.
struct RefreshedToken {
  std::string token;
  util::Duration expires_in;
};

// A token source that a worker can refresh. Thread contract: both operations
// may be called from any task at once; the worker runs `try_refresh_token`
// from its one task only, so refreshes of one source never overlap.
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  // The token held now; never fetches.
  virtual util::Result<std::string> get_cached_token() = 0;
  // Obtains a new token and stores it, so that `get_cached_token` returns it
  // from then on.
  virtual platform::Task<util::Result<RefreshedToken>> try_refresh_token() = 0;
};

// The token the kicker holds before anybody asked for a refresh; no source
// yields it.
inline constexpr std::string_view kInitialKickToken = "initial_token";

class TokenRefreshWorker {
 public:
  // Shortest time between two refreshes of the task.
  static constexpr util::Duration kMinRefreshInterval = util::Duration::from_secs(3);
  // Longest single wait of the task.
  static constexpr util::Duration kMaxWaitSlice = util::Duration::from_secs(300);
  // How often `kick_and_poll` looks at the source, and for how long.
  static constexpr util::Duration kPollInterval = util::Duration::from_millis(100);
  static constexpr util::Duration kPollLimit = util::Duration::from_secs(600);

  // `name` is the owner's name and starts every log line ("ScopedTokenManager").
  // Waits run on `clock` (the runtime's clock in production), which must
  // outlive the worker's task and every `kick_and_poll`. Starts nothing.
  TokenRefreshWorker(std::string_view name, util::ClientIdentifier client_identifier,
                     util::ClientErrorSender client_error_tx, platform::Clock& clock);
  // Aborts the task if one was started.
  ~TokenRefreshWorker();
  TokenRefreshWorker(const TokenRefreshWorker&) = delete;
  TokenRefreshWorker& operator=(const TokenRefreshWorker&) = delete;

  // Spawns the refresh task on the process-wide runtime, starting from
  // `initial_token`, valid for `expires_in`; it refreshes `refresh_buffer`
  // before expiry. Called once, right after the source obtained its first
  // token. Fails with the runtime's error when there is none, and with
  // `Fatal` "{name}.start called multiple times, client={client}" on a second
  // call (the first task keeps running).
  util::Status start(std::string initial_token, util::Duration expires_in,
                     std::shared_ptr<TokenRefresher> source, util::Duration refresh_buffer);
  // Runs `source`'s first refresh in the caller's task, then `start`s from
  // the token it yields; fails with the refresh's error or `start`'s.
  platform::Task<util::Status> start_after_first_refresh(std::shared_ptr<TokenRefresher> source,
                                                         util::Duration refresh_buffer);

  // Asks the task to refresh because `payload.token` was refused, then polls
  // `source` every 100 ms until it holds another token, which it yields.
  // Fails with the source's error, or with `Fatal` after 600 s. Runs in the
  // caller's task; the worker and `source` must outlive it. Several calls may
  // run at once: requests for one refused token end in one refresh.
  platform::Task<util::Result<std::string>> kick_and_poll(TokenRefresher& source,
                                                          AuthRefreshTriggerPayload payload);

  // Stops the task. Fails only when it was never started. Any thread.
  util::Status shutdown();
  // `shutdown`, then returns its result once the task has ended (see
  // platform::wait_for_end). The worker must outlive the call.
  platform::Task<util::Status> shutdown_and_wait();

 private:
  const std::string name_;
  const util::ClientIdentifier client_identifier_;
  platform::WatchSender<AuthRefreshTriggerPayload> auth_refresh_kicker_;
  // Copied into the task; keeping it here means sending never fails.
  platform::WatchReceiver<AuthRefreshTriggerPayload> auth_refresh_kicker_receiver_;
  const util::ClientErrorSender client_error_tx_;
  platform::Clock& clock_;

  std::mutex handle_mutex_;
  // Set once by `start`; guarded by handle_mutex_. Aborts the task when the
  // worker is destroyed.
  std::optional<platform::AbortOnDrop<void>> handle_;
};

// A token source whose `source` a worker keeps current: the cached token is
// the source's, a refused token wakes the worker and polls the source, and
// `shutdown` stops the worker. The worker goes before the source when the
// manager is destroyed. Thread contract: that of `AuthManager`.
class WorkerRefreshedManager : public AuthManager {
 public:
  util::Result<std::string> get_cached_token() override;
  // Wakes the worker and waits until the source's token differs from the
  // refused one (at most 600 s).
  platform::Task<util::Result<std::string>> refresh_token(
      AuthRefreshTriggerPayload payload) override;
  util::Status shutdown() override;
  platform::Task<util::Status> shutdown_and_wait() override;

 protected:
  WorkerRefreshedManager(std::shared_ptr<TokenRefresher> source,
                         std::unique_ptr<TokenRefreshWorker> worker);
  ~WorkerRefreshedManager() override;

 private:
  const std::shared_ptr<TokenRefresher> source_;
  std::unique_ptr<TokenRefreshWorker> worker_;
};

}  // namespace orrery::prod::security
