// Memory backpressure: when an append is refused, which error says so, and
// the figures the error carries.

#include "util/backpressure_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <string>

#include "platform/runtime/snapshot_channel.h"

// The sanitizer runtimes (the debug and tsan builds) call these hooks on
// every allocation, operator new included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace orrery::util {
namespace {

// Set only around the measured calls, and thread_local so that allocations made by other threads
// while the test runs are not counted.
thread_local bool counting_allocations = false;
// Atomic because the hook can run on any thread; relaxed ordering is enough because the count is
// read only after counting stops on this same thread.
std::atomic<uint64_t> counted_allocations{0};

// Malloc hook handed to the sanitizer runtime: it counts an allocation only while this thread's
// flag is set.
void count_allocation(const volatile void*, std::size_t) {
  if (counting_allocations) counted_allocations.fetch_add(1, std::memory_order_relaxed);
}
// The install call takes a free hook as well; frees are not counted.
void ignore_free(const volatile void*) {}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Expected result of one check: Admit is an ok status, Plain a MemoryThresholdExceeded error,
// Container a MemoryThresholdExceededInContainer error.
enum class Outcome { Admit, Plain, Container };

// Six byte figures for one snapshot, in process, pod and system pairs; the cases list them in this
// order by aggregate initialization, so {} leaves all six at 0, which the handler admits.
struct Memory {
  uint64_t process_used = 0, process_total = 0;
  uint64_t pod_used = 0, pod_total = 0;
  uint64_t system_used = 0, system_total = 0;
};

// Config overrides for one case: a 90 % share threshold, a 1024 MB skip threshold, all three
// scopes on and a process threshold of 0 unless the case names its own value.
struct Settings {
  uint32_t process_threshold_mb = 0;
  uint16_t percentage = 90;
  uint32_t skip_mb = 1024;
  bool by_process = true, by_pod = true, by_system = true;
};

// Copies the figures field by field; they stay in bytes here, and the refusal test checks them
// converted to MB.
ProcessInfo snapshot(const Memory& m) {
  ProcessInfo info;
  info.process_used_memory_bytes = m.process_used;
  info.process_total_memory_bytes = m.process_total;
  info.pod_used_memory_bytes = m.pod_used;
  info.pod_total_memory_bytes = m.pod_total;
  info.system_used_memory_bytes = m.system_used;
  info.system_total_memory_bytes = m.system_total;
  return info;
}

// Builds a handler over a snapshot channel primed with m; the sender tx is dropped when this
// returns, so every check in the tables reads that first snapshot.
BackpressureHandler handler(const Memory& m, const Settings& s) {
  Config config = Config::defaults();
  config.mem_throttle_threshold_mb_by_process = s.process_threshold_mb;
  config.mem_throttle_threshold_percentage = s.percentage;
  config.skip_mem_throttle_if_available_mb = s.skip_mb;
  config.mem_throttle_by_process = s.by_process;
  config.mem_throttle_by_pod = s.by_pod;
  config.mem_throttle_by_system = s.by_system;
  auto [tx, rx] = platform::snapshot_channel<ProcessInfo>(snapshot(m));
  return BackpressureHandler(std::move(rx), config);
}

// Supplies the five names whose dotted join the refusal test expects in channel_identifier.
ChannelIdentifier channel() {
  return ChannelIdentifier::new_from_client_identifier(
      ClientIdentifier::create("db", "schema", "pipe", "client"), "ch");
}

TEST(BackpressureHandlerTest, DecisionTable) {
  struct Case {
    const char* name;
    Memory memory;
    Settings settings;
    uint64_t length;
    Outcome expected;
  };
  // 10 GiB process and system totals, 8.5 GiB used: 85 %.
  const Memory at_85{8 * kGiB + kGiB / 2, 10 * kGiB, 0, 0, 8 * kGiB + kGiB / 2, 10 * kGiB};
  // 0.5 GiB divided by 7 and rounded up: (536870912 + 6) / 7 = 76695845, and 7 x 76695845 =
  // 536870915 reaches 9 GiB of 10 GiB, while 7 x 76695844 = 536870908 stays just short.
  const uint64_t to_90 = (kGiB / 2 + 6) / 7;  // 7 x length brings 85 % to 90 %
  // With skip_mb at 0 no free memory can waive a refusal, so these cases test the thresholds
  // alone.
  const Settings no_waiver{.skip_mb = 0};
  // Worked figures: 37 of 40 GiB is 92.5 %, yet 3 GiB less the 7 MiB estimate stays free in
  // process and system, above the 1024 MB skip, so it is admitted; with the system at 39 of 40 GiB
  // under 1 GiB stays free there and the append is refused. In the absolute test 480 MB plus 7 x 4
  // MB gives 508 MB, over 500. A length of UINT64_MAX must saturate its estimate rather than wrap
  // to a small value, so it is refused even with the default skip.
  const Case cases[] = {
      {"no snapshot data: every share 0", {}, {}, 1000, Outcome::Admit},
      {"no snapshot data, threshold 1 %", {}, {.percentage = 1}, 1000, Outcome::Admit},
      {"85 %, small append", at_85, no_waiver, 1024, Outcome::Admit},
      {"85 % plus 7 x length reaches 90 %", at_85, no_waiver, to_90, Outcome::Plain},
      {"one byte less stays below 90 %", at_85, no_waiver, to_90 - 1, Outcome::Admit},
      // Just under 1 GiB stays available after the estimate: not more than
      // the 1 GiB skip threshold.
      {"reaching 90 %, less than the skip left", at_85, {}, to_90, Outcome::Plain},
      {"triggered at 92.5 %, 3 GiB free after the estimate everywhere",
       {37 * kGiB, 40 * kGiB, 0, 0, 37 * kGiB, 40 * kGiB},
       {},
       kMiB,
       Outcome::Admit},
      {"triggered, only the process has room",
       {37 * kGiB, 40 * kGiB, 0, 0, 39 * kGiB, 40 * kGiB},
       {},
       kMiB,
       Outcome::Plain},
      {"percentage 0 switches the share tests off",
       {99 * kGiB, 100 * kGiB, 0, 0, 99 * kGiB, 100 * kGiB},
       {.percentage = 0, .skip_mb = 0},
       1,
       Outcome::Admit},
      {"absolute test: 480 MB used, 4 MB append (28 MB estimate) over 500 MB",
       {480 * kMiB, 100 * kGiB, 0, 0, 1 * kGiB, 100 * kGiB},
       {.process_threshold_mb = 500, .skip_mb = 0},
       4 * kMiB,
       Outcome::Plain},
      {"absolute test waived by 1 GiB free",
       {480 * kMiB, 100 * kGiB, 0, 0, 1 * kGiB, 100 * kGiB},
       {.process_threshold_mb = 500},
       4 * kMiB,
       Outcome::Admit},
      {"absolute test needs the process scope",
       {480 * kMiB, 100 * kGiB, 0, 0, 1 * kGiB, 100 * kGiB},
       {.process_threshold_mb = 500, .skip_mb = 0, .by_process = false},
       4 * kMiB,
       Outcome::Admit},
      {"pod 95 % used, pod scope only",
       {0, 0, 95 * kGiB / 10, 10 * kGiB, 0, 0},
       {.by_process = false, .by_system = false},
       1,
       Outcome::Container},
      {"pod 95 % used, pod scope only, 2 GiB free in the pod",
       {0, 0, 38 * kGiB, 40 * kGiB, 0, 0},
       {.by_process = false, .by_system = false},
       1,
       Outcome::Admit},
      {"pod at 5 %, system triggers: still the container error",
       {kGiB, 10 * kGiB, kGiB, 20 * kGiB, 95 * kGiB / 10, 10 * kGiB},
       no_waiver,
       1,
       Outcome::Container},
      {"pod scope off but in a pod: the container error all the same",
       {kGiB, 10 * kGiB, kGiB, 20 * kGiB, 95 * kGiB / 10, 10 * kGiB},
       {.skip_mb = 0, .by_pod = false},
       1,
       Outcome::Container},
      // 90 x 2^63 does not fit in 64 bits: a share test that wrapped
      // would refuse this 1 % (saturated) share.
      {"shares of totals near 2^64 compare without wrapping",
       {(uint64_t{1} << 63) - 1, uint64_t{1} << 63, 0, 0, (uint64_t{1} << 63) - 1,
        uint64_t{1} << 63},
       no_waiver,
       1,
       Outcome::Admit},
      {"a length whose estimate overflows saturates",
       at_85,
       {},
       std::numeric_limits<uint64_t>::max(),
       Outcome::Plain},
  };
  // Each case builds a fresh handler from its own figures, so nothing carries over between cases;
  // SCOPED_TRACE puts the case name on any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = handler(c.memory, c.settings).check_backpressure(channel(), c.length);
    // The refusal branches ASSERT_FALSE first, so error() is read only on a refused status.
    switch (c.expected) {
      case Outcome::Admit: EXPECT_TRUE(status.ok()) << status.error().debug(); break;
      case Outcome::Plain:
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is<IngestError::MemoryThresholdExceeded>())
            << status.error().debug();
        break;
      case Outcome::Container:
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is<IngestError::MemoryThresholdExceededInContainer>())
            << status.error().debug();
        break;
    }
  }
}

// With a 4 MiB append the estimate is 28 MiB: the process share is (480 + 28) x 100 / 10240 = 4 by
// integer division, so the refusal comes from the 500 MB absolute test, not the 90 % share. The
// error carries MB figures and whole percentages.
TEST(BackpressureHandlerTest, RefusalsCarryTheFiguresOfTheDecision) {
  {
    // Absolute test: 480 MB used of 10 GiB, 4 MiB append.
    Status status = handler({480 * kMiB, 10 * kGiB, 0, 0, 3 * kGiB, 12 * kGiB},
                            {.process_threshold_mb = 500, .skip_mb = 0})
                        .check_backpressure(channel(), 4 * kMiB);
    ASSERT_FALSE(status.ok());
    const auto* e = status.error().get_if<IngestError::MemoryThresholdExceeded>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel_identifier, "db.schema.pipe.client.ch");
    EXPECT_EQ(e->mem_throttle_threshold_mb, 500u);
    EXPECT_EQ(e->mem_used_mb, 480u);
    EXPECT_EQ(e->system_mem_used, 3u * 1024);
    EXPECT_EQ(e->mem_throttle_threshold_percentage, 90u);
    EXPECT_EQ(e->process_mem_used_percentage, (480 + 28) * 100 / (10 * 1024));  // with the estimate
    EXPECT_EQ(e->system_mem_used_percentage, (3 * 1024 + 28) * 100 / (12 * 1024));
    EXPECT_EQ(e->current_request_size_kb, 4096u);  // without the factor 7
  }
  {
    // A 1536-byte append reports 1 KB because the size is truncated to whole KB; the process
    // totals are 0 and so is its share, while the pod at 19 of 20 GiB reports 19456 MB and 95 %.
    Status status = handler({0, 0, 19 * kGiB, 20 * kGiB, 0, 0},
                            {.skip_mb = 0, .by_process = false, .by_system = false})
                        .check_backpressure(channel(), 1536);
    ASSERT_FALSE(status.ok());
    const auto* e = status.error().get_if<IngestError::MemoryThresholdExceededInContainer>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pod_mem_used, 19u * 1024);
    EXPECT_EQ(e->pod_mem_used_percentage, 95u);
    EXPECT_EQ(e->process_mem_used_percentage, 0u);
    EXPECT_EQ(e->current_request_size_kb, 1u);
  }
}

// The sender stays alive here, so each send replaces the snapshot the next check reads: 95 of 100
// bytes plus the 7-byte estimate of a 1-byte append is refused, and 10 of 100 is admitted again.
TEST(BackpressureHandlerTest, EveryCheckReadsTheLatestSnapshot) {
  Config config = Config::defaults();
  config.skip_mem_throttle_if_available_mb = 0;
  auto [tx, rx] = platform::snapshot_channel<ProcessInfo>(ProcessInfo{});
  BackpressureHandler checker(std::move(rx), config);
  EXPECT_TRUE(checker.check_backpressure(channel(), 1).ok());
  tx.send(snapshot({95, 100, 0, 0, 0, 0}));
  EXPECT_FALSE(checker.check_backpressure(channel(), 1).ok());
  tx.send(snapshot({10, 100, 0, 0, 0, 0}));
  EXPECT_TRUE(checker.check_backpressure(channel(), 1).ok());
}

// Every append runs the check on the host thread: admitting allocates
// nothing; only a refusal builds its error.
TEST(BackpressureHandlerTest, AdmittingAllocatesNothing) {
  // The installer is a weak symbol, so its address is null when no sanitizer runtime is linked and
  // the test stops here.
  ASSERT_NE(&__sanitizer_install_malloc_and_free_hooks, nullptr)
      << "needs a sanitizer runtime (the debug preset) to count allocations";
  // A static local installs the hooks once per process, even when the test body runs again.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;
  ASSERT_TRUE(installed);
  // The identifier and the three handlers are built before counting starts, since building them
  // allocates.
  const ChannelIdentifier id = channel();
  const BackpressureHandler below =
      handler({kGiB, 10 * kGiB, kGiB, 20 * kGiB, kGiB, 10 * kGiB}, {.process_threshold_mb = 4096});
  const BackpressureHandler waived =
      handler({37 * kGiB, 40 * kGiB, 0, 0, 37 * kGiB, 40 * kGiB}, {});
  const BackpressureHandler refusing = handler({95 * kGiB, 100 * kGiB, 0, 0, 0, 0}, {.skip_mb = 0});

  // below sits at 10 % with 1 GiB under its 4096 MB threshold, and waived triggers at 92.5 % but
  // keeps 3 GiB free, so the loop covers both the untriggered path and the waiver path.
  counted_allocations = 0;
  counting_allocations = true;
  bool admitted = true;
  for (int i = 0; i < 100; ++i) {
    // The check is written before && so it still runs on every pass after an earlier false.
    admitted = below.check_backpressure(id, 1024).ok() && admitted;
    admitted = waived.check_backpressure(id, kMiB).ok() && admitted;
  }
  counting_allocations = false;
  EXPECT_TRUE(admitted);
  EXPECT_EQ(counted_allocations.load(), 0u);

  // The counter does see allocations: a refusal builds its error text.
  counting_allocations = true;
  // refusing, at 95 % with no waiver, gives the counter a case that must allocate, showing that
  // the hooks are live.
  const bool refused = !refusing.check_backpressure(id, 1).ok();
  counting_allocations = false;
  EXPECT_TRUE(refused);
  EXPECT_GT(counted_allocations.load(), 0u);
}

}  // namespace
}  // namespace orrery::util
