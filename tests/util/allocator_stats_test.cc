// Allocator statistics and the maintenance task, against a stand-in for the
// allocator's control calls (to make epochs and reads fail) and against the
// real jemalloc.

#include "util/allocator_stats.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/alloc/byte_allocator.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/runtime.h"
#include "support/runtime_for_test.h"
#include "util/stream.h"

namespace orrery::util {
namespace {

using namespace std::chrono_literals;

// Answers every statistic from a table; epochs fail from a given advance on.
class ScriptedControl final : public platform::alloc::AllocatorControl {
 public:
  // `n` counts this call too, starting at 1. With `fail_from` 2, the first advance succeeds and
  // the second and every later one return the error text. With 0, every advance succeeds.
  std::optional<std::string> advance_epoch() override {
    const int n = advances.fetch_add(1) + 1;
    if (fail_from > 0 && n >= fail_from) return std::string("Resource temporarily unavailable");
    return std::nullopt;
  }
  // An unknown name yields no value, which the code under test turns into a zero figure, as the
  // second test shows.
  std::optional<uint64_t> read(std::string_view name) override {
    std::lock_guard lock(mu);
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void decay_unused_pages() override { decays.fetch_add(1); }
  unsigned arena_count() override { return arenas.load(); }
  // Each purge is recorded in call order, so tests can tell which tick purged which arena.
  void purge_arena(unsigned index) override {
    std::lock_guard lock(mu);
    purged.push_back(index);
  }
  // Counts readings, so tests can check how often a trim was considered, separately from whether
  // one was done.
  uint64_t host_heap_free_bytes() override {
    host_free_reads.fetch_add(1);
    return host_free.load();
  }
  void trim_host_heap() override { host_trims.fetch_add(1); }

  // Under `mu`, because tests write values while a runtime worker may be reading them inside a
  // tick.
  void set(const std::string& name, uint64_t value) {
    std::lock_guard lock(mu);
    values[name] = value;
  }
  // Returns a copy, so callers can compare after the lock is dropped.
  std::vector<unsigned> purges() {
    std::lock_guard lock(mu);
    return purged;
  }

  std::atomic<int> advances{0};
  std::atomic<int> decays{0};
  std::atomic<int> host_trims{0};
  std::atomic<uint64_t> host_free{0};
  std::atomic<int> host_free_reads{0};
  // 1 makes every advance fail; 2 lets only the first succeed.
  std::atomic<int> fail_from{0};  // 0: never
  std::atomic<unsigned> arenas{0};
  std::mutex mu;
  std::vector<unsigned> purged;
  // The six figures are 1 to 6 in read order, so a swapped statistic shows up in the comparison.
  std::map<std::string, uint64_t> values{{"stats.allocated", 1}, {"stats.active", 2},
                                         {"stats.metadata", 3},  {"stats.resident", 4},
                                         {"stats.mapped", 5},    {"stats.retained", 6}};
};

// One epoch advance refreshes the figures before the six reads, and they land in the order
// allocated, active, metadata, resident, mapped, retained.
TEST(CollectAllocatorStats, ReadsTheSixStatisticsInOrder) {
  ScriptedControl control;
  EXPECT_EQ(allocator_stats::collect_allocator_stats(control), (AllocatorStats{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(control.advances.load(), 1);
}

// A single unreadable figure only zeroes its own slot, while a failed epoch zeroes the whole
// result.
TEST(CollectAllocatorStats, UnreadableFigureIsZeroAndFailedEpochIsAllZeros) {
  ScriptedControl control;
  control.values.erase("stats.metadata");
  EXPECT_EQ(allocator_stats::collect_allocator_stats(control), (AllocatorStats{1, 2, 0, 4, 5, 6}));
  control.fail_from = 1;
  EXPECT_EQ(allocator_stats::collect_allocator_stats(control), AllocatorStats{});
}

// A successful release advances the epoch four times. With `fail_from` 2 it stops right after the
// second, failing advance and reports a non-fatal error that wraps the allocator's text.
TEST(ReleaseMemoryToOs, AdvancesFourTimesAndStopsAtTheFirstFailure) {
  ScriptedControl ok;
  EXPECT_TRUE(allocator_stats::release_memory_to_os(ok).ok());
  EXPECT_EQ(ok.advances.load(), 4);

  ScriptedControl failing;
  failing.fail_from = 2;
  const Status status = allocator_stats::release_memory_to_os(failing);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(failing.advances.load(), 2);
  const auto* non_fatal = status.error().get_if<IngestError::NonFatal>();
  ASSERT_NE(non_fatal, nullptr);
  EXPECT_EQ(non_fatal->message, "Failed to advance epoch: Resource temporarily unavailable");
  // rfind with position 0 returns 0 only when the displayed text begins with that prefix.
  EXPECT_EQ(status.error().display().rfind("Unexpected failure that can be ignored: ", 0), 0u)
      << status.error().display();
}

// Each figure is divided by 1048576 and truncated: 1048575 gives 0, 3*1048576-1 gives 2, 64<<20
// gives 64 and 1<<40 gives 1048576.
TEST(StatsLogLine, WholeMegabytesRoundedDown) {
  const AllocatorStats stats{1048575, 1048576, 3 * 1048576 - 1, 0, 64ull << 20, 1ull << 40};
  EXPECT_EQ(allocator_stats::stats_log_line(stats),
            "jemalloc stats: allocated=0MB, active=1MB, metadata=2MB, resident=0MB, mapped=64MB, "
            "retained=1048576MB");
}

TEST(MaintenanceLoop, LogsAtOnceThenEveryMinuteAfterReleasing) {
  // Declared before the runtime: an aborted task's frames are destroyed on a
  // worker, and the runtime's destructor waits for that.
  platform::ManualClock clock;
  ScriptedControl control;
  auto rt = platform::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  platform::logging::CaptureForTest logs(platform::logging::Level::Debug);
  platform::AbortOnDrop<void> task(
      rt.value()->handle().spawn(allocator_stats::allocator_maintenance_loop(clock, control)));
  // The loop has finished its first pass once it is waiting on its one timer.
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  const std::string line =
      "jemalloc stats: allocated=0MB, active=0MB, metadata=0MB, resident=0MB, mapped=0MB, "
      "retained=0MB";
  EXPECT_EQ(logs.count(line), 1u);
  // The scripted values 1 to 6 bytes all print as 0MB, which is why this one line is expected at
  // every pass.
  EXPECT_EQ(control.advances.load(), 1) << "the first pass only reads the statistics";

  clock.advance(59s);
  // At 59 s the timer has not fired, so after the runtime idles, the count must still be one.
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(logs.count(line), 1u);
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(logs.count(line), 2u);
  // The second pass runs the release (four advances) and then the collection (one more), after the
  // single advance of the first pass.
  EXPECT_EQ(control.advances.load(), 1 + 4 + 1);

  // A failing epoch is logged at warn level; the task goes on with zeros.
  control.fail_from = 1;
  // With every epoch failing, the release stops at its first advance and the collection falls back
  // to zeros. The zeros print as the same all-0MB line, so the count reaches three.
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_TRUE(logs.contains(
      "Failed to release memory to OS: Unexpected failure that can be ignored: Failed to advance "
      "epoch: Resource temporarily unavailable"));
  EXPECT_EQ(logs.count(line), 3u);
}

// The statistics line is logged at debug level only, so an Info capture sees nothing. The release
// and collection still run: 1 + 4 + 1 advances over two passes.
TEST(MaintenanceLoop, SilentWithoutDebugLogging) {
  // Declared before the runtime: an aborted task's frames are destroyed on a
  // worker, and the runtime's destructor waits for that.
  platform::ManualClock clock;
  ScriptedControl control;
  auto rt = platform::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  platform::AbortOnDrop<void> task(
      rt.value()->handle().spawn(allocator_stats::allocator_maintenance_loop(clock, control)));
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(control.advances.load(), 6);
  EXPECT_TRUE(logs.lines().empty());
}

// One arena's counts at a tick: small and large allocations and frees
// counted so far, and the freed pages it keeps.
struct ArenaCounts {
  // In the order small.nmalloc, small.ndalloc, large.nmalloc, large.ndalloc, matching the names
  // `show_arena` writes.
  std::array<uint64_t, 4> counters;
  uint64_t kept;
};

// Publishes one arena's figures under "stats.arenas.<index>.", with the kept pages as "pdirty",
// for the next tick to read.
void show_arena(ScriptedControl& control, unsigned index, const ArenaCounts& counts) {
  const std::string prefix = "stats.arenas." + std::to_string(index) + ".";
  const char* names[] = {"small.nmalloc", "small.ndalloc", "large.nmalloc", "large.ndalloc"};
  for (std::size_t i = 0; i < 4; ++i) control.set(prefix + names[i], counts.counters[i]);
  control.set(prefix + "pdirty", counts.kept);
}

// A busy arena: its allocations move at every tick; `kept` at tick i.
std::vector<ArenaCounts> busy(int ticks, const std::function<uint64_t(int)>& kept) {
  std::vector<ArenaCounts> out;
  // small.nmalloc equals i, so the counts change at every tick and the arena never looks idle.
  for (int i = 1; i <= ticks; ++i) out.push_back({{uint64_t(i), 0, 0, 0}, kept(i)});
  return out;
}

// The first case traces as follows. Tick 1 sees the arena, ticks 2 and 3 are quiet, so it is
// purged at tick 3. At ticks 4 and 5 it keeps nothing, so it is not purged again. In the sixth
// case, the dip at tick 11 keeps the first 20-tick window from purging, and the next purge comes
// at tick 40.
TEST(UnusedPagePurger, ReturnsThePagesOfIdleArenasAndOfASurplusKeptThroughAWindow) {
  static_assert(allocator_stats::kIdleTicksBeforePurge == 2);
  static_assert(allocator_stats::kSurplusWindowTicks == 20);
  constexpr uint64_t kSurplus = allocator_stats::kSurplusPages;
  struct Case {
    const char* name;
    std::vector<ArenaCounts> ticks;
    std::vector<int> purged_at;  // 1-based ticks
  };
  const Case cases[] = {
      {"idle from the start: returned at the second quiet tick, once",
       {{{5, 5, 1, 1}, 100},
        {{5, 5, 1, 1}, 100},
        {{5, 5, 1, 1}, 100},
        {{5, 5, 1, 1}, 0},
        {{5, 5, 1, 1}, 0}},
       {3}},
      {"every counter is activity; two quiet ticks after the last",
       {{{1, 0, 0, 0}, 100},
        {{1, 1, 0, 0}, 100},
        {{1, 1, 1, 0}, 100},
        {{1, 1, 1, 1}, 100},
        {{1, 1, 1, 1}, 100},
        {{1, 1, 1, 1}, 100}},
       {6}},
      {"quiet, then busy again before the second quiet tick",
       {{{1, 1, 0, 0}, 100},
        {{1, 1, 0, 0}, 100},
        {{2, 2, 0, 0}, 100},
        {{2, 2, 0, 0}, 100},
        {{3, 2, 0, 0}, 100}},
       {}},
      {"idle with nothing kept", {{{5, 5, 0, 0}, 0}, {{5, 5, 0, 0}, 0}, {{5, 5, 0, 0}, 0}}, {}},
      {"busy, kept a surplus at every tick: once per window",
       busy(41, [&](int) { return kSurplus; }),
       {20, 40}},
      {"busy, kept less than the surplus once: the window restarts",
       busy(40, [&](int i) { return i == 11 ? kSurplus - 1 : kSurplus * 8; }),
       {40}},
      {"busy, kept little", busy(40, [](int) { return uint64_t{5}; }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedControl control;
    // Arena 0 was never made: it has no statistics and is passed over.
    control.arenas = 2;
    allocator_stats::UnusedPagePurger purger(true);
    std::vector<int> purged_at;
    for (std::size_t tick = 0; tick < c.ticks.size(); ++tick) {
      show_arena(control, 1, c.ticks[tick]);
      // Purges appended between `before` and the read after the tick belong to this tick, recorded
      // as a 1-based tick number.
      const std::size_t before = control.purges().size();
      purger.tick(control);
      const std::vector<unsigned> purges = control.purges();
      for (std::size_t i = before; i < purges.size(); ++i) {
        EXPECT_EQ(purges[i], 1u);
        purged_at.push_back(static_cast<int>(tick) + 1);
      }
    }
    EXPECT_EQ(purged_at, c.purged_at);
    // Each tick advances the epoch exactly once before reading counts.
    EXPECT_EQ(control.advances.load(), static_cast<int>(c.ticks.size()));
  }
}

// Which of two arenas allocated or freed before each tick (1: it did).
using Moves = std::vector<std::array<int, 2>>;

// For example, bursts(2, 3) gives {1,0}, {0,0}, {0,0}, {1,0}, {0,0}, {0,0}, that is, two quiet
// ticks after each burst.
Moves quiet(int ticks) { return Moves(static_cast<std::size_t>(ticks), {0, 0}); }
Moves moving(int ticks, std::array<int, 2> moved) {
  return Moves(static_cast<std::size_t>(ticks), moved);
}
// `count` bursts on the first arena, `apart` ticks from one to the next.
Moves bursts(int count, int apart) {
  Moves out;
  for (int i = 0; i < count; ++i) {
    out.push_back({1, 0});
    for (int j = 1; j < apart; ++j) out.push_back({0, 0});
  }
  return out;
}
// Concatenates the parts in order, so tick numbers in a case add up across them.
Moves script(std::initializer_list<Moves> parts) {
  Moves out;
  for (const Moves& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct HostTrimCase {
  const char* name;
  Moves moves;
  uint64_t free_bytes;          // what the host's heap holds free
  std::vector<int> trimmed_at;  // 1-based ticks
  int reads;                    // readings of the host heap's free bytes
};

// Both arenas show nmalloc and ndalloc equal to a running count that grows whenever the arena
// moves, and 10 kept pages. A tick returning true marks a trim as due; the control's own trim
// counter must stay at zero.
void expect_host_trims(const HostTrimCase& c) {
  SCOPED_TRACE(c.name);
  ScriptedControl control;
  control.arenas = 2;
  control.host_free = c.free_bytes;
  allocator_stats::UnusedPagePurger purger(true);
  std::array<uint64_t, 2> counts{1, 1};
  std::vector<int> trimmed_at;
  for (std::size_t tick = 0; tick < c.moves.size(); ++tick) {
    for (unsigned arena = 0; arena < 2; ++arena) {
      counts[arena] += static_cast<uint64_t>(c.moves[tick][arena]);
      show_arena(control, arena, {{counts[arena], counts[arena], 0, 0}, 10});
    }
    if (purger.tick(control)) trimmed_at.push_back(static_cast<int>(tick) + 1);
  }
  EXPECT_EQ(trimmed_at, c.trimmed_at);
  EXPECT_EQ(control.host_free_reads.load(), c.reads);
  EXPECT_EQ(control.host_trims.load(), 0) << "the tick leaves the trim to its caller";
  // Whatever the case, two trims are never closer than the trim interval.
  for (std::size_t i = 1; i < trimmed_at.size(); ++i) {
    EXPECT_GE(trimmed_at[i] - trimmed_at[i - 1], allocator_stats::kHostTrimIntervalTicks);
  }
}

// At one tick per half second, 20 quiet ticks are ten seconds and the 60-tick interval is thirty
// seconds.
constexpr int kQuiet = allocator_stats::kHostTrimQuietTicks;
constexpr int kInterval = allocator_stats::kHostTrimIntervalTicks;
constexpr uint64_t kMuchFree = allocator_stats::kHostTrimMinFreeBytes;

TEST(UnusedPagePurger, TrimsTheHostHeapOnceEveryArenaWentQuietLongAfterActivity) {
  static_assert(kQuiet == 20 && kInterval == 60, "ten seconds of quiet, thirty between trims");
  // In the second case, tick 1 sees the arenas, ticks 2 and 3 move and quiet starts at tick 4, so
  // the trim falls at 3 + 20 = 23. In the fifth case the first trim is at 22. The move at tick 28
  // is quiet again by tick 48, but the interval delays the trim to 22 + 60 = 82.
  const HostTrimCase cases[] = {
      {"never active: nothing was freed",
       script({quiet(1), quiet(3 * kInterval)}),
       kMuchFree,
       {},
       0},
      {"one arena busy, then idle: trimmed once the quiet lasted",
       script({quiet(1), moving(2, {1, 0}), quiet(2 * kQuiet)}),
       kMuchFree,
       {3 + kQuiet},
       1},
      {"the arenas go quiet at different ticks: the later one decides",
       script({quiet(1), moving(1, {1, 1}), moving(2, {0, 1}), quiet(2 * kQuiet)}),
       kMuchFree,
       {4 + kQuiet},
       1},
      {"busy again long after the trim: trimmed again once quiet",
       script({quiet(1), moving(1, {1, 0}), quiet(kInterval + 10), moving(1, {0, 1}),
               quiet(2 * kQuiet)}),
       kMuchFree,
       {2 + kQuiet, 2 + kInterval + 11 + kQuiet},
       2},
      {"busy again soon after the trim: trimmed again once the interval is over",
       script(
           {quiet(1), moving(1, {1, 0}), quiet(kQuiet + 5), moving(1, {0, 1}), quiet(kInterval)}),
       kMuchFree,
       {2 + kQuiet, 2 + kQuiet + kInterval},
       2},
      {"never quiet for long enough", script({quiet(1), bursts(12, kQuiet)}), kMuchFree, {}, 0},
  };
  for (const HostTrimCase& c : cases) expect_host_trims(c);
}

// Regression: the host's heap was trimmed each time the arenas went idle for
// a second after activity, so a host sending bursts a few seconds apart had
// it walked under its locks after every burst, while building the next one,
// however little it held free.
TEST(UnusedPagePurger, HostHeapTrimsBetweenBurstsAreRareAndNeedMuchFree) {
  // In the second case, bursts come at ticks 2, 27, 52, 77 and so on. The trim at 22 blocks
  // further trims until 82, so the next trim waits for 20 quiet ticks after burst 77 and lands at
  // 97. Then come 172 and 247. The last burst, at 277, ends the script at 301, before 247 + 60.
  const HostTrimCase cases[] = {
      {"bursts 1.5 s apart for two minutes: one trim, once they stopped",
       script({quiet(1), bursts(80, 3), quiet(kQuiet)}),
       kMuchFree,
       {2 + 79 * 3 + kQuiet},
       1},
      {"bursts 12.5 s apart: at most one trim per interval",
       script({quiet(1), bursts(12, kQuiet + 5)}),
       kMuchFree,
       {22, 97, 172, 247},
       4},
      {"little free: never trimmed, looked at once per quiet spell",
       script({quiet(1), moving(1, {1, 0}), quiet(kQuiet + 5), moving(1, {1, 0}),
               quiet(kInterval + kQuiet)}),
       kMuchFree - 1,
       {},
       2},
  };
  for (const HostTrimCase& c : cases) expect_host_trims(c);
}

// With every epoch failing, the tick reads no arena counts, so nothing is purged, but the decay
// call still runs at every tick.
TEST(UnusedPagePurger, StaleCountsReturnNothing) {
  ScriptedControl control;
  control.arenas = 1;
  show_arena(control, 0, {{1, 1, 0, 0}, 100});
  allocator_stats::UnusedPagePurger purger(true);
  control.fail_from = 1;
  for (int tick = 0; tick < 5; ++tick) purger.tick(control);
  EXPECT_TRUE(control.purges().empty());
  EXPECT_EQ(control.decays.load(), 5) << "jemalloc's own clock is still looked at";
  // The failed ticks counted nothing: the arena is first seen now.
  control.fail_from = 0;
  // This first good tick only sees the arena, and this second one is its first quiet tick.
  purger.tick(control);
  purger.tick(control);
  EXPECT_TRUE(control.purges().empty());
  // The second quiet tick after the arena is seen is when its pages are returned.
  purger.tick(control);
  EXPECT_EQ(control.purges(), std::vector<unsigned>{0});
}

// Ticks fall at 500 ms, 1000 ms and 1500 ms. Each one decays once and advances the epoch once.
TEST(UnusedPageDecayLoop, TicksEveryHalfSecond) {
  platform::ManualClock clock;
  ScriptedControl control;
  control.arenas = 1;
  show_arena(control, 0, {{7, 7, 0, 0}, 100});
  auto rt = platform::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  platform::AbortOnDrop<void> task(
      rt.value()->handle().spawn(allocator_stats::unused_page_decay_loop(clock, control)));
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  EXPECT_EQ(control.decays.load(), 0) << "nothing at start";
  // 499 ms is one millisecond short of the first tick.
  clock.advance(499ms);
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(control.decays.load(), 0);
  for (int tick = 1; tick <= 3; ++tick) {
    clock.advance(tick == 1 ? 1ms : 500ms);
    ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
    ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
    EXPECT_EQ(control.decays.load(), tick);
    EXPECT_EQ(control.advances.load(), tick);
    // Seen at the first tick, quiet at the next two: returned at the third.
    EXPECT_EQ(control.purges().size(), tick == 3 ? 1u : 0u) << "tick " << tick;
  }
}

// The trim holds its worker for as long as it walks the host's heap: it
// waits for a CPU-bound permit, and a runtime of one worker never trims.
TEST(UnusedPageDecayLoop, TrimsTheHostHeapUnderACpuBoundPermitAndNeverWithOneWorker) {
  // Every CPU-bound permit is held first, so the trim can only wait. Tick 1 sees the arena, tick 2
  // moves it, and ticks 3 to 22 are quiet, so the trim falls due at tick 22.
  for (const std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(workers);
    platform::ManualClock clock;
    ScriptedControl control;
    control.arenas = 1;
    control.host_free = kMuchFree;
    show_arena(control, 0, {{1, 1, 0, 0}, 0});
    auto rt = platform::Runtime::create(workers);
    ASSERT_TRUE(rt.ok());
    const platform::RuntimeHandle handle = rt.value()->handle();
    platform::Semaphore& permits = platform::cpu_bound_permits(handle);
    std::optional<platform::Semaphore::Permit> every =
        permits.try_acquire(permits.available_permits());
    ASSERT_TRUE(every.has_value());
    platform::AbortOnDrop<void> task(
        handle.spawn(allocator_stats::unused_page_decay_loop(clock, control)));
    ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
    // Seen, moved once, then quiet: the trim is due at the last tick.
    const int ticks = 2 + kQuiet;
    for (int tick = 1; tick <= ticks; ++tick) {
      if (tick == 2) show_arena(control, 0, {{2, 2, 0, 0}, 0});
      clock.advance(500ms);
      // With two workers, the last tick blocks on a permit instead of setting its next timer, so
      // no timer is awaited then. With one worker, the free bytes are never read and the loop
      // keeps its timer.
      if (tick < ticks || workers == 1) {
        ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
      }
      ASSERT_TRUE(test::wait_until_idle(handle));
    }
    EXPECT_EQ(control.host_free_reads.load(), workers == 1 ? 0 : 1);
    EXPECT_EQ(control.host_trims.load(), 0) << "trimmed without a permit";
    // Giving the permits back lets the waiting trim run once and return its permit, after which
    // the loop arms its timer again.
    every.reset();
    if (workers > 1) {
      ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
    }
    ASSERT_TRUE(test::wait_until_idle(handle));
    EXPECT_EQ(control.host_trims.load(), workers == 1 ? 0 : 1);
    EXPECT_EQ(permits.available_permits(), 1u) << "the permit is given back";
  }
}

// Runs against the allocator actually linked in, so the checks use bounds, not exact figures.
TEST(Jemalloc, StatisticsOfTheRealAllocator) {
  const AllocatorStats before = allocator_stats::collect_allocator_stats();
  EXPECT_GT(before.metadata_bytes, 0u);
  EXPECT_GT(before.mapped_bytes, 0u);
  EXPECT_TRUE(allocator_stats::release_memory_to_os().ok());
  ByteArray held(32u << 20, 0x5a);
  if (!platform::alloc::bytes_use_jemalloc()) {
    // Sanitizer builds keep byte buffers on plain malloc, where the sanitizer
    // sees them (the Python host test covers the jemalloc path).
    EXPECT_LT(allocator_stats::collect_allocator_stats().allocated_bytes,
              before.allocated_bytes + (1u << 20));
    return;
  }
  const AllocatorStats during = allocator_stats::collect_allocator_stats();
  // Holding 32 MiB must raise the allocated figure by at least that much.
  EXPECT_GE(during.allocated_bytes, before.allocated_bytes + (32u << 20));
  held = ByteArray();
  const AllocatorStats after = allocator_stats::collect_allocator_stats();
  // Once the buffer is dropped, allocation must fall by more than 16 MiB from the peak.
  EXPECT_LT(after.allocated_bytes, during.allocated_bytes - (16u << 20));
}

}  // namespace
}  // namespace orrery::util
