// Allocator statistics and the maintenance task, against a stand-in for the
// allocator's control calls (to make epochs and reads fail) and against the
// real jemalloc.

#include "util/allocator_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/alloc/byte_allocator.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "support/runtime_for_test.h"
#include "util/stream.h"

namespace orrery::util {
namespace {

using namespace std::chrono_literals;

// Answers every statistic from a table; epochs fail from a given advance on.
class ScriptedControl final : public platform::alloc::AllocatorControl {
 public:
  std::optional<std::string> advance_epoch() override {
    const int n = advances.fetch_add(1) + 1;
    if (fail_from > 0 && n >= fail_from) return std::string("Resource temporarily unavailable");
    return std::nullopt;
  }
  std::optional<uint64_t> read(std::string_view name) override {
    std::lock_guard lock(mu);
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void decay_unused_pages() override { decays.fetch_add(1); }

  std::atomic<int> advances{0};
  std::atomic<int> decays{0};
  std::atomic<int> fail_from{0};  // 0: never
  std::mutex mu;
  std::map<std::string, uint64_t> values{
      {"stats.allocated", 1}, {"stats.active", 2}, {"stats.metadata", 3},
      {"stats.resident", 4},  {"stats.mapped", 5}, {"stats.retained", 6}};
};

TEST(CollectAllocatorStats, ReadsTheSixStatisticsInOrder) {
  ScriptedControl control;
  EXPECT_EQ(allocator_stats::collect_allocator_stats(control), (AllocatorStats{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(control.advances.load(), 1);
}

TEST(CollectAllocatorStats, UnreadableFigureIsZeroAndFailedEpochIsAllZeros) {
  ScriptedControl control;
  control.values.erase("stats.metadata");
  EXPECT_EQ(allocator_stats::collect_allocator_stats(control), (AllocatorStats{1, 2, 0, 4, 5, 6}));
  control.fail_from = 1;
  EXPECT_EQ(allocator_stats::collect_allocator_stats(control), AllocatorStats{});
}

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
  EXPECT_EQ(status.error().display().rfind("Unexpected failure that can be ignored: ", 0), 0u)
      << status.error().display();
}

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
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  const std::string line =
      "jemalloc stats: allocated=0MB, active=0MB, metadata=0MB, resident=0MB, mapped=0MB, "
      "retained=0MB";
  EXPECT_EQ(logs.count(line), 1u);
  EXPECT_EQ(control.advances.load(), 1) << "the first pass only reads the statistics";

  clock.advance(59s);
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(logs.count(line), 1u);
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(logs.count(line), 2u);
  EXPECT_EQ(control.advances.load(), 1 + 4 + 1);

  // A failing epoch is logged at warn level; the task goes on with zeros.
  control.fail_from = 1;
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_TRUE(logs.contains(
      "Failed to release memory to OS: Unexpected failure that can be ignored: Failed to advance "
      "epoch: Resource temporarily unavailable"));
  EXPECT_EQ(logs.count(line), 3u);
}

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

TEST(UnusedPageDecayLoop, DecaysEveryHalfSecondAndNothingElse) {
  platform::ManualClock clock;
  ScriptedControl control;
  auto rt = platform::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  platform::AbortOnDrop<void> task(
      rt.value()->handle().spawn(allocator_stats::unused_page_decay_loop(clock, control)));
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  EXPECT_EQ(control.decays.load(), 0) << "nothing at start";
  clock.advance(499ms);
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_EQ(control.decays.load(), 0);
  for (int tick = 1; tick <= 3; ++tick) {
    clock.advance(tick == 1 ? 1ms : 500ms);
    ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
    ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
    EXPECT_EQ(control.decays.load(), tick);
  }
  EXPECT_EQ(control.advances.load(), 0) << "the statistics are the maintenance task's";
}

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
  EXPECT_GE(during.allocated_bytes, before.allocated_bytes + (32u << 20));
  held = ByteArray();
  const AllocatorStats after = allocator_stats::collect_allocator_stats();
  EXPECT_LT(after.allocated_bytes, during.allocated_bytes - (16u << 20));
}

}  // namespace
}  // namespace orrery::util
