/*
 * Keeps the channel's forced-file-mode window as a single end instant. force_file_mode works that
 * end out from the configured length, or from kFallbackWindow when that overflows, and stores it
 * under the writer lock. should_force_file_mode copies the end under the reader lock and compares
 * it with the clock after releasing it. The end starts at the construction instant, so nothing is
 * forced until the first force_file_mode.
 */
#include "prod/channel/mode_selector.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/logging/log.h"

namespace orrery::prod::channel {

namespace {

constexpr const char* kLogTarget = "core::prod::channel::mode_selector";

using platform::Duration;
using platform::TimePoint;

// `now + span`, or none when the instant cannot be represented.
std::optional<TimePoint> checked_add(TimePoint now, std::chrono::nanoseconds span) {
  Duration::rep sum = 0;
  // The builtin reports signed overflow of the tick sum instead of wrapping, so an end beyond the
  // clock's range becomes none rather than an instant in the past.
  if (__builtin_add_overflow(now.time_since_epoch().count(), span.count(), &sum)) {
    return std::nullopt;
  }
  return TimePoint(Duration(sum));
}

}  // namespace

ModeSelector::ModeSelector(const util::ChannelIdentifier& channel_identifier, util::Config config,
                           platform::Clock& clock)
    : channel_text_(channel_identifier.to_string()),
      config_(std::move(config)),
      clock_(clock),
      force_file_mode_end_time_(clock.now()) {}

bool ModeSelector::should_force_file_mode() const {
  const TimePoint now = clock_.now();
  std::shared_lock lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire)) {
    ORRERY_LOG_DEBUG(
        "Failed to acquire read lock on force_file_mode_end_time, defaulting to not forcing file "
        "mode");
    return false;
  }
  // The end is copied so the lock is released before the comparison and any logging.
  const TimePoint end = force_file_mode_end_time_;
  lock.unlock();
  // Example: a 60 s window opened at 100 s ends at 160 s; a call at 159.9 s forces file mode, and
  // a call at exactly 160 s does not.
  if (now >= end) return false;
  if (config_.ignore_switch_to_file_mode) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    ORRERY_LOG_WARN(
        "Ignoring SWITCH_TO_FILE_MODE server instruction because of config override for {} ms.",
        remaining.count());
    return false;
  }
  return true;
}

util::Status ModeSelector::force_file_mode() {
  const TimePoint now = clock_.now();
  // A length beyond what nanoseconds can count is an overflow as well.
  const util::Duration configured = config_.force_file_mode_seconds;
  std::optional<TimePoint> end;
  if (configured <=
      util::Duration::from_nanos(static_cast<uint64_t>(std::chrono::nanoseconds::max().count()))) {
    end = checked_add(now, configured.to_chrono());
  }
  if (!end) end = checked_add(now, kFallbackWindow);
  if (!end) {
    return util::IngestError(util::IngestError::NonFatal{fmt::format(
        "Failed to calculate force file mode end time for {} due to overflow", channel_text_)});
  }
  std::unique_lock lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire)) {
    return util::IngestError(util::IngestError::MutexLockFailed{"mode_selector"});
  }
  force_file_mode_end_time_ = *end;
  return util::ok_status();
}

}  // namespace orrery::prod::channel
