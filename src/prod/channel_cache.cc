/*
 * Keeps a client's channels by name in a shared State behind a reader-writer lock, and runs the
 * client-wide operations over them. Add, get and remove read or change the map inside
 * write_section or read_section, which refuse all work once a write has thrown. The bulk
 * operations take a snapshot of the channel handles with try_get_values_clone and act on the
 * channels without holding the lock. Waiting and closing fan out one task per channel on the
 * process runtime and gather the errors by channel name. A reporter task, started at creation and
 * aborted when the cache is destroyed, publishes the count of invalid channels every minute.
 */
#include "prod/channel_cache.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "platform/logging/log.h"
#include "platform/metrics/metrics.h"
#include "platform/runtime/runtime.h"
#include "platform/text/debug_quote.h"
#include "prod/channel/inner_channel.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "util/runtime.h"

namespace orrery::prod {

namespace {

constexpr const char* kLogTarget = "core::prod::channel_cache";

using ChannelRef = std::shared_ptr<channel::Channel>;
using Timeout = std::optional<std::chrono::nanoseconds>;
using util::IngestError;
using util::Status;

constexpr std::chrono::seconds kReportPeriod{60};
// Between two snapshots refused by an unusable lock, so that the reporter
// never spins on a lock that can never be taken again.
constexpr std::chrono::seconds kLockRetryPause{1};

// This is the answer of every section once the State is poisoned; the resource is named
// "channels".
IngestError lock_failed() {
  return IngestError(IngestError::MutexLockFailed{.resource = "channels"});
}

// `Some(30s)` / `None`, as timeouts show in log lines.
std::string debug_timeout(const Timeout& timeout) {
  return platform::text::debug_optional(timeout, [](const auto& t) {
    return fmt::format("{}s", std::chrono::duration<double>(t).count());
  });
}

// `{"a": Kind { ... }, "b": ...}`.
std::string debug_errors(const std::map<std::string, IngestError>& errors) {
  return platform::text::debug_map(errors, [](const IngestError& e) { return e.debug(); });
}

// Truncates toward zero: 2.9 s gives 2.
uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Why a spawned per-channel task gave no result.
template <class T>
util::SharedError task_failure(const platform::JoinResult<T>& result) {
  // An aborted task is reported as cancelled; any other unfinished task carries its panic message.
  if (result.is_aborted()) return util::share_error(IngestError::fatal("task was cancelled"));
  return util::share_error(IngestError::fatal(result.panic_message()));
}

}  // namespace

struct ChannelCache::State {
  mutable std::shared_mutex mutex;
  // Guarded by `mutex`. The key is the channel name as the host gave it.
  std::map<std::string, ChannelRef, std::less<>> channels;
  // Set by close_for_all; from then on add refuses every channel with ClosedClientError.
  bool closed = false;
  // Set when a write section failed midway; never cleared. Guarded by `mutex`.
  bool poisoned = false;
};

namespace {

// Runs `body` under the write lock. An exception escaping it marks the lock
// unusable for good (the map may be half-updated) and comes back as Fatal.
template <class F>
auto write_section(ChannelCache::State& state, F&& body) -> decltype(body()) {
  // The poisoned flag is checked under the lock, so the check and the body see the same state.
  std::unique_lock lock(state.mutex);
  if (state.poisoned) return lock_failed();
  try {
    return body();
  } catch (const std::exception& e) {
    // Later sections, read or write, then all answer MutexLockFailed; the flag is never cleared,
    // so the cache stays unusable for good.
    state.poisoned = true;
    return IngestError::fatal(fmt::format("Failed to update the channel cache: {}", e.what()));
  } catch (...) {
    state.poisoned = true;
    return IngestError::fatal("Failed to update the channel cache: unknown exception");
  }
}

template <class F>
auto read_section(const ChannelCache::State& state, F&& body) -> decltype(body()) {
  // A shared lock lets many readers (snapshots, get) run at once, but never alongside a write
  // section.
  std::shared_lock lock(state.mutex);
  if (state.poisoned) return lock_failed();
  return body();
}

// ChannelCacheMetricReporterTask: holds the state, never the cache, so the
// cache's release (which aborts it) is never held up by it.
platform::Task<void> report_invalid_channels(std::shared_ptr<const ChannelCache::State> state,
                                             platform::metrics::Gauge invalid_channels_gauge,
                                             platform::Clock* clock) {
  for (;;) {
    bool reported = false;
    {
      // The snapshot copies the handles, so the lock is held only for the copy, not while each
      // channel is asked whether it is invalid.
      util::Result<std::vector<ChannelRef>> snapshot = try_get_values_clone(*state);
      if (snapshot.ok()) {
        std::size_t invalid = 0;
        for (const ChannelRef& channel : snapshot.value()) {
          if (channel->is_invalid()) ++invalid;
        }
        invalid_channels_gauge.set(static_cast<double>(invalid));
        reported = true;
      } else {
        ORRERY_LOG_WARN(
            "[ChannelCacheMetricReporterTask] Failed to acquire mutex, skip reporting metric: {}",
            snapshot.error().debug());
      }
    }
    // After a report it waits a full period. After a refused snapshot it waits only
    // kLockRetryPause, and since poisoning is permanent it keeps retrying at that pace.
    co_await clock->sleep(reported ? std::chrono::seconds(kReportPeriod) : kLockRetryPause);
  }
}

platform::Task<Status> wait_for_one(ChannelRef channel, Timeout timeout) {
  // A coroutine of its own, so the spawned task holds its own copies of the channel handle and the
  // timeout as frame parameters.
  co_return co_await channel->wait_for_channel_flush_async(timeout);
}

platform::Task<Status> close_one(ChannelRef channel, Timeout timeout) {
  co_return co_await channel->close_channel(/*wait_for_flush=*/true, timeout, /*drop=*/false);
}

// One task per channel, keyed by the channel's name.
using ChannelTasks = std::map<std::string, platform::AbortOnDrop<Status>>;

// Spawns `one(channel)` for each channel on the process-wide runtime. Without
// a runtime, yields its error; the tasks already started keep running,
// unobserved.
template <class One>
util::Result<ChannelTasks> spawn_per_channel(const std::vector<ChannelRef>& channels, One&& one) {
  ChannelTasks handles;
  for (const ChannelRef& channel : channels) {
    std::string name = channel->channel_identifier().channel_name();
    util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
    if (!runtime.ok()) {
      // Releasing each handle first keeps the AbortOnDrop destructors from aborting the tasks
      // already spawned when `handles` goes.
      for (auto& entry : handles) (void)entry.second.release();
      return std::move(runtime).error();
    }
    // Each task is held in AbortOnDrop, so dropping the map before it is joined aborts the tasks
    // still running.
    handles.emplace(std::move(name),
                    platform::AbortOnDrop<Status>(runtime.value().spawn(one(channel))));
  }
  return handles;
}

// Awaits every task in name order: the error of each task that failed, under
// its channel's name; a task that did not complete counts as `Fatal`
// `panicked`, with the task's failure as the source.
platform::Task<std::map<std::string, IngestError>> join_per_channel(ChannelTasks handles,
                                                                    std::string panicked) {
  std::map<std::string, IngestError> errors;
  for (auto& [name, handle] : handles) {
    // The tasks were spawned before this loop; awaiting them in name order only fixes the order in
    // which results are collected.
    platform::JoinResult<Status> joined = co_await handle.handle();
    if (!joined.is_completed()) {
      // Example: an aborted task for channel "a" gives errors["a"] = Fatal "Channel flush task
      // panicked", with "task was cancelled" as its source.
      errors.emplace(name, IngestError::fatal(panicked, task_failure(joined)));
      continue;
    }
    Status done = std::move(joined).value();
    if (!done.ok()) errors.emplace(name, std::move(done).error());
  }
  co_return errors;
}

}  // namespace

class ChannelCache::Impl {
 public:
  Impl(util::ClientIdentifier id, std::shared_ptr<State> s, platform::metrics::Gauge gauge,
       platform::Clock* c)
      : client_identifier(std::move(id)),
        client_text(client_identifier.to_string()),
        state(std::move(s)),
        channels_gauge(std::move(gauge)),
        clock(c) {}

  util::ClientIdentifier client_identifier;
  std::string client_text;
  std::shared_ptr<State> state;
  platform::metrics::Gauge channels_gauge;
  platform::Clock* clock;
  platform::AbortOnDrop<void> reporter;
};

util::Result<std::shared_ptr<ChannelCache>> ChannelCache::create(
    util::ClientIdentifier client_identifier, platform::Clock* clock) {
  auto state = std::make_shared<State>();
  const metrics::Labels labels =
      metrics::Labels::new_with_client(client_identifier).with_telemetry();
  platform::metrics::Gauge channels_gauge =
      metrics::metric_factory::create_gauge("channels_gauge", labels);
  platform::metrics::Gauge invalid_channels_gauge =
      metrics::metric_factory::create_gauge("invalid_channels_gauge", labels);
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  // Without a runtime, creation fails before any task is spawned.
  if (!runtime.ok()) return std::move(runtime).error();
  // A null `clock` selects the runtime's own clock. The same clock times the reporter's sleeps and
  // the elapsed seconds of the bulk operations.
  platform::Clock* time = clock != nullptr ? clock : &runtime.value().clock();

  auto impl =
      std::make_unique<Impl>(std::move(client_identifier), state, std::move(channels_gauge), time);
  // `state` was copied into impl above, so moving it here leaves both the cache and the reporter
  // holding the State.
  impl->reporter = platform::AbortOnDrop<void>(runtime.value().spawn(
      report_invalid_channels(std::move(state), std::move(invalid_channels_gauge), time)));
  return std::shared_ptr<ChannelCache>(new ChannelCache(std::move(impl)));
}

ChannelCache::ChannelCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChannelCache::~ChannelCache() {
  // The reporter first; the state and the gauges after it.
  impl_->reporter.abort();
}

platform::Task<void> ChannelCache::stop_reporter() const {
  std::string what = "ChannelCache: reporter task of client " + impl_->client_text;
  co_await platform::abort_and_wait(impl_->reporter.handle(), std::move(what));
}

const util::ClientIdentifier& ChannelCache::client_identifier() const {
  return impl_->client_identifier;
}

Status ChannelCache::add(const std::string& channel_name, ChannelRef channel) {
  State& state = *impl_->state;
  // A refused `channel` is released by the caller's frame, after the lock.
  return write_section(state, [&]() -> Status {
    // Closed is checked before duplicates, so after close_for_all every add fails with
    // ClosedClientError, even for a name already present.
    if (state.closed) {
      return IngestError(IngestError::ClosedClientError{.client_identifier = impl_->client_text});
    }
    // A second channel under a taken name is refused with ChannelAlreadyExists; the cached one is
    // kept.
    if (state.channels.contains(channel_name)) {
      return IngestError(IngestError::ChannelAlreadyExists{.channel_identifier = channel_name});
    }
    state.channels.emplace(channel_name, std::move(channel));
    impl_->channels_gauge.set(static_cast<double>(state.channels.size()));
    return util::ok_status();
  });
}

util::Result<ChannelRef> ChannelCache::get(std::string_view channel_name) const {
  const State& state = *impl_->state;
  return read_section(state, [&]() -> util::Result<ChannelRef> {
    auto found = state.channels.find(channel_name);
    // A missing name is not an error: the result is ok and holds an empty handle.
    if (found == state.channels.end()) return ChannelRef();
    return found->second;
  });
}

util::Result<ChannelRef> ChannelCache::remove(std::string_view channel_name,
                                              const channel::Channel* channel) {
  State& state = *impl_->state;
  return write_section(state, [&]() -> util::Result<ChannelRef> {
    ChannelRef removed;
    auto found = state.channels.find(channel_name);
    // Removes only when the cached handle is this very channel, so a handle that is no longer the
    // cached one under this name evicts nothing and gets an empty result.
    if (found != state.channels.end() && found->second.get() == channel) {
      removed = std::move(found->second);
      state.channels.erase(found);
    }
    // The gauge is set even when nothing was removed.
    impl_->channels_gauge.set(static_cast<double>(state.channels.size()));
    return removed;
  });
}

Status ChannelCache::initiate_flush_for_all() const {
  util::Result<std::vector<ChannelRef>> snapshot = try_get_values_clone(*impl_->state);
  if (!snapshot.ok()) return std::move(snapshot).error();
  std::map<std::string, IngestError> errors;
  for (const ChannelRef& channel : snapshot.value()) {
    // Flush starts go out one after another without waiting; a failure on one channel does not
    // stop the others.
    Status started = channel->initiate_flush();
    if (started.ok()) continue;
    const std::string& name = channel->channel_identifier().channel_name();
    ORRERY_LOG_WARN("Failed to initiate flush for channel {}: {}", name, started.error().debug());
    errors.emplace(name, std::move(started).error());
  }
  if (errors.empty()) return util::ok_status();
  // Example: failures on "a" and "b" give one Fatal whose message lists both errors, keyed by
  // name.
  return IngestError::fatal("Failed to initiate flush for some channels: " + debug_errors(errors));
}

util::Result<std::map<std::string, Status>> ChannelCache::invalidate_for_all(
    const IngestError& error) const {
  util::Result<std::vector<ChannelRef>> snapshot = try_get_values_clone(*impl_->state);
  if (!snapshot.ok()) return std::move(snapshot).error();
  std::map<std::string, Status> results;
  for (const ChannelRef& channel : snapshot.value()) {
    // Every channel gets the same error. Each outcome, success or failure, is recorded rather than
    // ending the loop.
    results.insert_or_assign(channel->channel_identifier().channel_name(),
                             channel->invalidate_channel(error));
  }
  return results;
}

platform::Task<Status> ChannelCache::wait_for_flush_for_all(Timeout timeout) const {
  // Only copies are used past the first suspension.
  const std::shared_ptr<State> state = impl_->state;
  const std::string client = impl_->client_text;
  platform::Clock& clock = *impl_->clock;

  const platform::TimePoint start = clock.now();
  util::Result<std::vector<ChannelRef>> snapshot = try_get_values_clone(*state);
  if (!snapshot.ok()) co_return std::move(snapshot).error();
  const std::vector<ChannelRef>& channels = snapshot.value();
  // With no channels, the call succeeds without logging or spawning anything.
  if (channels.empty()) co_return util::ok_status();
  ORRERY_LOG_INFO("Starting wait_for_flush for {} channels with timeout: {} for client: {}",
                  channels.size(), debug_timeout(timeout), client);

  util::Result<ChannelTasks> handles = spawn_per_channel(
      channels, [&](const ChannelRef& channel) { return wait_for_one(channel, timeout); });
  if (!handles.ok()) co_return std::move(handles).error();
  const std::map<std::string, IngestError> errors =
      co_await join_per_channel(std::move(handles).value(), "Channel flush task panicked");
  std::size_t timeouts = 0;
  for (const auto& entry : errors) {
    if (entry.second.is<IngestError::ChannelWaitForFlushTimeout>()) ++timeouts;
  }

  if (errors.empty()) {
    ORRERY_LOG_INFO(
        "Successfully waited for flush on all channels for client={} with time elapsed = {} "
        "seconds",
        client, whole_seconds(clock.now() - start));
    co_return util::ok_status();
  }
  ORRERY_LOG_WARN("Failed to flush {} out of {} channels for client={}: {}", errors.size(),
                  channels.size(), client, debug_errors(errors));
  // Example: if "a", "b" and "c" all fail with ChannelWaitForFlushTimeout, the result is
  // ClientWaitForFlushTimeout naming "a, b, c". If any one failed for another reason, the whole
  // call is Fatal with every error listed.
  if (errors.size() == timeouts) {
    std::string names;
    for (const auto& entry : errors) {
      if (!names.empty()) names += ", ";
      names += entry.first;
    }
    co_return IngestError(IngestError::ClientWaitForFlushTimeout{
        .channel_identifiers = std::move(names),
        .timeout_in_seconds = timeout ? whole_seconds(*timeout) : 0});
  }
  co_return IngestError::fatal(fmt::format("Failed to flush {} out of {} channels: {}",
                                           errors.size(), channels.size(), debug_errors(errors)));
}

platform::Task<Status> ChannelCache::close_for_all(bool wait_for_flush, Timeout timeout) {
  // Only copies are used past the first suspension: the cache may go while
  // its channels close.
  const std::shared_ptr<State> state = impl_->state;
  const std::string client = impl_->client_text;
  platform::Clock& clock = *impl_->clock;

  // Marking closed first, under the write lock, makes the snapshot below final: no add can slip in
  // after it.
  Status marked = write_section(*state, [&]() -> Status {
    state->closed = true;
    return util::ok_status();
  });
  // A poisoned lock returns its error before any channel is touched.
  if (!marked.ok()) co_return marked;

  util::Result<std::vector<ChannelRef>> snapshot = try_get_values_clone(*state);
  if (!snapshot.ok()) co_return std::move(snapshot).error();
  const std::vector<ChannelRef>& channels = snapshot.value();
  if (channels.empty()) co_return util::ok_status();

  const platform::TimePoint start = clock.now();
  ORRERY_LOG_INFO(
      "Starting close_for_all for {} channels with wait_for_flush={}, timeout: {} for client: {}",
      channels.size(), wait_for_flush, debug_timeout(timeout), client);
  std::map<std::string, IngestError> errors;

  // With flush, the channels close in parallel tasks so their timeouts overlap instead of adding
  // up; without flush, they close one after another in this task.
  if (wait_for_flush) {
    util::Result<ChannelTasks> handles = spawn_per_channel(
        channels, [&](const ChannelRef& channel) { return close_one(channel, timeout); });
    if (!handles.ok()) co_return std::move(handles).error();
    errors = co_await join_per_channel(std::move(handles).value(), "Channel close task panicked");
  } else {
    for (const ChannelRef& channel : channels) {
      // A channel's close failure is recorded, and the loop goes on to the next channel.
      Status closed = co_await channel->close_channel(/*wait_for_flush=*/false, timeout,
                                                      /*drop=*/false);
      if (!closed.ok()) {
        errors.emplace(channel->channel_identifier().channel_name(), std::move(closed).error());
      }
    }
  }

  if (errors.empty()) {
    ORRERY_LOG_INFO(
        "Successfully closed all {} channels for client={} with time elapsed = {} seconds",
        channels.size(), client, whole_seconds(clock.now() - start));
    co_return util::ok_status();
  }
  ORRERY_LOG_WARN("Failed to close {} out of {} channels for client={}: {}", errors.size(),
                  channels.size(), client, debug_errors(errors));
  const uint64_t num_errors = errors.size();
  // Every failure, timeout or not, is folded into one CloseAllChannelsFailedError holding the
  // per-channel errors and both counts.
  co_return IngestError(IngestError::CloseAllChannelsFailedError{
      .num_errors = num_errors, .num_channels = channels.size(), .errors = std::move(errors)});
}

Status ChannelCache::fail_write_section_ForTest() {
  // Throwing inside the section poisons the cache for good, as a real midway failure would.
  return write_section(*impl_->state,
                       []() -> Status { throw std::runtime_error("write section failed midway"); });
}

// Used by the reporter and by the bulk operations; it fails with MutexLockFailed once the State is
// poisoned.
util::Result<std::vector<ChannelRef>> try_get_values_clone(const ChannelCache::State& state) {
  return read_section(state, [&]() -> util::Result<std::vector<ChannelRef>> {
    std::vector<ChannelRef> values;
    // The copies come out in key order, since the map is ordered by channel name.
    values.reserve(state.channels.size());
    for (const auto& entry : state.channels) values.push_back(entry.second);
    return values;
  });
}

}  // namespace orrery::prod
