/*
 * Keeps, for one client, the last service status of each channel name that callers ask about,
 * refreshed in batches by one background task. A lookup registers or touches the name in a shared
 * map of watch channels: names that already hold a status answer at once, and new ones wait on
 * their watch, all within kRefreshWaitLimit together. Each refresh cycle evicts idle entries that
 * already hold a status, sends the remaining names in one batch call, and publishes Present or
 * Missing for each. After five failed cycles in a row the task hands the error to the client error
 * sender and ends. Shutdown records its reason, empties the map so that waiting lookups wake to
 * closed watches, and then aborts the task.
 */
#include "prod/channel_status_cache.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/logging/log.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/watch.h"
#include "prod/metrics/api_metrics.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "util/runtime.h"

namespace orrery::prod {

using util::IngestError;

namespace {

constexpr const char* kLogTarget = "core::prod::channel_status_cache";

using StatusMap = std::map<std::string, CoreChannelStatus>;

// What a refresh cycle last said about one channel.
struct StatusSlot {
  // NoneYet is kept apart from Missing because only NoneYet makes a lookup wait: Missing is a real
  // answer that leaves the name out of the result.
  enum class State : uint8_t {
    NoneYet,  // no cycle has answered since the entry was made
    Missing,  // the last answer did not hold the channel
    Present,  // `status` is the last answer's
  };
  State state = State::NoneYet;
  CoreChannelStatus status;
};

// One registered channel name. The entry keeps a receiving end of its own
// watch, so its status can be published for as long as it is in the map;
// once it has left and no cycle holds a copy of its sender, waiting lookups
// wake to a closed channel.
struct MapEntry {
  // Set by every lookup of the name; the refresh task compares it with kIdleEviction to decide
  // eviction.
  platform::TimePoint last_accessed;
  platform::WatchSender<StatusSlot> status_tx;
  // Kept so that receiver_count stays above zero while the entry is in the map; refresh_cycle uses
  // a count of zero to skip names that shutdown removed.
  platform::WatchReceiver<StatusSlot> status_rx;
};

using EntryMap = std::unordered_map<std::string, MapEntry>;

// Set once: the first reason given to a shutdown.
class InvalidationCell {
 public:
  // The first reason wins. If shutdown is given reason A and then reason B, get returns A.
  void set_if_empty(IngestError error) {
    std::lock_guard lock(mu_);
    if (!error_) error_.emplace(std::move(error));
  }
  std::optional<IngestError> get() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  mutable std::mutex mu_;  // guards error_
  std::optional<IngestError> error_;
};

// The receive error of a watch whose senders are all gone.
util::SharedError closed_channel_error() {
  // Used as the cause of the fatal error a waiter returns when its watch closed with no status and
  // no invalidation reason recorded.
  return util::make_error_object("channel closed", "RecvError");
}

MapEntry create_map_entry(const std::string& channel_name, const std::string& client,
                          platform::TimePoint now) {
  ORRERY_LOG_DEBUG("Initializing channel {} in client {}", channel_name, client);
  // The watch starts at NoneYet, and last_accessed is now, so the new entry is neither evicted nor
  // answered until a cycle publishes.
  auto [tx, rx] = platform::watch_channel(StatusSlot{});
  return MapEntry{.last_accessed = now, .status_tx = std::move(tx), .status_rx = std::move(rx)};
}

struct CacheShapeMetrics {
  platform::metrics::Gauge size;         // channel_status_cache_size
  platform::metrics::Counter evictions;  // channel_status_cache_evictions_total
};

// A receiver subscribed while the name was still NoneYet; the waiting lookup owns it and drops it
// when it finishes.
struct PendingName {
  std::string name;
  platform::WatchReceiver<StatusSlot> status_rx;
};

// A copy of the entry's sender, so the cycle can publish after releasing the map lock. While the
// copy lives, the watch stays open even if shutdown has removed the entry.
struct ActiveChannel {
  std::string name;
  platform::WatchSender<StatusSlot> status_tx;
};

}  // namespace

// Held through shared_ptr by the cache and by each running lookup, so a lookup keeps the map,
// clock reference and invalidation cell alive even if the cache goes first.
struct ChannelStatusCache::Shared {
  util::ClientIdentifier client_identifier;
  std::string client_text;
  // Guards the entry map; shared with the refresh task.
  std::shared_ptr<platform::Mutex<EntryMap>> entries;
  InvalidationCell client_invalidation_error;
  // A reference; the clock given to create, or the runtime's clock, must outlive the cache and
  // every lookup.
  platform::Clock& clock;
  // Counted by the refresh task; read by tests.
  std::shared_ptr<std::atomic<uint64_t>> refresh_cycles;
};

namespace {

// Everything the refresh task uses; the task owns it.
struct RefreshTask {
  std::string client_text;
  platform::Duration refresh_interval;
  std::shared_ptr<platform::Mutex<EntryMap>> entries;
  std::shared_ptr<const cv_client::CvManagementClient> mgmt_client;
  util::ClientErrorSender client_error_sender;
  metrics::ApiMetrics api_metrics;
  CacheShapeMetrics cache_metrics;
  platform::Clock& clock;
  std::shared_ptr<std::atomic<uint64_t>> refresh_cycles;
};

// Evicts the entries idle for more than 2 s that hold a status, and gives
// every other entry's name with a sender of its status.
platform::Task<std::vector<ActiveChannel>> cleanup_and_get_active_channels(RefreshTask& task) {
  std::vector<ActiveChannel> active;
  // The lock is held for the whole scan, so no lookup can touch an entry between the idle test and
  // its erase.
  auto entries = co_await task.entries->lock();
  const platform::TimePoint now = task.clock.now();
  std::vector<std::string> evict;
  for (const auto& [name, entry] : *entries) {
    // For example, an entry last accessed longer ago than kIdleEviction is evicted only if it
    // holds Present or Missing. A NoneYet entry is kept, because a lookup may still be waiting for
    // its first answer.
    const bool idle = now - entry.last_accessed > ChannelStatusCache::kIdleEviction;
    const bool has_status = entry.status_tx.borrow().state != StatusSlot::State::NoneYet;
    if (idle && has_status) {
      evict.push_back(name);
    } else {
      active.push_back(ActiveChannel{.name = name, .status_tx = entry.status_tx});
    }
  }
  for (const auto& name : evict) entries->erase(name);
  // Counts one eviction for each erased entry; the size gauge below is read after the erase.
  if (!evict.empty()) task.cache_metrics.evictions.increment(evict.size());
  task.cache_metrics.size.set(static_cast<double>(entries->size()));
  co_return active;
}

platform::Task<util::Status> refresh_cycle(RefreshTask& task) {
  std::vector<ActiveChannel> active = co_await cleanup_and_get_active_channels(task);
  // With no active names there is no service call, and the cycle counts as a success, which resets
  // the failure count.
  if (active.empty()) co_return util::ok_status();

  std::vector<std::string> names;
  names.reserve(active.size());
  for (const auto& channel : active) names.push_back(channel.name);
  // One batch call covers every active name; the map lock is already released, so lookups are not
  // blocked during the call.
  auto pending = task.mgmt_client->get_channel_status_batch(std::move(names), task.api_metrics);
  auto fetched = co_await std::move(pending);
  if (!fetched.ok()) {
    ORRERY_LOG_WARN("Failed to fetch channel status batch from service in client {}. Error={}",
                    task.client_text, fetched.error().display());
    // Nothing is published on failure, so NoneYet waiters keep waiting until their own time limit.
    co_return std::move(fetched).error();
  }
  const cv_client::ChannelStatusMap& statuses = fetched.value();
  for (auto& channel : active) {
    // The entry's own receiver counts while it is in the map: none left means
    // a shutdown removed it and nobody waits for it any more.
    if (channel.status_tx.receiver_count() == 0) {
      ORRERY_LOG_WARN("Benign failure in sending updated status for channel {} in client {}: {}",
                      channel.name, task.client_text, "channel closed");
      continue;
    }
    StatusSlot slot;
    // A name absent from the answer becomes Missing: get_cached_values leaves it out, and
    // get_cached_value turns that into ChannelNotFound.
    if (const auto it = statuses.find(channel.name); it != statuses.end()) {
      slot.state = StatusSlot::State::Present;
      slot.status = CoreChannelStatus::from_cv_channel_status(it->second);
    } else {
      slot.state = StatusSlot::State::Missing;
    }
    // Wakes every receiver subscribed to this name, including lookups that subscribed before this
    // cycle began.
    channel.status_tx.send(std::move(slot));
  }
  co_return util::ok_status();
}

platform::Task<void> background_refresh_task(RefreshTask task) {
  ORRERY_LOG_INFO("Starting channel status cache background refresh task for client {}",
                  task.client_text);
  // Consecutive failures only; any successful cycle sets it back to zero.
  uint8_t failed_refreshes_count = 0;
  std::optional<platform::TimePoint> last_successful_refresh;
  for (;;) {
    util::Status cycle = co_await refresh_cycle(task);
    // Counted after every cycle, failed or not; the release pairs with the acquire in
    // refresh_cycles_ForTest.
    task.refresh_cycles->fetch_add(1, std::memory_order_release);
    if (cycle.ok()) {
      failed_refreshes_count = 0;
      last_successful_refresh = task.clock.now();
    } else {
      ++failed_refreshes_count;
      // The number of whole seconds since the last successful cycle, or "None" if no cycle has
      // succeeded yet.
      const std::string ago = last_successful_refresh
                                  ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                       task.clock.now() - *last_successful_refresh)
                                                       .count())
                                  : std::string("None");
      ORRERY_LOG_WARN(
          "Channel status cache refresh failed for client {}. failed_refreshes_count = {}. Last "
          "Successful Refresh={} seconds ago. last_error={}",
          task.client_text, failed_refreshes_count, ago, cycle.error().display());
      // For example, four failures in a row leave the count at 4 and the loop goes on; a fifth
      // makes it 5. The error is then sent and the task ends, and later lookups of new names end
      // at the wait limit.
      if (failed_refreshes_count > 4) {
        const IngestError& error = cycle.error();
        // A refused send is only logged; the task ends either way.
        if (auto refused = task.client_error_sender.send(error)) {
          ORRERY_LOG_WARN(
              "Channel status cache: client_error_tx send failed for client {}, "
              "try_send_error={}, task error={}",
              task.client_text, refused->debug(), error.debug());
        }
        co_return;
      }
    }
    // A zero or negative interval runs the cycles back to back.
    if (task.refresh_interval > platform::Duration::zero()) {
      co_await task.clock.sleep(task.refresh_interval);
    } else {
      // Back to back, but never holding a worker (and an abort lands here).
      co_await platform::yield_now();
    }
  }
}

// Registers every name (or touches its entry) and reads its status: present
// ones go into `result`, those without any status yet into the pending list.
platform::Task<std::vector<PendingName>> perform_local_lookup(
    const ChannelStatusCache::Shared& shared, const std::vector<std::string>& channel_names,
    StatusMap& result) {
  std::vector<PendingName> pending;
  // Registration and status reads happen under one lock, so a cycle cannot publish between reading
  // NoneYet and subscribing.
  auto entries = co_await shared.entries->lock();
  const platform::TimePoint now = shared.clock.now();
  for (const std::string& name : channel_names) {
    auto it = entries->find(name);
    // A duplicate name in the input finds the entry made by its first occurrence; result keys are
    // overwritten, and a NoneYet name is subscribed once per occurrence.
    if (it != entries->end()) {
      it->second.last_accessed = now;
    } else {
      it = entries->emplace(name, create_map_entry(name, shared.client_text, now)).first;
    }
    // A copy of the current value, taken without marking it seen.
    StatusSlot slot = it->second.status_tx.borrow();
    switch (slot.state) {
      case StatusSlot::State::Present: result.insert_or_assign(name, std::move(slot.status)); break;
      // A known absence: the name is left out of the result without waiting.
      case StatusSlot::State::Missing: break;
      case StatusSlot::State::NoneYet:
        // Subscribed under the lock: the next value published is one this
        // receiver has not seen, whenever it comes.
        pending.push_back(PendingName{.name = name, .status_rx = it->second.status_tx.subscribe()});
        break;
    }
  }
  co_return pending;
}

platform::Task<util::Result<StatusMap>> wait_for_background_refresh(
    std::shared_ptr<const ChannelStatusCache::Shared> shared, std::vector<PendingName> pending,
    StatusMap result) {
  for (PendingName& waiting : pending) {
    // The receivers are awaited one at a time, but each was subscribed earlier, so a value
    // published while an earlier name was awaited still counts as changed. A false result means
    // every sender is gone.
    const bool changed = co_await waiting.status_rx.changed();
    StatusSlot slot = waiting.status_rx.borrow_and_update();
    if (!changed) {
      if (slot.state == StatusSlot::State::NoneYet) {
        // Shutdown records the reason before it clears the map, so a waiter woken by that clear
        // finds the reason here.
        if (std::optional<IngestError> reason = shared->client_invalidation_error.get()) {
          ORRERY_LOG_WARN(
              "Client was invalidated while waiting for channel status RPC in client {}. "
              "client_invalidation_error={}",
              shared->client_text, reason->display());
          co_return std::move(*reason);
        }
        co_return IngestError::fatal(
            fmt::format("Failed to receive channel status for channel {} in client {}: {}.",
                        waiting.name, shared->client_text, "channel closed"),
            closed_channel_error());
      }
      ORRERY_LOG_INFO(
          "Channel status cache: receive error for channel {} in client {} although a status "
          "was present: the refresh task cleaned the entry out, usually because the task pool "
          "is heavily overloaded. e={}",
          waiting.name, shared->client_text, "channel closed");
    }
    // A value read after the close is used like a normal answer; the log above only notes it.
    switch (slot.state) {
      case StatusSlot::State::Present:
        result.insert_or_assign(waiting.name, std::move(slot.status));
        break;
      case StatusSlot::State::Missing: break;
      case StatusSlot::State::NoneYet:
        // The refresh task publishes only Present or Missing, so this case answers a change that
        // carried no status.
        co_return IngestError::fatal(fmt::format(
            "No channel status was sent from the refresh task to the waiting task for channel {} "
            "in client {}",
            waiting.name, shared->client_text));
    }
  }
  co_return result;
}

platform::Task<util::Result<StatusMap>> get_cached_values_internal(
    std::shared_ptr<const ChannelStatusCache::Shared> shared,
    std::vector<std::string> channel_names) {
  StatusMap result;
  std::vector<PendingName> pending = co_await perform_local_lookup(*shared, channel_names, result);
  // When every name was answered locally, the result returns without any timeout or wait.
  if (pending.empty()) co_return result;

  auto waiting = wait_for_background_refresh(shared, std::move(pending), std::move(result));
  // One limit covers all pending names together, not each name on its own.
  auto waited = co_await platform::timeout(shared->clock, ChannelStatusCache::kRefreshWaitLimit,
                                           std::move(waiting));
  // On timeout, the statuses already collected are dropped and the whole lookup fails.
  if (waited.elapsed()) {
    co_return IngestError::fatal(fmt::format(
        "Timeout waiting for channel status cache refresh after {} seconds in client={}. e={}",
        ChannelStatusCache::kRefreshWaitLimit.count(), shared->client_text,
        "deadline has elapsed"));
  }
  co_return std::move(waited).value();
}

// A single name goes through the batch path; a Missing status or an absent entry becomes
// ChannelNotFound.
platform::Task<util::Result<CoreChannelStatus>> get_cached_value_internal(
    std::shared_ptr<const ChannelStatusCache::Shared> shared, std::string channel_name) {
  std::vector<std::string> names{channel_name};
  auto lookup = get_cached_values_internal(std::move(shared), std::move(names));
  util::Result<StatusMap> found = co_await std::move(lookup);
  if (!found.ok()) co_return std::move(found).error();
  auto it = found.value().find(channel_name);
  if (it == found.value().end()) {
    co_return IngestError::ChannelNotFound{.channel_identifier = std::move(channel_name)};
  }
  co_return std::move(it->second);
}

}  // namespace

util::Result<std::shared_ptr<ChannelStatusCache>> ChannelStatusCache::create(
    util::ClientIdentifier client_identifier,
    std::shared_ptr<const cv_client::CvManagementClient> mgmt_client, const util::Config& config,
    util::ClientErrorSender client_error_sender, platform::Clock* clock) {
  auto entries = std::make_shared<platform::Mutex<EntryMap>>();

  const metrics::Labels labels = metrics::Labels::new_with_client(client_identifier);
  metrics::ApiMetrics api_metrics = metrics::ApiMetrics::create("get_channel_status_batch", labels);
  CacheShapeMetrics cache_metrics{
      .size = metrics::metric_factory::create_gauge("channel_status_cache_size", labels),
      .evictions =
          metrics::metric_factory::create_counter("channel_status_cache_evictions_total", labels),
  };

  // Without a runtime the error returns before any task starts; the metrics created above are
  // simply dropped.
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  platform::Clock& time = clock != nullptr ? *clock : runtime.value().clock();

  std::string client_text = client_identifier.to_string();
  auto refresh_cycles = std::make_shared<std::atomic<uint64_t>>(0);
  // The interval comes from the config in seconds; see the zero case in background_refresh_task.
  RefreshTask task{
      .client_text = client_text,
      .refresh_interval =
          platform::to_duration(config.channel_status_cache_refresh_interval_seconds.to_chrono()),
      .entries = entries,
      .mgmt_client = std::move(mgmt_client),
      .client_error_sender = std::move(client_error_sender),
      .api_metrics = std::move(api_metrics),
      .cache_metrics = std::move(cache_metrics),
      .clock = time,
      .refresh_cycles = refresh_cycles,
  };
  // Spawned before Shared exists; the task and the cache share only the entry map, the clock and
  // the cycle counter.
  platform::JoinHandle<void> handle =
      runtime.value().spawn(background_refresh_task(std::move(task)));

  std::shared_ptr<Shared> shared(new Shared{
      .client_identifier = std::move(client_identifier),
      .client_text = std::move(client_text),
      .entries = std::move(entries),
      .client_invalidation_error = {},
      .clock = time,
      .refresh_cycles = std::move(refresh_cycles),
  });
  return std::shared_ptr<ChannelStatusCache>(
      new ChannelStatusCache(std::move(shared), std::move(handle)));
}

ChannelStatusCache::ChannelStatusCache(std::shared_ptr<Shared> shared,
                                       platform::JoinHandle<void> refresh_task)
    : shared_(std::move(shared)), refresh_task_(std::move(refresh_task)) {}

ChannelStatusCache::~ChannelStatusCache() {
  // The task first, before anything it might still see goes.
  refresh_task_.abort();
}

const util::ClientIdentifier& ChannelStatusCache::client_identifier() const {
  return shared_->client_identifier;
}

uint64_t ChannelStatusCache::refresh_cycles_ForTest() const {
  return shared_->refresh_cycles->load(std::memory_order_acquire);
}

platform::Task<util::Result<std::map<std::string, CoreChannelStatus>>>
ChannelStatusCache::get_cached_values(std::vector<std::string> channel_names) const {
  // Passes the shared_ptr, not this, so the returned task may outlive the cache.
  return get_cached_values_internal(shared_, std::move(channel_names));
}

platform::Task<util::Result<CoreChannelStatus>> ChannelStatusCache::get_cached_value(
    std::string channel_name) const {
  return get_cached_value_internal(shared_, std::move(channel_name));
}

namespace {

platform::Task<void> shutdown_internal(std::shared_ptr<ChannelStatusCache::Shared> shared,
                                       std::optional<IngestError> reason) {
  // The reason is recorded before the map is emptied, because the senders dropped by the clear
  // wake the waiters, who read the reason.
  if (reason) shared->client_invalidation_error.set_if_empty(std::move(*reason));
  EntryMap removed;
  {
    auto entries = co_await shared->entries->lock();
    // Swapped under the lock, so lookups see an empty map at once, while the entries themselves
    // are destroyed after the lock is released.
    removed.swap(*entries);
  }
  // `removed` goes here, outside the lock: the senders it held wake waiters.
}

}  // namespace

// The map is emptied even when the task has already ended. Nothing stops later lookups from
// registering names again, and with the task gone those lookups end at the wait limit.
platform::Task<void> ChannelStatusCache::shutdown(std::optional<IngestError> reason) const {
  auto clear = shutdown_internal(shared_, std::move(reason));
  co_await std::move(clear);
  if (refresh_task_.is_finished()) {
    ORRERY_LOG_INFO(
        "ChannelStatusCache.shutdown: channel status refresh task already finished, client={}",
        shared_->client_text);
    co_return;
  }
  ORRERY_LOG_INFO(
      "ChannelStatusCache.shutdown: shutting down channel status refresh task, client={}",
      shared_->client_text);
  // Its frames hold the clock's timers and the service client: gone before
  // the shutdown returns.
  std::string what = "ChannelStatusCache.shutdown: refresh task of client " + shared_->client_text;
  // Waits until the task has ended; the text names the task in the wait's diagnostics.
  co_await platform::abort_and_wait(refresh_task_.handle(), std::move(what));
}

}  // namespace orrery::prod
