#pragma once

// Time for tasks: a Clock interface with the runtime's real clock and a
// manual clock for tests, timers (`sleep`, `sleep_until`) and time limits
// (`timeout`). A clock carries both the monotonic time that timers and
// intervals run on (`now`) and the wall-clock time that is compared with
// instants from elsewhere, such as expiry times a service hands out
// (`wall_now`): one clock is the one time source of whatever holds it.
//
// Deadlines never overflow: `now + duration` saturates at TimePoint::max(),
// which means "never" (such a timer does not fire, even on a manual clock
// advanced to the end of time), and durations of any representation (e.g.
// u64 seconds) are converted with saturation.
//
//   co_await sleep(std::chrono::milliseconds(10));           // runtime clock
//   co_await clock.sleep(period);                            // injected clock
//   auto r = co_await timeout(std::chrono::seconds(5), fetch());
//   if (r.elapsed()) ...; else use(r.value());

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "platform/runtime/task.h"
#include "platform/runtime/task_state.h"

namespace orrery::platform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
// Wall-clock time. It may step, and may read before the Unix epoch.
using WallTime = std::chrono::system_clock::time_point;

// The process's wall clock (the system clock): what the runtime's clock reads
// as wall time, and what code without a clock of its own reads.
inline WallTime process_wall_now() noexcept { return std::chrono::system_clock::now(); }

// Converts any duration to Duration, saturating at Duration::max(); negative
// spans become zero.
template <class Rep, class Period>
constexpr Duration to_duration(std::chrono::duration<Rep, Period> d) {
  using Target = Duration;
  if (d <= d.zero()) return Target::zero();
  using Common = std::chrono::duration<long double, std::nano>;
  const Common in_ns = std::chrono::duration_cast<Common>(d);
  const Common limit = std::chrono::duration_cast<Common>(Target::max());
  if (in_ns >= limit) return Target::max();
  if constexpr (std::is_integral_v<Rep>) {
    // Exact for every span that fits.
    return std::chrono::duration_cast<Target>(d);
  } else {
    return std::chrono::duration_cast<Target>(in_ns);
  }
}

// `now + d`, saturating at TimePoint::max().
constexpr TimePoint deadline_after(TimePoint now, Duration d) {
  if (d <= Duration::zero()) return now;
  if (now.time_since_epoch() > Duration::max() - d) return TimePoint::max();
  return now + d;
}

class Clock;

namespace detail {

struct TimerNode : WaitNode {
  TimePoint deadline{};
  uint64_t seq = 0;
};

struct TimerOrder {
  bool operator()(const TimerNode* a, const TimerNode* b) const noexcept {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
  }
};

// The clock of the runtime running the calling task.
Clock& current_clock() noexcept;

}  // namespace detail

// A monotonic clock with timers. Thread-safe. A clock must outlive every task
// sleeping on it.
class Clock {
 public:
  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Monotonic time; timers run on it.
  virtual TimePoint now() const = 0;
  // Wall-clock time: the process's wall clock unless a clock says otherwise
  // (the manual clock does).
  virtual WallTime wall_now() const { return process_wall_now(); }
  // The monotonic time as of the kernel's last tick (a few milliseconds at
  // most behind `now()`, never ahead of it), for stamps taken on hot paths
  // that need no more than milliseconds: it costs a fraction of a precise
  // reading. A clock that overrides `now` overrides this too (the manual
  // clock answers its own time).
  virtual TimePoint coarse_now() const;

  // Awaitable that completes at `deadline` (at once when it has passed).
  class Sleep {
   public:
    Sleep(Clock& clock, TimePoint deadline) noexcept : clock_(&clock) { node_.deadline = deadline; }
    Sleep(const Sleep&) = delete;
    Sleep& operator=(const Sleep&) = delete;
    ~Sleep() {
      if (node_.group != nullptr) clock_->remove_timer(&node_);
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      if (node_.deadline <= clock_->now() && node_.deadline != TimePoint::max()) return false;
      group_.task()->suspend(&group_, h);
      node_.group = &group_;
      clock_->add_timer(&node_);
      return true;
    }
    void await_resume() const noexcept {}

   private:
    Clock* clock_;
    detail::WaitGroup group_{};
    detail::TimerNode node_{};
  };

  Sleep sleep_until(TimePoint deadline) { return Sleep(*this, deadline); }
  template <class Rep, class Period>
  Sleep sleep(std::chrono::duration<Rep, Period> d) {
    return Sleep(*this, deadline_after(now(), to_duration(d)));
  }

  // Number of armed timers.
  std::size_t pending_timers() const;

  // For primitives with time limits. `add_timer` fires the node at once when
  // its deadline has passed; `remove_timer` is a no-op for a node that fired.
  void add_timer(detail::TimerNode* node);
  void remove_timer(detail::TimerNode* node);

 protected:
  Clock() = default;

  // Fires every timer due at `now`. Returns the earliest remaining deadline.
  std::optional<TimePoint> fire_due(TimePoint now);
  // Called with `timers_mu_` held after a timer was added; `earliest` tells
  // whether it is now the first deadline.
  virtual void on_timer_added(TimePoint deadline, bool earliest) = 0;
  // timers_mu_ held.
  std::optional<TimePoint> earliest_locked() const;
  std::size_t timer_count_locked() const { return timers_.size(); }

  mutable std::mutex timers_mu_;  // guards timers_ and next_seq_

 private:
  std::set<detail::TimerNode*, detail::TimerOrder> timers_;
  uint64_t next_seq_ = 0;
};

// A clock that moves only when told, for tests of periodic and time-limited
// work without real waiting. Its wall-clock time is set (by default to the
// system clock's reading at construction) and moves together with the
// monotonic time when the clock is advanced; it may be set before the Unix
// epoch. Not final: a test may override `wall_now` to watch or hold the
// readings.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::steady_clock::now(),
                       WallTime wall_start = process_wall_now()) noexcept
      : now_ns_(start.time_since_epoch().count()),
        wall_offset_ns_(wall_offset(wall_start, start)) {}

  TimePoint now() const override {
    return TimePoint(Duration(now_ns_.load(std::memory_order_acquire)));
  }
  // `now()` shifted by the set wall offset (saturating).
  WallTime wall_now() const override;
  // The manual time itself: it has no coarser reading.
  TimePoint coarse_now() const override { return now(); }
  // From now on the wall clock reads `wall` (and moves on from there).
  void set_wall_now(WallTime wall) noexcept;
  // Moves time forward (the wall clock too) and fires (wakes) every timer
  // that became due.
  void advance(Duration d);
  // Blocks the calling host thread until at least `count` timers are armed
  // or `limit` passed (real time). Returns whether the count was reached.
  bool wait_for_pending_timers(std::size_t count, std::chrono::milliseconds limit) const;

 protected:
  void on_timer_added(TimePoint deadline, bool earliest) override;

 private:
  static int64_t wall_offset(WallTime wall, TimePoint now) noexcept;

  std::atomic<Duration::rep> now_ns_;
  // Wall time less monotonic time, in nanoseconds.
  std::atomic<int64_t> wall_offset_ns_;
  mutable std::condition_variable timers_cv_;  // notified under timers_mu_
};

// Result of a time-limited operation.
template <class T>
class TimeoutResult {
 public:
  static TimeoutResult elapsed_result() { return TimeoutResult(); }
  explicit TimeoutResult(T value) : value_(std::move(value)) {}

  bool elapsed() const { return !value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  T* operator->() { return &*value_; }

 private:
  TimeoutResult() = default;
  std::optional<T> value_;
};

template <>
class TimeoutResult<void> {
 public:
  static TimeoutResult elapsed_result() { return TimeoutResult(true); }
  TimeoutResult() = default;

  bool elapsed() const { return elapsed_; }
  explicit operator bool() const { return !elapsed_; }

 private:
  explicit TimeoutResult(bool elapsed) : elapsed_(elapsed) {}
  bool elapsed_ = false;
};

// Awaitable of `timeout`: runs the inner task inline in the awaiting task;
// when the deadline passes first, the inner task's frames are destroyed at
// its suspension point (their RAII guards run) and the result is elapsed.
// An inner task that finishes is never reported as elapsed.
template <class T>
class TimeoutAwaiter {
 public:
  TimeoutAwaiter(Clock& clock, TimePoint deadline, Task<T> inner) noexcept
      : clock_(&clock), inner_(std::move(inner)), scope_(&detail::current_task_or_die()) {
    timer_.deadline = deadline;
  }
  TimeoutAwaiter(const TimeoutAwaiter&) = delete;
  TimeoutAwaiter& operator=(const TimeoutAwaiter&) = delete;
  ~TimeoutAwaiter() { close_scope(); }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    auto inner = inner_.release();
    scope_.inner = inner;
    scope_.continuation = h;
    scope_.group.task()->push_scope(&scope_);
    scoped_ = true;
    timer_.group = &scope_.group;
    clock_->add_timer(&timer_);
    return !detail::PromiseBase::run_inline(inner, inner.promise(), h);
  }
  TimeoutResult<T> await_resume() {
    if (scope_.expired) {
      close_scope();
      return TimeoutResult<T>::elapsed_result();
    }
    auto h = std::coroutine_handle<detail::Promise<T>>::from_address(
        std::exchange(scope_.inner, nullptr).address());
    close_scope();
    struct DestroyFrame {
      std::coroutine_handle<detail::Promise<T>> h;
      ~DestroyFrame() { h.destroy(); }
    } guard{h};
    if constexpr (std::is_void_v<T>) {
      h.promise().take();
      return TimeoutResult<void>();
    } else {
      return TimeoutResult<T>(h.promise().take());
    }
  }

 private:
  void close_scope() noexcept {
    if (timer_.group != nullptr) {
      clock_->remove_timer(&timer_);
      timer_.group = nullptr;
    }
    if (scoped_) {
      scope_.group.task()->remove_scope(&scope_);
      scoped_ = false;
    }
    if (scope_.inner) std::exchange(scope_.inner, nullptr).destroy();
  }

  Clock* clock_;
  Task<T> inner_;
  detail::TimeoutScope scope_;
  detail::TimerNode timer_{};
  bool scoped_ = false;
};

template <class T>
TimeoutAwaiter<T> timeout_at(Clock& clock, TimePoint deadline, Task<T> task) {
  return TimeoutAwaiter<T>(clock, deadline, std::move(task));
}
template <class T, class Rep, class Period>
TimeoutAwaiter<T> timeout(Clock& clock, std::chrono::duration<Rep, Period> limit, Task<T> task) {
  return TimeoutAwaiter<T>(clock, deadline_after(clock.now(), to_duration(limit)), std::move(task));
}
// On the clock of the runtime running the calling task.
template <class T, class Rep, class Period>
TimeoutAwaiter<T> timeout(std::chrono::duration<Rep, Period> limit, Task<T> task) {
  return timeout(detail::current_clock(), limit, std::move(task));
}

// Sleeps on the clock of the runtime running the calling task.
inline Clock::Sleep sleep_until(TimePoint deadline) {
  return detail::current_clock().sleep_until(deadline);
}
template <class Rep, class Period>
Clock::Sleep sleep(std::chrono::duration<Rep, Period> d) {
  return detail::current_clock().sleep(d);
}

}  // namespace orrery::platform
