#pragma once

// The forced-file-mode window of one channel. The service can tell a channel
// to stop sending rows inline, and repeated throttling of inline calls does
// the same: the informer then opens (or restarts) a window during which the
// data processor delivers every batch as a file fragment.
//
// Thread contract: shared by the channel, its processor task (reads) and its
// informer task (writes); any thread may call both operations at once. The
// end of the window sits behind a short reader-writer lock that is never held
// across a wait. The configuration is immutable.

#include <atomic>
#include <shared_mutex>
#include <string>

#include "platform/runtime/clock.h"
#include "util/channel_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::channel {

class ModeSelector {
 public:
  // The fallback length of a window whose configured length does not fit.
  static constexpr platform::Duration kFallbackWindow = std::chrono::seconds(1200);

  // Not forced until the first `force_file_mode`. `clock` (the runtime's
  // clock in production) must outlive the selector.
  ModeSelector(const util::ChannelIdentifier& channel_identifier, util::Config config,
               platform::Clock& clock);
  ModeSelector(const ModeSelector&) = delete;
  ModeSelector& operator=(const ModeSelector&) = delete;

  // True while the current monotonic time is strictly before the window's
  // end, unless `ignore_switch_to_file_mode` is set: then it answers false
  // and logs, on every call inside the window, the window's remaining time at
  // warn level. An unusable lock never forces file mode.
  bool should_force_file_mode() const;

  // Opens a window of `force_file_mode_seconds` from now, replacing any
  // earlier end. A length that cannot be added to the current instant gives
  // a window of 1200 s; when even that overflows, `NonFatal` "Failed to
  // calculate force file mode end time for {channel} due to overflow". An
  // unusable lock gives `MutexLockFailed` "mode_selector". On failure the
  // window is unchanged.
  util::Status force_file_mode();

  // The channel's configuration, whose mode thresholds the processor reads.
  const util::Config& config() const { return config_; }

  // Marks the lock unusable, as if a holder had failed while holding it.
  void poison_lock_ForTest() { poisoned_.store(true, std::memory_order_release); }

 private:
  const std::string channel_text_;
  const util::Config config_;
  platform::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  platform::TimePoint force_file_mode_end_time_;  // guarded by mutex_
};

}  // namespace orrery::prod::channel
