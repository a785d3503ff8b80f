#pragma once

// A client's open channels, by name: the one place where the client finds a
// channel. Besides registration and lookup it carries the client-wide channel
// operations (flush, invalidate, wait for flush, close) and a background task
// that publishes the number of invalid channels every 60 seconds.
//
//   auto cache = ChannelCache::create(client_id);            // starts the reporter
//   cache.value()->add("c1", channel);                        // ChannelAlreadyExists when cached
//   co_await cache.value()->close_for_all(true, std::chrono::seconds(30));
//
// Thread contract: every member may be called from any thread at once. One
// read-write lock guards the map and the closed flag; it is held only for
// the map operation itself, never across a wait or a call into a channel, so
// a channel's close road may remove itself while close_for_all waits for it.
// Client-wide operations work on a snapshot taken at their start. A write
// section that fails midway (an exception escapes under the write lock)
// marks the lock unusable for good: every later operation that takes it
// answers MutexLockFailed "channels". Releasing the cache aborts the reporter
// task first; tasks started by wait_for_flush_for_all and close_for_all are
// aborted when the operation that started them is.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "prod/channel/channel.h"
#include "prod/channel/client_caches.h"
#include "util/client_identifier.h"
#include "util/ingest_result.h"

namespace orrery::prod {

class ChannelCache final : public channel::ChannelRemover {
 public:
  // The state shared by the cache and its reporter task: the map from the
  // channel name as the host gave it to the shared channel, and the closed
  // flag (set once by close_for_all, never cleared).
  struct State;

  // Makes the empty cache, its two gauges ("channels_gauge" and
  // "invalid_channels_gauge", telemetry-labelled) and starts the reporter on
  // the runtime of the calling task, else the process-wide one. Without a
  // runtime, its error, with nothing left running. The reporter paces itself
  // on `clock` (the runtime's clock when null), which must outlive it.
  static util::Result<std::shared_ptr<ChannelCache>> create(
      util::ClientIdentifier client_identifier, platform::Clock* clock = nullptr);

  ~ChannelCache() override;
  ChannelCache(const ChannelCache&) = delete;
  ChannelCache& operator=(const ChannelCache&) = delete;

  // Aborts the reporter and returns once it has ended (see
  // platform::wait_for_end). The cache must outlive the call.
  platform::Task<void> stop_reporter() const;

  // Checks, in this order: the lock is unusable (MutexLockFailed
  // "channels"), the cache is closed (ClosedClientError naming the
  // client), the name is cached (ChannelAlreadyExists with the bare name);
  // else inserts. On failure the cached entry is untouched.
  util::Status add(const std::string& channel_name, std::shared_ptr<channel::Channel> channel);
  // The channel cached under the name, or null. Works after close_for_all.
  util::Result<std::shared_ptr<channel::Channel>> get(std::string_view channel_name) const;
  // Removes the entry only when it is `channel` itself (a close racing a
  // reopen of the name never removes the newer channel) and returns it;
  // null when the name is absent or holds another channel.
  util::Result<std::shared_ptr<channel::Channel>> remove(std::string_view channel_name,
                                                         const channel::Channel* channel) override;

  // Kicks every cached channel's processor; the failures come back together
  // as one Fatal "Failed to initiate flush for some channels: ...".
  util::Status initiate_flush_for_all() const;
  // Invalidates every cached channel with a copy of `error`; the result of
  // each, by channel name.
  util::Result<std::map<std::string, util::Status>> invalidate_for_all(
      const util::IngestError& error) const;
  // Waits for every cached channel's flush concurrently, one task each. All
  // failures timeouts: ClientWaitForFlushTimeout naming them; else Fatal.
  platform::Task<util::Status> wait_for_flush_for_all(
      std::optional<std::chrono::nanoseconds> timeout) const;
  // Marks the cache closed, then closes every cached channel (without a
  // service drop): concurrently when waiting for flush, else one after
  // another in the calling task. Failures: CloseAllChannelsFailedError.
  platform::Task<util::Status> close_for_all(bool wait_for_flush,
                                             std::optional<std::chrono::nanoseconds> timeout);

  const util::ClientIdentifier& client_identifier() const;

  // Runs a write section that fails midway (an exception escapes while the
  // write lock is held): the lock is marked unusable for good, and every
  // later operation answers MutexLockFailed "channels". Returns what the
  // failed section returned.
  util::Status fail_write_section_ForTest();

 private:
  class Impl;
  explicit ChannelCache(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The cached channels in no particular order; ignores the closed flag.
util::Result<std::vector<std::shared_ptr<channel::Channel>>> try_get_values_clone(
    const ChannelCache::State& state);

}  // namespace orrery::prod
