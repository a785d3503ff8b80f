/*
 * Runs the timer set shared by every Clock and the hand-driven ManualClock. Under timers_mu_,
 * add_timer either fires a timer at once or queues it in timers_, whose first element is taken as
 * the earliest deadline. fire_due pops and fires each due timer and reports the next deadline, and
 * remove_timer unlinks a queued timer. ManualClock keeps its time and a wall-clock offset in
 * atomics, and timers fire when advance moves the time forward.
 */
#include "platform/runtime/clock.h"

#include <time.h>

#include "platform/base/saturating.h"

namespace orrery::platform {

namespace {

// The coarse clocks move once per kernel tick; a kernel whose tick is
// coarser than this (or that lacks them) is read precisely instead.
constexpr long kCoarseEnoughNs = 10'000'000;

// Usable only when clock_getres succeeds and reports a tick of at most 10ms.
bool coarse_usable(clockid_t id) noexcept {
  timespec resolution{};
  return clock_getres(id, &resolution) == 0 && resolution.tv_sec == 0 &&
         resolution.tv_nsec <= kCoarseEnoughNs;
}

std::chrono::nanoseconds read(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// steady_clock reads CLOCK_MONOTONIC; the coarse variant runs on the same
// time line.
TimePoint Clock::coarse_now() const {
  // Checked once per process; later calls reuse the answer.
  static const bool usable = coarse_usable(CLOCK_MONOTONIC_COARSE);
  if (!usable) return now();
  return TimePoint(std::chrono::duration_cast<Duration>(read(CLOCK_MONOTONIC_COARSE)));
}

std::size_t Clock::pending_timers() const {
  std::lock_guard lock(timers_mu_);
  return timers_.size();
}

void Clock::add_timer(detail::TimerNode* node) {
  // Declared before the lock, so it is destroyed after the lock is released and anything its
  // destructor does runs outside timers_mu_.
  detail::Wakeups wake;
  std::lock_guard lock(timers_mu_);
  // A timer at TimePoint::max() is always queued and never fired here, even when now() has
  // saturated to that value.
  if (node->deadline <= now() && node->deadline != TimePoint::max()) {
    wake.fire(node);
    return;
  }
  node->seq = next_seq_++;
  const auto [it, inserted] = timers_.insert(node);
  node->linked = true;
  // Passes the new deadline and whether it is now the earliest; ManualClock uses this to wake
  // threads waiting for timers.
  on_timer_added(node->deadline, it == timers_.begin());
}

void Clock::remove_timer(detail::TimerNode* node) {
  std::lock_guard lock(timers_mu_);
  // The linked flag makes removing a timer that already fired, or was already removed, do nothing.
  if (!node->linked) return;
  timers_.erase(node);
  node->linked = false;
}

std::optional<TimePoint> Clock::fire_due(TimePoint now) {
  detail::Wakeups wake;
  std::lock_guard lock(timers_mu_);
  while (!timers_.empty()) {
    detail::TimerNode* node = *timers_.begin();
    // TimePoint::max() is the saturated "never": even a clock that reached
    // it does not fire such a timer.
    if (node->deadline > now || node->deadline == TimePoint::max()) return node->deadline;
    timers_.erase(timers_.begin());
    node->linked = false;
    wake.fire(node);
  }
  return std::nullopt;
}

std::optional<TimePoint> Clock::earliest_locked() const {
  // Takes no lock itself and reads timers_ as it stands.
  if (timers_.empty()) return std::nullopt;
  return (*timers_.begin())->deadline;
}

namespace {

int64_t nanos_of(std::chrono::nanoseconds d) noexcept { return d.count(); }

}  // namespace

int64_t ManualClock::wall_offset(WallTime wall, TimePoint now) noexcept {
  const int64_t wall_ns =
      nanos_of(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()));
  const int64_t now_ns =
      nanos_of(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()));
  int64_t offset = 0;
  // On overflow the offset saturates: a positive now with a far-negative wall time gives the
  // minimum, any other overflow the maximum.
  if (!__builtin_sub_overflow(wall_ns, now_ns, &offset)) return offset;
  return now_ns > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

WallTime ManualClock::wall_now() const {
  const int64_t now_ns =
      nanos_of(std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()));
  // The saturating add keeps an extreme offset from wrapping the wall time.
  const int64_t wall_ns = saturating_add(now_ns, wall_offset_ns_.load(std::memory_order_acquire));
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_ns)));
}

void ManualClock::set_wall_now(WallTime wall) noexcept {
  wall_offset_ns_.store(wall_offset(wall, now()), std::memory_order_release);
}

void ManualClock::advance(Duration d) {
  Duration::rep current = now_ns_.load(std::memory_order_acquire);
  Duration::rep next;
  // On CAS failure current is reloaded and the sum recomputed, so concurrent advances each add
  // their own d.
  do {
    next = deadline_after(TimePoint(Duration(current)), d).time_since_epoch().count();
  } while (!now_ns_.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
  // Reads now() again, so timers that fall due through another thread's concurrent advance fire as
  // well.
  fire_due(now());
}

bool ManualClock::wait_for_pending_timers(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(timers_mu_);
  // Returns false if limit passes before count timers are queued; the notify in on_timer_added is
  // what wakes it.
  return timers_cv_.wait_for(lock, limit, [&] { return timer_count_locked() >= count; });
}

void ManualClock::on_timer_added(TimePoint, bool) { timers_cv_.notify_all(); }

}  // namespace orrery::platform
