#pragma once

// A client's channel statuses, answered from memory. A lookup registers its
// channel names; one background task per client fetches the statuses of every
// registered name from the service in one batch per refresh interval and
// publishes each on the name's entry. A name looked up for the first time has
// no status yet, and its lookup waits (at most 300 s) for the next cycle.
// Entries that nobody looked up for more than 2 s leave at the next cycle, so
// the batch covers only channels somebody is watching. The fifth failed cycle
// in a row goes to the client error queue and ends the task.
//
//   auto cache = ChannelStatusCache::create(client_id, mgmt, config, error_tx);
//   auto statuses = co_await cache.value()->get_cached_values({"a", "b"});
//   co_await cache.value()->shutdown(closed_error);   // fails waiting lookups
//
// Time: one clock (the runtime's, or one given to `create`) paces the refresh
// task and measures idleness and the lookups' time limit; it must outlive the
// task and every lookup.
//
// Thread contract: every member may be called from any task, concurrently.
// The entry map sits behind an async mutex, held only to register names and
// read their statuses (lookups), to evict and take a snapshot (refresh task)
// and to clear (shutdown); never across a service call or a wait. Statuses
// travel to lookups only through each entry's watch channel, so publishing
// takes no lock. Lookups hold the cache's shared state, not the cache, so a
// lookup may outlive the last reference to the cache; the caller of
// `shutdown` keeps the cache until that call ends. Releasing the cache aborts
// the refresh task.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "prod/channel/client_caches.h"
#include "prod/contracts.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod {

class ChannelStatusCache final : public channel::ChannelStatusSource {
 public:
  // Entries idle for longer than this leave the cache at the next cycle.
  static constexpr platform::Duration kIdleEviction = std::chrono::seconds(2);
  // Longest wait of a lookup for the refresh task.
  static constexpr std::chrono::seconds kRefreshWaitLimit{300};

  // The shared state of the cache, its lookups and its refresh task.
  struct Shared;

  // Starts the refresh task (its first cycle runs at once) on the runtime of
  // the calling task, else on the process-wide runtime; a missing runtime is
  // the error and nothing is started. Paces it every
  // `channel_status_cache_refresh_interval_seconds` of `config` on `clock`
  // (the runtime's clock when not given).
  static util::Result<std::shared_ptr<ChannelStatusCache>> create(
      util::ClientIdentifier client_identifier,
      std::shared_ptr<const cv_client::CvManagementClient> mgmt_client, const util::Config& config,
      util::ClientErrorSender client_error_sender, platform::Clock* clock = nullptr);

  ~ChannelStatusCache() override;
  ChannelStatusCache(const ChannelStatusCache&) = delete;
  ChannelStatusCache& operator=(const ChannelStatusCache&) = delete;

  // The statuses of `channel_names` that the service reported, by name; a
  // name the service does not know is left out. Waits for the next refresh
  // cycle when a name has no status yet. Errors: `Fatal` after 300 s without
  // an answer; the shutdown reason (or `Fatal` without one) when a shutdown
  // removes a waited-for entry.
  platform::Task<util::Result<std::map<std::string, CoreChannelStatus>>> get_cached_values(
      std::vector<std::string> channel_names) const;

  // One channel's status; `ChannelNotFound` (with the bare name) when the
  // service does not report it.
  platform::Task<util::Result<CoreChannelStatus>> get_cached_value(
      std::string channel_name) const override;

  // Keeps `reason` when it is the first one given, removes every entry (so
  // waiting lookups fail with the kept reason) and aborts the refresh task,
  // logging whether it had already finished; returns once the task has
  // ended (see platform::wait_for_end). Harmless to repeat, also at once.
  platform::Task<void> shutdown(std::optional<util::IngestError> reason) const;

  const util::ClientIdentifier& client_identifier() const;
  // Whether the refresh task has ended (by itself, or aborted).
  bool is_refresh_task_finished() const { return refresh_task_.is_finished(); }
  // Refresh cycles ended so far (successful or not), each counted once its
  // statuses are published.
  uint64_t refresh_cycles_ForTest() const;

 private:
  ChannelStatusCache(std::shared_ptr<Shared> shared, platform::JoinHandle<void> refresh_task);

  std::shared_ptr<Shared> shared_;
  platform::AbortOnDrop<void> refresh_task_;
};

}  // namespace orrery::prod
