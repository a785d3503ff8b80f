/*
 * Tests the runtime's time facilities: conversions of durations and deadlines that saturate
 * instead of overflowing, the real clock's wall and coarse readings, and a ManualClock whose
 * virtual time moves only when advanced. Sleeps, timeouts and lock waits run on the runtime
 * against either clock. Tests on a ManualClock first wait until the spawned task has armed the
 * expected number of timers, and only then advance it, so no advance can come before the sleep it
 * is meant to end. Guard counts destroyed coroutine frames, which shows that aborts and elapsed
 * timeouts free the inner tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = std::chrono::milliseconds(5000);  // only bounds a failing test

// Unwraps the result of Runtime::create with value(); two worker threads unless asked otherwise.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 2) {
  return std::move(Runtime::create(threads)).value();
}

// Adds one to the counter when destroyed, so a coroutine that holds one reports when its frame is
// freed, whether it completed or was aborted; copying is deleted so each frame counts once.
struct Guard {
  explicit Guard(std::atomic<int>* c) : count(c) {}
  Guard(const Guard&) = delete;
  ~Guard() { count->fetch_add(1); }
  std::atomic<int>* count;
};

// A uint64 maximum of seconds lies beyond Duration's range and clamps to max; negative hours clamp
// to zero; 1.5 seconds as a double become exactly 1500 ms.
TEST(RuntimeClock, DurationsAndDeadlinesSaturateInsteadOfOverflowing) {
  EXPECT_EQ(to_duration(std::chrono::duration<uint64_t>(std::numeric_limits<uint64_t>::max())),
            Duration::max());
  EXPECT_EQ(to_duration(std::chrono::hours(-5)), Duration::zero());
  EXPECT_EQ(to_duration(std::chrono::duration<double>(1.5)), std::chrono::milliseconds(1500));
  EXPECT_EQ(to_duration(std::chrono::duration<double>(1e300)), Duration::max());
  EXPECT_EQ(to_duration(std::chrono::seconds(36000)), std::chrono::seconds(36000));
  // deadline_after clamps at TimePoint::max: max minus 1s plus 10s would overflow, so it gives
  // max, while 1s plus 2s is an ordinary 3s.
  const TimePoint near_end = TimePoint::max() - 1s;
  EXPECT_EQ(deadline_after(near_end, 10s), TimePoint::max());
  EXPECT_EQ(deadline_after(TimePoint() + 1s, Duration::max()), TimePoint::max());
  EXPECT_EQ(deadline_after(TimePoint() + 1s, 2s), TimePoint() + 3s);
}

TEST(RuntimeClock, TheRuntimesClockReadsTheSystemsWallClock) {
  auto rt = make_runtime(1);
  // Brackets the runtime's reading between two system clock reads; process_wall_now, read later,
  // must not be earlier than it.
  const auto before = std::chrono::system_clock::now();
  const WallTime read = rt->handle().clock().wall_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  const WallTime process = process_wall_now();
  EXPECT_GE(process, read);
  EXPECT_LE(process, std::chrono::system_clock::now());
}

// The coarse reading runs on the same time line as the precise one, at most
// a tick behind and never ahead; a manual clock answers its own time.
TEST(RuntimeClock, CoarseReadingsLagThePreciseOnesByATickAtMostAndManualOnesAreExact) {
  auto rt = make_runtime(1);
  const Clock& real = rt->handle().clock();
  constexpr auto kTick = 10ms;  // the coarsest kernel tick the clock accepts
  for (int i = 0; i < 100; ++i) {
    const TimePoint before = real.now();
    const TimePoint coarse = real.coarse_now();
    const TimePoint after = real.now();
    ASSERT_LE(coarse, after);
    // The coarse reading may trail the earlier precise one by up to a tick, but never pass the
    // later one.
    ASSERT_GE(coarse, before - kTick);
  }

  // Built with a monotonic start and a wall start; its coarse reading equals its exact time, even
  // at a sub-tick step of 1500 us.
  ManualClock manual(TimePoint() + 1h, WallTime{} + 1000s);
  manual.advance(1500us);
  EXPECT_EQ(manual.coarse_now(), TimePoint() + 1h + 1500us);
}

TEST(RuntimeClock, AManualClocksWallTimeIsSetAndMovesWithItsMonotonicTime) {
  const TimePoint start = TimePoint() + 1h;
  const WallTime epoch{};
  ManualClock clock(start, epoch + 1000s);
  EXPECT_EQ(clock.wall_now(), epoch + 1000s);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), start + 1500ms);
  // 1000 s on the wall clock plus the 1500 ms advance gives 1001500 ms.
  EXPECT_EQ(clock.wall_now(), epoch + 1001500ms);

  // Set back, even before the epoch; the monotonic time does not move.
  clock.set_wall_now(epoch - 2s);
  EXPECT_EQ(clock.now(), start + 1500ms);
  EXPECT_EQ(clock.wall_now(), epoch - 2s);
  clock.advance(3s);
  // The advance counts from the wall time as set: minus 2 s plus 3 s gives plus 1 s.
  EXPECT_EQ(clock.wall_now(), epoch + 1s);

  // By default it starts at the system's wall clock and then only moves when
  // advanced.
  const auto before = std::chrono::system_clock::now();
  ManualClock fresh;
  const auto after = std::chrono::system_clock::now();
  const WallTime first = fresh.wall_now();
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  EXPECT_EQ(fresh.wall_now(), first);
  fresh.advance(10s);
  EXPECT_EQ(fresh.wall_now(), first + 10s);

  // Advanced to the end of time, the wall clock does not wrap around.
  clock.advance(Duration::max());
  EXPECT_EQ(clock.now(), TimePoint::max());
  EXPECT_GT(clock.wall_now(), epoch);
  // Where it would pass the end of its own range, it stops there.
  fresh.advance(Duration::max());
  EXPECT_EQ(fresh.wall_now(), WallTime::max());
}

// Each tick sleeps 10 s on the given clock and then sends its number; the queue holds 8, so all 3
// sends fit without a reader.
Task<void> ticker(Clock* clock, QueueSender<int> ticks, int count) {
  for (int i = 1; i <= count; ++i) {
    co_await clock->sleep(10s);
    (void)ticks.try_send(i);
  }
}

TEST(RuntimeClock, PeriodicWorkRunsInVirtualTime) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = bounded_queue<int>(8);
  auto task = rt->handle().spawn(ticker(&clock, std::move(tx), 3));
  for (int i = 1; i <= 3; ++i) {
    // The sleep must be armed before advancing: 9 s must not fire it, and the remaining 1 s must.
    ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
    clock.advance(9s);
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "fired early at tick " << i;
    clock.advance(1s);
    // Blocks on the receive, so the tick delivered by the worker is awaited rather than polled
    // for.
    auto tick = rt->handle().block_on([](QueueReceiver<int>* r) -> Task<std::optional<int>> {
      co_return co_await r->recv();
    }(&rx));
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value(), i);
  }
  EXPECT_TRUE(task.join_blocking().value().is_completed());
}

Task<void> sleep_forever(Clock* clock, std::atomic<int>* destroyed) {
  Guard guard(destroyed);
  // The uint64 maximum of seconds saturates to the end of time; the failure line runs only if that
  // sleep ever fires.
  co_await clock->sleep(std::chrono::duration<uint64_t>(std::numeric_limits<uint64_t>::max()));
  ADD_FAILURE() << "a sleep at the end of time fired";
}

TEST(RuntimeClock, AHugeSleepNeverFiresAndAbortDisarmsIt) {
  auto rt = make_runtime();
  std::atomic<int> destroyed{0};
  ManualClock manual;
  auto on_manual = rt->handle().spawn(sleep_forever(&manual, &destroyed));
  auto on_real = rt->handle().spawn(sleep_forever(&rt->handle().clock(), &destroyed));
  // The real clock gives no waiting helper here, so its pending timer count is polled until the
  // second sleep is armed, bounded by kLimit.
  ASSERT_TRUE(manual.wait_for_pending_timers(1, kLimit));
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (rt->handle().clock().pending_timers() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(rt->handle().clock().pending_timers(), 1u);
  // The second advance starts from the saturated TimePoint::max and still must not fire a deadline
  // at the end of time.
  manual.advance(Duration::max());
  manual.advance(Duration::max());
  EXPECT_FALSE(on_manual.is_finished());
  on_manual.abort();
  on_real.abort();
  EXPECT_TRUE(on_manual.join_blocking().value().is_aborted());
  EXPECT_TRUE(on_real.join_blocking().value().is_aborted());
  // Both frames were destroyed by abort, and each clock's pending count drops to zero, so aborting
  // also disarms the timers.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(manual.pending_timers(), 0u);
  EXPECT_EQ(rt->handle().clock().pending_timers(), 0u);
}

Task<int> slow_value(Clock* clock, Duration d, int value, std::atomic<int>* destroyed) {
  Guard guard(destroyed);
  co_await clock->sleep(d);
  co_return value;
}

TEST(RuntimeClock, TimeoutGivesTheValueInTimeAndDestroysTheInnerFramesWhenLate) {
  auto rt = make_runtime();
  ManualClock clock;
  std::atomic<int> destroyed{0};

  auto in_time = rt->handle().spawn([](Clock* c, std::atomic<int>* d) -> Task<int> {
    auto r = co_await timeout(*c, 5s, slow_value(c, 3s, 7, d));
    co_return r.elapsed() ? -1 : r.value();
  }(&clock, &destroyed));
  // Two timers: the 5 s limit and the 3 s inner sleep. Advancing 3 s ends the sleep first, so the
  // value 7 wins and the limit's timer goes.
  ASSERT_TRUE(clock.wait_for_pending_timers(2, kLimit));
  clock.advance(3s);
  EXPECT_EQ(in_time.join_blocking().value().value(), 7);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(clock.pending_timers(), 0u) << "the time limit's timer must be disarmed";

  auto late = rt->handle().spawn([](Clock* c, std::atomic<int>* d) -> Task<int> {
    auto r = co_await timeout(*c, 5s, slow_value(c, 10s, 7, d));
    co_return r.elapsed() ? -1 : r.value();
  }(&clock, &destroyed));
  // Inner sleep 10 s, limit 5 s: advancing 5 s elapses the limit, giving -1, and the inner frame
  // is destroyed with its sleep disarmed.
  ASSERT_TRUE(clock.wait_for_pending_timers(2, kLimit));
  clock.advance(5s);
  EXPECT_EQ(late.join_blocking().value().value(), -1);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(clock.pending_timers(), 0u) << "the inner sleep must be disarmed";
}

Task<int> nested_timeouts(Clock* c, std::atomic<int>* d) {
  // The outer limit passes first: both the inner limit and its task go.
  auto outer = co_await timeout(*c, 2s, [](Clock* c2, std::atomic<int>* d2) -> Task<int> {
    auto inner = co_await timeout(*c2, 8s, slow_value(c2, 20s, 1, d2));
    co_return inner.elapsed() ? -2 : inner.value();
  }(c, d));
  co_return outer.elapsed() ? -1 : outer.value();
}

TEST(RuntimeClock, AnOuterTimeoutEndsNestedOnes) {
  auto rt = make_runtime();
  ManualClock clock;
  std::atomic<int> destroyed{0};
  auto task = rt->handle().spawn(nested_timeouts(&clock, &destroyed));
  // Three timers: the outer 2 s limit, the inner 8 s limit and the 20 s sleep; the one destroyed
  // frame is slow_value's.
  ASSERT_TRUE(clock.wait_for_pending_timers(3, kLimit));
  clock.advance(2s);
  EXPECT_EQ(task.join_blocking().value().value(), -1);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(RuntimeClock, AZeroTimeoutStillReturnsAnInnerTaskThatNeedsNoWait) {
  auto rt = make_runtime();
  auto r = rt->handle().block_on([]() -> Task<int> {
    // Uses the runtime's own clock; the inner task completes without suspending, so even a zero
    // limit returns its value.
    auto ready = co_await timeout(0s, [](int v) -> Task<int> { co_return v; }(5));
    co_return ready.elapsed() ? -1 : ready.value();
  }());
  EXPECT_EQ(r.value(), 5);
}

Task<bool> lock_under_timeout(Clock* clock, Mutex<int>* mutex) {
  auto r = co_await timeout(*clock, 1s, [](Mutex<int>* m) -> Task<void> {
    auto guard = co_await m->lock();
    ++*guard;
  }(mutex));
  // True when the 1 s limit passed while the task still waited for the mutex.
  co_return r.elapsed();
}

TEST(RuntimeClock, ATimedOutLockWaiterLeavesTheLockUsable) {
  auto rt = make_runtime();
  ManualClock clock;
  Mutex<int> mutex(0);
  // Held by the test thread, so the task's lock must queue; the limit is its only timer.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto waiter = rt->handle().spawn(lock_under_timeout(&clock, &mutex));
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  clock.advance(1s);
  EXPECT_TRUE(waiter.join_blocking().value().value());
  held.reset();
  // Had the timed-out waiter stayed queued, the lock would now be handed to
  // it and never come back.
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  // Still 0: the timed-out waiter never got to increment it.
  EXPECT_EQ(**again, 0);
}

TEST(RuntimeClock, RealTimersFireOnTheRuntime) {
  auto rt = make_runtime();
  const auto start = std::chrono::steady_clock::now();
  auto r = rt->handle().block_on([]() -> Task<bool> {
    co_await sleep(2ms);
    co_await sleep_until(std::chrono::steady_clock::now() + 1ms);
    Notify never;
    auto elapsed =
        co_await timeout(1ms, [](Notify* n) -> Task<void> { co_await n->notified(); }(&never));
    co_return elapsed.elapsed();
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  // At least the 2 ms sleep plus the 1 ms limit; the Notify is never signalled, so the timeout
  // must elapse.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
}

}  // namespace
}  // namespace orrery::platform
