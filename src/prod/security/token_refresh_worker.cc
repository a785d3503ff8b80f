#include "prod/security/token_refresh_worker.h"

#include <algorithm>
#include <utility>

#include "platform/logging/log.h"
#include "util/runtime.h"

namespace orrery::prod::security {

namespace {

constexpr const char* kLogTarget = "core::prod::security::token_refresh_worker";

using platform::Clock;
using platform::TimePoint;
using util::IngestError;

platform::Duration to_platform(util::Duration d) { return platform::to_duration(d.to_chrono()); }

util::Duration to_util(platform::Duration d) {
  return util::Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Everything the refresh task uses, owned by the task: it never borrows
// from the worker, whose abort may take effect after the worker is gone.
struct RefreshTaskContext {
  std::string name;
  util::ClientIdentifier client;
  std::weak_ptr<TokenRefresher> source;
  platform::WatchReceiver<AuthRefreshTriggerPayload> kicker;
  util::ClientErrorSender client_error_tx;
  Clock* clock;
  std::string token;
  util::Duration expires_in;
  util::Duration refresh_buffer;
};

// Waits until the kicker holds a request for `token`; the value it holds
// when the wait begins counts too. None when every sender is gone.
platform::Task<std::optional<AuthRefreshTriggerPayload>> next_matching_kick(
    platform::WatchReceiver<AuthRefreshTriggerPayload>& kicker, const std::string& token) {
  while (true) {
    AuthRefreshTriggerPayload value = kicker.borrow_and_update();
    if (value.token == token) co_return value;
    if (!co_await kicker.changed()) co_return std::nullopt;
  }
}

// The refresh loop. Ends with the error that stopped it, or with none when
// the source was released.
platform::Task<std::optional<IngestError>> periodic_token_refresh_task(RefreshTaskContext& ctx) {
  Clock& clock = *ctx.clock;
  const platform::Duration max_slice = to_platform(TokenRefreshWorker::kMaxWaitSlice);
  // A refresh that brought back the same token leaves the request that asked
  // for it matching; requests are not taken before this moment, so such a
  // source is asked at most once per minimum interval.
  TimePoint kicks_count_from = TimePoint::min();
  while (true) {
    const util::Duration interval = std::max(ctx.expires_in.saturating_sub(ctx.refresh_buffer),
                                             TokenRefreshWorker::kMinRefreshInterval);
    const platform::Duration interval_span = to_platform(interval);
    const TimePoint cycle_start = clock.now();
    while (true) {
      const TimePoint now = clock.now();
      const platform::Duration elapsed = now - cycle_start;
      if (elapsed >= interval_span) break;
      const platform::Duration slice = std::min(interval_span - elapsed, max_slice);
      const TimePoint slice_end = platform::deadline_after(now, slice);
      bool timed_out = false;
      std::optional<AuthRefreshTriggerPayload> kick;
      if (now < kicks_count_from) {
        // The pause is part of this slice: the slice keeps its end and its log line.
        co_await clock.sleep_until(std::min(kicks_count_from, slice_end));
        timed_out = clock.now() >= slice_end;
      }
      if (!timed_out) {
        auto waited = co_await platform::timeout_at(clock, slice_end,
                                                    next_matching_kick(ctx.kicker, ctx.token));
        if (waited.elapsed()) {
          timed_out = true;
        } else if (!waited.value()) {
          ORRERY_LOG_WARN("{}: auth_refresh_kicker_receiver channel closed for {}", ctx.name,
                          ctx.client);
          co_return IngestError(IngestError::InputChannelClosed{ctx.name, "auth_refresh_kicker"});
        } else {
          kick = std::move(*waited.value());
        }
      }
      if (timed_out) {
        ORRERY_LOG_DEBUG("{}: waited_duration={}, next_refresh_interval={} for {}", ctx.name,
                         to_util(slice).debug(), interval.debug(), ctx.client);
        continue;
      }
      ORRERY_LOG_INFO("{}: received a kick to refresh token for {} from {} with reason {}",
                      ctx.name, ctx.client, kick->source, kick->reason);
      break;
    }

    std::shared_ptr<TokenRefresher> source = ctx.source.lock();
    if (!source) {
      ORRERY_LOG_DEBUG("{}: token source released, refresh task ends for {}", ctx.name, ctx.client);
      co_return std::nullopt;
    }
    util::Result<RefreshedToken> refreshed = co_await source->try_refresh_token();
    source.reset();
    if (!refreshed.ok()) {
      ORRERY_LOG_ERROR("{}: failed to refresh token for {}: {}", ctx.name, ctx.client,
                       refreshed.error().debug());
      co_return std::move(refreshed).error();
    }
    RefreshedToken& fresh = refreshed.value();
    ORRERY_LOG_INFO("{}: token refreshed. Expires in {}s for {}.", ctx.name,
                    fresh.expires_in.as_secs(), ctx.client);
    kicks_count_from = fresh.token == ctx.token
                           ? platform::deadline_after(
                                 clock.now(), to_platform(TokenRefreshWorker::kMinRefreshInterval))
                           : TimePoint::min();
    ctx.token = std::move(fresh.token);
    ctx.expires_in = fresh.expires_in;
  }
}

platform::Task<void> run_refresh_task(RefreshTaskContext ctx) {
  std::optional<IngestError> error = co_await periodic_token_refresh_task(ctx);
  if (!error) co_return;
  if (auto refused = ctx.client_error_tx.send(*error)) {
    ORRERY_LOG_WARN("{}.start: client_error_tx send failed, try_send_error={}, task error={}",
                    ctx.name, refused->debug(), error->debug());
  }
}

}  // namespace

TokenRefreshWorker::TokenRefreshWorker(std::string_view name,
                                       util::ClientIdentifier client_identifier,
                                       util::ClientErrorSender client_error_tx,
                                       platform::Clock* clock)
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
      .kicker = auth_refresh_kicker_receiver_,
      .client_error_tx = client_error_tx_,
      .clock = clock_ != nullptr ? clock_ : &runtime.value().clock(),
      .token = std::move(initial_token),
      .expires_in = expires_in,
      .refresh_buffer = refresh_buffer,
  };
  handle_.emplace(runtime.value().spawn(run_refresh_task(std::move(ctx))));
  return util::ok_status();
}

platform::Task<util::Result<std::string>> TokenRefreshWorker::kick_and_poll(
    TokenRefresher& source, AuthRefreshTriggerPayload payload) {
  const std::string refused = payload.token;
  // Cannot fail: the worker keeps a receiver of its own.
  auth_refresh_kicker_.send(std::move(payload));
  Clock& clock = clock_ != nullptr ? *clock_ : platform::RuntimeHandle::current().clock();
  const TimePoint start = clock.now();
  const platform::Duration limit = to_platform(kPollLimit);
  while (true) {
    if (clock.now() - start >= limit) {
      co_return IngestError::fatal(fmt::format("{}: failed to get new token within {} for {}",
                                               name_, kPollLimit.debug(), client_identifier_));
    }
    util::Result<std::string> current = source.get_cached_token();
    if (!current.ok()) co_return std::move(current).error();
    if (current.value() != refused) co_return std::move(current).value();
    co_await clock.sleep(kPollInterval.to_chrono());
  }
}

util::Status TokenRefreshWorker::shutdown() {
  std::lock_guard lock(handle_mutex_);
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

}  // namespace orrery::prod::security
