/*
 * Runs one background refresh task per worker and joins it to a token source.
 * `start_after_first_refresh` fetches a first token in the caller's task, then `start` spawns the
 * task with a context holding a weak pointer to the source, the token and its lifetime. The task's
 * loop sleeps until the lifetime minus the buffer, never below the minimum interval, or until a
 * kick naming the held token arrives, then asks the source again. `WorkerRefreshedManager` reads
 * tokens from the source and turns a refused token into a kick plus polling; `shutdown` before
 * `start` is an error.
 */
#include "prod/security/token_refresh_worker.h"

#include <algorithm>
#include <utility>

#include "platform/logging/log.h"
#include "util/refresh_loop.h"
#include "util/runtime.h"

namespace orrery::prod::security {

namespace {

constexpr const char* kLogTarget = "core::prod::security::token_refresh_worker";

using platform::Clock;
using platform::TimePoint;
using util::IngestError;

platform::Duration to_platform(util::Duration d) { return platform::to_duration(d.to_chrono()); }

// Everything the refresh task uses apart from the kicker, which its loop
// owns; all of it owned by the task: it never borrows from the worker, whose
// abort may take effect after the worker is gone.
struct RefreshTaskContext {
  std::string name;
  util::ClientIdentifier client;
  // Weak, so the task never keeps the source alive; once the manager lets it go, the next refresh
  // ends the task.
  std::weak_ptr<TokenRefresher> source;
  util::ClientErrorSender client_error_tx;
  Clock& clock;
  // The token the task last obtained; a kick counts only when it names this token.
  std::string token;
  util::Duration expires_in;
  util::Duration refresh_buffer;
};

// For example, a lifetime of 3,600s with a 300s buffer gives 3,300s; a lifetime of 200s saturates
// to 0 and is raised to `kMinRefreshInterval`.
util::Duration refresh_interval(const RefreshTaskContext& ctx) {
  return std::max(ctx.expires_in.saturating_sub(ctx.refresh_buffer),
                  TokenRefreshWorker::kMinRefreshInterval);
}

// One refresh. None when the source was released.
platform::Task<util::Result<std::optional<util::NextRefresh>>> refresh_token(
    RefreshTaskContext& ctx) {
  std::shared_ptr<TokenRefresher> source = ctx.source.lock();
  if (!source) {
    ORRERY_LOG_DEBUG("{}: token source released, refresh task ends for {}", ctx.name, ctx.client);
    co_return std::nullopt;
  }
  util::Result<RefreshedToken> refreshed = co_await source->try_refresh_token();
  // The strong reference is dropped right after the refresh, so the task holds none while it waits
  // for the next one.
  source.reset();
  if (!refreshed.ok()) co_return std::move(refreshed).error();
  RefreshedToken& fresh = refreshed.value();
  ORRERY_LOG_INFO("{}: token refreshed. Expires in {}s for {}.", ctx.name,
                  fresh.expires_in.as_secs(), ctx.client);
  // A refresh that brought back the same token leaves the request that asked
  // for it matching; requests are not taken before this moment, so such a
  // source is asked at most once per minimum interval.
  const TimePoint kicks_count_from =
      fresh.token == ctx.token
          ? platform::deadline_after(ctx.clock.now(),
                                     to_platform(TokenRefreshWorker::kMinRefreshInterval))
          : TimePoint::min();
  // Stored only after the comparison above: an unchanged token makes kicks count from now plus the
  // minimum interval, a new one from `TimePoint::min()`, at once; later kicks must name the new
  // token.
  ctx.token = std::move(fresh.token);
  ctx.expires_in = fresh.expires_in;
  co_return util::NextRefresh{.interval = refresh_interval(ctx),
                              .ignore_kicks_until = kicks_count_from};
}

// The refresh loop; ends quietly when the source was released. A request
// for a refresh is one for the token the task holds; the value the kicker
// holds when a wait begins counts too.
platform::Task<void> run_refresh_task(RefreshTaskContext ctx,
                                      platform::WatchReceiver<AuthRefreshTriggerPayload> kicker) {
  // The lambdas capture `ctx` by reference, which holds because it lives in this coroutine's frame
  // and outlasts the awaited loop; `wants_kick` drops kicks about a token already replaced.
  util::RefreshLoop<AuthRefreshTriggerPayload> loop{
      .name = ctx.name,
      .clock = ctx.clock,
      .kicks = std::move(kicker),
      .max_slice = to_platform(TokenRefreshWorker::kMaxWaitSlice),
      .kick_spacing = std::nullopt,
      .kick_made_at = {},
      .wants_kick =
          [&ctx](const AuthRefreshTriggerPayload& kick) { return kick.token == ctx.token; },
      .log_slice_waited =
          [&ctx](util::Duration slice, util::Duration interval) {
            ORRERY_LOG_DEBUG("{}: waited_duration={}, next_refresh_interval={} for {}", ctx.name,
                             slice.debug(), interval.debug(), ctx.client);
          },
      .log_kick =
          [&ctx](const AuthRefreshTriggerPayload& kick) {
            ORRERY_LOG_INFO("{}: received a kick to refresh token for {} from {} with reason {}",
                            ctx.name, ctx.client, kick.source, kick.reason);
          },
      .kicker_closed = [&ctx]() -> IngestError {
        ORRERY_LOG_WARN("{}: auth_refresh_kicker_receiver channel closed for {}", ctx.name,
                        ctx.client);
        return IngestError(IngestError::InputChannelClosed{ctx.name, "auth_refresh_kicker"});
      },
      .refresh = [&ctx] { return refresh_token(ctx); },
      .report_failure =
          [&ctx](const IngestError& error, util::RefreshLoopStep step) {
            // Only a failed refresh is logged here; failures of every step go to the client error
            // sender.
            if (step == util::RefreshLoopStep::Refresh) {
              ORRERY_LOG_ERROR("{}: failed to refresh token for {}: {}", ctx.name, ctx.client,
                               error.debug());
            }
            // A refused send is only logged; the original error is left as it is.
            if (auto refused = ctx.client_error_tx.send(error)) {
              ORRERY_LOG_WARN(
                  "{}.start: client_error_tx send failed, try_send_error={}, task error={}",
                  ctx.name, refused->debug(), error.debug());
            }
          },
  };
  const util::Duration first_interval = refresh_interval(ctx);
  // The loop reports the failure that ends it itself.
  (void)co_await util::run_refresh_loop(std::move(loop), first_interval);
}

}  // namespace

// The channel is seeded with a payload whose token is `kInitialKickToken`; since the loop also
// weighs the value held when a wait begins, that seed triggers a refresh only when the task's
// token equals it. The worker's own receiver keeps the channel open for `send`.
TokenRefreshWorker::TokenRefreshWorker(std::string_view name,
                                       util::ClientIdentifier client_identifier,
                                       util::ClientErrorSender client_error_tx,
                                       platform::Clock& clock)
    : name_(name),
      client_identifier_(std::move(client_identifier)),
      auth_refresh_kicker_(platform::watch_channel(AuthRefreshTriggerPayload{
                                                       .source = "TokenRefreshWorker",
                                                       .reason = "initial token fetch",
                                                       .token = std::string(kInitialKickToken),
                                                   })
                               .first),
      auth_refresh_kicker_receiver_(auth_refresh_kicker_.subscribe()),
      client_error_tx_(std::move(client_error_tx)),
      clock_(clock) {}

TokenRefreshWorker::~TokenRefreshWorker() {
  // The task goes first; the kicker closes when the fields are released.
  handle_.reset();
}

// Under `handle_mutex_`, two calls cannot both spawn; a second call fails fatally and leaves the
// running task alone. The context copies the name, identifier and sender so the task borrows
// nothing from the worker.
util::Status TokenRefreshWorker::start(std::string initial_token, util::Duration expires_in,
                                       std::shared_ptr<TokenRefresher> source,
                                       util::Duration refresh_buffer) {
  std::lock_guard lock(handle_mutex_);
  if (handle_) {
    return IngestError::fatal(
        fmt::format("{}.start called multiple times, client={}", name_, client_identifier_));
  }
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  RefreshTaskContext ctx{
      .name = name_,
      .client = client_identifier_,
      .source = source,
      .client_error_tx = client_error_tx_,
      .clock = clock_,
      .token = std::move(initial_token),
      .expires_in = expires_in,
      .refresh_buffer = refresh_buffer,
  };
  handle_.emplace(
      runtime.value().spawn(run_refresh_task(std::move(ctx), auth_refresh_kicker_receiver_)));
  return util::ok_status();
}

platform::Task<util::Result<std::string>> TokenRefreshWorker::kick_and_poll(
    TokenRefresher& source, AuthRefreshTriggerPayload payload) {
  // The refused token is kept before the payload is moved into the channel.
  const std::string refused = payload.token;
  // Cannot fail: the worker keeps a receiver of its own.
  auth_refresh_kicker_.send(std::move(payload));
  Clock& clock = clock_;
  const TimePoint start = clock.now();
  const platform::Duration limit = to_platform(kPollLimit);
  while (true) {
    // The limit is checked before each read, so a source that never changes its token ends the
    // wait with a fatal error after about `kPollLimit`.
    if (clock.now() - start >= limit) {
      co_return IngestError::fatal(fmt::format("{}: failed to get new token within {} for {}",
                                               name_, kPollLimit.debug(), client_identifier_));
    }
    util::Result<std::string> current = source.get_cached_token();
    if (!current.ok()) co_return std::move(current).error();
    // Any token other than the refused one ends the poll; if refreshes keep returning the refused
    // token, only the limit ends it.
    if (current.value() != refused) co_return std::move(current).value();
    co_await clock.sleep(kPollInterval.to_chrono());
  }
}

util::Status TokenRefreshWorker::shutdown() {
  std::lock_guard lock(handle_mutex_);
  // Before `start`, or after a failed first refresh, there is no task, and this is an error.
  if (!handle_) {
    std::string message =
        fmt::format("{}.shutdown: refresh task has not started, handle is none. client={}", name_,
                    client_identifier_);
    ORRERY_LOG_INFO("{}", message);
    return IngestError::fatal(std::move(message));
  }
  if (handle_->is_finished()) {
    ORRERY_LOG_INFO("{}.shutdown: refresh task already finished. client={}", name_,
                    client_identifier_);
  } else {
    ORRERY_LOG_INFO("{}.shutdown: aborting refresh task. client={}", name_, client_identifier_);
    handle_->abort();
  }
  return util::ok_status();
}

platform::Task<util::Status> TokenRefreshWorker::shutdown_and_wait() {
  util::Status stopped = shutdown();
  platform::TaskEnd end;
  {
    std::lock_guard lock(handle_mutex_);
    // The end is taken under the lock but awaited outside it, so the mutex is never held across
    // the suspension.
    if (handle_) end = handle_->handle().end();
  }
  std::string what =
      fmt::format("{}.shutdown: refresh task of client {}", name_, client_identifier_);
  co_await platform::wait_for_end(std::move(end), std::move(what));
  // The wait's outcome is not returned; the caller gets `shutdown`'s status, which is an error
  // when no task had started.
  co_return stopped;
}

platform::Task<util::Status> TokenRefreshWorker::start_after_first_refresh(
    std::shared_ptr<TokenRefresher> source, util::Duration refresh_buffer) {
  // Runs in the caller's task before any background task exists, so a first failure reaches the
  // caller directly.
  auto first = co_await source->try_refresh_token();
  if (!first.ok()) co_return std::move(first).error();
  RefreshedToken& token = first.value();
  co_return start(std::move(token.token), token.expires_in, std::move(source), refresh_buffer);
}

WorkerRefreshedManager::WorkerRefreshedManager(std::shared_ptr<TokenRefresher> source,
                                               std::unique_ptr<TokenRefreshWorker> worker)
    : source_(std::move(source)), worker_(std::move(worker)) {}

WorkerRefreshedManager::~WorkerRefreshedManager() {
  // The refresh task goes before the token source it refreshes.
  worker_.reset();
}

util::Result<std::string> WorkerRefreshedManager::get_cached_token() {
  return source_->get_cached_token();
}

platform::Task<util::Result<std::string>> WorkerRefreshedManager::refresh_token(
    AuthRefreshTriggerPayload payload) {
  // Kicks the worker and polls the shared source until its cached token differs from the refused
  // one.
  co_return co_await worker_->kick_and_poll(*source_, std::move(payload));
}

util::Status WorkerRefreshedManager::shutdown() { return worker_->shutdown(); }

platform::Task<util::Status> WorkerRefreshedManager::shutdown_and_wait() {
  return worker_->shutdown_and_wait();
}

}  // namespace orrery::prod::security
