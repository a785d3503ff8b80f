// The process-information provider: the cgroup text readers, snapshots built
// from fake /proc and /sys trees, pod detection, and `initialize` on virtual
// time. Every test runs in a process of its own, so each may initialise the
// process-wide provider once.

#include "util/process_info_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "support/runtime_for_test.h"
#include "support/scoped_env.h"
#include "util/runtime.h"

namespace orrery::util {
namespace {

namespace fs = std::filesystem;
namespace pip = process_info_provider;
using namespace std::chrono_literals;
using MemoryPair = std::optional<std::pair<uint64_t, uint64_t>>;

// 2^60 is the largest memory limit the table accepts as a real limit; 2^60+1 and larger read as no
// limit.
constexpr uint64_t k2p60 = uint64_t{1} << 60;

TEST(CgroupText, MemoryTable) {
  struct Case {
    const char* usage;
    const char* limit;
    MemoryPair expected;
  };
  // Each row gives usage, then limit. A pair comes back only when both parse as unsigned decimals,
  // allowing surrounding blanks (Unicode ones included) and at most one leading plus, and the
  // limit is at most 2^60. For example, +5 and +10 give (5, 10), while ++5, 1 2 and a max limit
  // give nothing.
  const Case cases[] = {
      {"100", "200", std::pair<uint64_t, uint64_t>{100, 200}},
      {" 1048576\n", "max\n", std::nullopt},
      {"100", "1152921504606846976", std::pair<uint64_t, uint64_t>{100, k2p60}},
      {"100", "1152921504606846977", std::nullopt},
      {"100", "9223372036854775807", std::nullopt},
      {"\t 7 \n", "\n 4096 ", std::pair<uint64_t, uint64_t>{7, 4096}},
      {"+5", "+10", std::pair<uint64_t, uint64_t>{5, 10}},
      {"-1", "10", std::nullopt},
      {"100", "-1", std::nullopt},
      {"", "10", std::nullopt},
      {"+", "10", std::nullopt},
      {"++5", "10", std::nullopt},
      {"abc", "10", std::nullopt},
      {"1 2", "10", std::nullopt},
      {"18446744073709551616", "10", std::nullopt},  // 2^64 overflows
      {"18446744073709551615", "10", std::pair<uint64_t, uint64_t>{UINT64_MAX, 10}},
      {"\u0661\u0662", "10", std::nullopt},                                   // Arabic-Indic digits
      {"\uff11", "10", std::nullopt},                                         // fullwidth 1
      {"\u00a012\u2003", "\u300010", std::pair<uint64_t, uint64_t>{12, 10}},  // Unicode blanks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pip::read_cgroup_memory_from_strings(c.usage, c.limit), c.expected)
        << "usage=" << c.usage << " limit=" << c.limit;
  }
}

TEST(CgroupText, CpuTable) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<float> expected;
  };
  // The figure is quota divided by period, times 100: 200000 over 100000 gives 200, 50000 gives
  // 50, and 0 gives 0. max, negative numbers, a zero or negative period, fractions and values past
  // the signed 64-bit range give nothing.
  const Case cases[] = {
      {"max", "100000", std::nullopt},
      {" max\n", "100000", std::nullopt},
      {"200000", "100000", 200.0f},
      {"50000", "100000", 50.0f},
      {"-1", "100000", std::nullopt},
      {"100000", "0", std::nullopt},
      {"0", "100000", 0.0f},
      {"+150000", "+100000", 150.0f},
      {" 100000\n", "\t100000 ", 100.0f},
      {"100000", "-100000", std::nullopt},
      {"1.5", "100000", std::nullopt},
      {"", "100000", std::nullopt},
      {"-", "100000", std::nullopt},
      {"+-5", "100000", std::nullopt},
      {"\u0661", "100000", std::nullopt},
      {"9223372036854775808", "100000", std::nullopt},  // 2^63 overflows i64
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pip::read_cgroup_cpu_from_strings(c.quota, c.period), c.expected)
        << "quota=" << c.quota << " period=" << c.period;
  }
}

// A fake root holding proc/ (this process, 8 CPUs) and whatever cgroup
// files a test adds.
class FakeRoot {
 public:
  // Each root gets its own temp folder named from the pid and a counter shared by the process, so
  // roots made in one process get distinct names; remove_all clears any folder left under the same
  // name.
  FakeRoot() {
    root_ = fs::temp_directory_path() /
            ("orrery-procinfo-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    // The meminfo figures are 16384000 kB total and 4096000 kB available; the snapshot test
    // expects total, and total minus available, in bytes.
    write("proc/meminfo",
          "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"
          "MemAvailable:    4096000 kB\n");
    std::string stat = "cpu  1 2 3 4\n";
    // One aggregate cpu line plus eight per-CPU lines, which the snapshot turns into 800 percent
    // of system CPU.
    for (int i = 0; i < 8; ++i) stat += "cpu" + std::to_string(i) + " 1 2 3 4\n";
    stat += "intr 5\n";
    write("proc/stat", stat);
    // pid (comm with blanks and a paren) state ... utime=14 stime=15 vsize=23 rss=24
    std::string fields = "S 1 1 1 0 -1 0 0 0 0 0 30 20 0 0 20 0 4 0 100 ";
    fields += "123456789 ";  // vsize
    fields += "1000 ";       // rss pages
    fields += "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    // The command name holds a blank and a closing paren, so the stat reader must find the fields
    // after the last paren for vsize (123456789) and rss (1000 pages) to come out as the snapshot
    // test expects.
    write(pid_stat_path(), std::to_string(::getpid()) + " (odd ) name) " + fields + "\n");
  }
  ~FakeRoot() { fs::remove_all(root_); }

  // Parent folders are created first, so tests can write deep cgroup or secrets paths directly;
  // writing to an existing file replaces its text.
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void remove(const std::string& relative) { fs::remove_all(root_ / relative); }
  // The path is relative to the root; tests remove this file to make this process unreadable, and
  // copy it back to make it readable again.
  std::string pid_stat_path() const { return "proc/" + std::to_string(::getpid()) + "/stat"; }
  std::string path() const { return root_.string(); }

  // cgroup v2 layout: all three files sit directly in sys/fs/cgroup, and cpu.max holds quota and
  // period on one line.
  void add_v2(const std::string& current, const std::string& max, const std::string& cpu) {
    write("sys/fs/cgroup/memory.current", current);
    write("sys/fs/cgroup/memory.max", max);
    write("sys/fs/cgroup/cpu.max", cpu);
  }
  // cgroup v1 layout: memory and cpu live in separate subfolders, and quota and period are in two
  // files.
  void add_v1(const std::string& usage, const std::string& limit, const std::string& quota,
              const std::string& period) {
    write("sys/fs/cgroup/memory/memory.usage_in_bytes", usage);
    write("sys/fs/cgroup/memory/memory.limit_in_bytes", limit);
    write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", quota);
    write("sys/fs/cgroup/cpu/cpu.cfs_period_us", period);
  }

 private:
  // Inline static, so every FakeRoot in the process draws from the same counter.
  static inline int counter_ = 0;
  fs::path root_;
};

// Loads memory, CPUs and this process from the fake root before building the snapshot; the EXPECT
// reports a failed process read before value() is taken.
ProcessInfo snapshot_of(const FakeRoot& root, bool in_pod) {
  platform::sysinfo::SystemSource source(root.path());
  source.refresh_memory();
  source.refresh_cpus();
  EXPECT_TRUE(source.refresh_process(::getpid()));
  return pip::create_process_info(in_pod, source.process(::getpid()).value(), source);
}

TEST(CreateProcessInfo, ReadsProcessAndSystemFiguresFromTheRoot) {
  FakeRoot root;
  const ProcessInfo info = snapshot_of(root, false);
  // meminfo is in kB and the snapshot in bytes: 16384000 kB is 16777216000 bytes, and used is
  // 12288000 kB, or 12582912000 bytes.
  EXPECT_EQ(info.system_total_memory_bytes, 16384000ull * 1024);
  EXPECT_EQ(info.system_used_memory_bytes, (16384000ull - 4096000ull) * 1024);
  EXPECT_EQ(info.system_total_cpu_percent, 800.0f);
  EXPECT_EQ(info.process_total_memory_bytes, 123456789u);
  // rss is counted in pages, so 1000 pages are multiplied by the page size; vsize is taken as
  // bytes unchanged.
  EXPECT_EQ(info.process_used_memory_bytes, 1000u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.cpu_usage_percent, 0.0f);  // first sample of the process
  // Taken on a host thread: no runtime figures.
  EXPECT_EQ(info.num_workers, 0u);
  EXPECT_EQ(info.num_tasks, 0u);
  EXPECT_EQ(info.queue_depth, 0u);
}

TEST(CreateProcessInfo, CgroupLayouts) {
  struct Case {
    const char* name;
    bool in_pod;
    void (*setup)(FakeRoot&);
    uint64_t used;
    uint64_t total;
    float cpu;
  };
  // v2 files win when they give a limit, and a v2 max sends the reader to the v1 files. When
  // neither gives a figure, or when in_pod is false, the pod fields stay 0.
  const Case cases[] = {
      {"v2", true, [](FakeRoot& r) { r.add_v2("1000\n", "4000\n", "200000 100000\n"); }, 1000, 4000,
       200.0f},
      {"v1", true, [](FakeRoot& r) { r.add_v1("300\n", "900\n", "50000\n", "100000\n"); }, 300, 900,
       50.0f},
      {"v2 unlimited falls back to v1", true,
       [](FakeRoot& r) {
         r.add_v2("1000\n", "max\n", "max 100000\n");
         // A v1 quota of -1 gives no cpu figure, which shows as 0 in the snapshot.
         r.add_v1("300\n", "900\n", "-1\n", "100000\n");
       },
       300, 900, 0.0f},
      {"v2 cpu max without v1 files", true,
       [](FakeRoot& r) { r.add_v2("1000\n", "max\n", "max 100000\n"); }, 0, 0, 0.0f},
      {"cpu.max with one word falls back to v1", true,
       [](FakeRoot& r) {
         // Both layouts give the same memory figures, so only the cpu figure of 25 shows which
         // layout was read: a cpu.max holding one word is not used.
         r.add_v2("1\n", "2\n", "150000\n");
         r.add_v1("1\n", "2\n", "25000\n", "100000\n");
       },
       1, 2, 25.0f},
      {"v1 limit of 2^60+1 means none", true,
       [](FakeRoot& r) { r.add_v1("300\n", "1152921504606846977\n", "x", "100000"); }, 0, 0, 0.0f},
      {"no cgroup files", true, [](FakeRoot&) {}, 0, 0, 0.0f},
      {"not in a pod", false, [](FakeRoot& r) { r.add_v2("1000\n", "4000\n", "200000 100000\n"); },
       0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    c.setup(root);
    const ProcessInfo info = snapshot_of(root, c.in_pod);
    // Pod figures that cannot be read show as 0, which is why the unlimited and absent rows expect
    // zeros.
    EXPECT_EQ(info.pod_used_memory_bytes, c.used) << c.name;
    EXPECT_EQ(info.pod_total_memory_bytes, c.total) << c.name;
    EXPECT_EQ(info.pod_total_cpu_percent, c.cpu) << c.name;
  }
}

// Runs on a runtime of 3 workers, with the snapshot taken inside a task, so worker and task counts
// are filled in, unlike snapshots taken on a host thread.
TEST(CreateProcessInfo, RuntimeFiguresInsideATask) {
  auto rt = platform::Runtime::create(3);
  ASSERT_TRUE(rt.ok());
  FakeRoot root;
  platform::sysinfo::SystemSource source(root.path());
  ASSERT_TRUE(source.refresh_process(::getpid()));
  auto info = rt.value()->handle().block_on(
      [](const platform::sysinfo::SystemSource& s) -> platform::Task<ProcessInfo> {
        co_return pip::create_process_info(false, *s.process(::getpid()), s);
      }(source));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->num_workers, 3u);
  EXPECT_GE(info->num_tasks, 1u);  // the task taking the snapshot
}

// detect_pod answers true only when its first argument is true and either the service-host
// variable is set to valid UTF-8 (even empty) or the service-account token file exists under the
// root.
TEST(DetectPod, EnvironmentAndMarkerPath) {
  FakeRoot root;
  platform::sysinfo::SystemSource source(root.path());
  {
    test::ScopedEnv env("KUBERNETES_SERVICE_HOST", nullptr);
    EXPECT_FALSE(pip::detect_pod(true, source));
    root.write("var/run/secrets/kubernetes.io/serviceaccount/token", "t");
    EXPECT_TRUE(pip::detect_pod(true, source));
    EXPECT_FALSE(pip::detect_pod(false, source)) << "without the switch there is no pod";
    // Removes the token so the later blocks test the variable on its own.
    root.remove("var");
  }
  {
    test::ScopedEnv env("KUBERNETES_SERVICE_HOST", "");
    EXPECT_TRUE(pip::detect_pod(true, source)) << "set to the empty text still counts";
    EXPECT_FALSE(pip::detect_pod(false, source));
  }
  {
    test::ScopedEnv env("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    EXPECT_TRUE(pip::detect_pod(true, source));
  }
  {
    test::ScopedEnv env("KUBERNETES_SERVICE_HOST", "\xff\xfe");
    EXPECT_FALSE(pip::detect_pod(true, source)) << "not valid UTF-8 counts as unset";
  }
}

// Checking the start, a middle stretch and the end together fixes the field order and the nested
// AllocatorStats rendering without spelling out every field.
TEST(ProcessInfo, DebugTextNamesEveryFieldInOrder) {
  ProcessInfo info;
  info.process_used_memory_bytes = 1;
  info.queue_depth = 12;
  info.allocator_stats.retained_bytes = 6;
  const std::string text = info.debug();
  EXPECT_EQ(
      text.rfind("ProcessInfo { process_used_memory_bytes: 1, process_total_memory_bytes: 0,", 0),
      0u)
      << text;
  EXPECT_NE(text.find("num_workers: 0, num_tasks: 0, queue_depth: 12, allocator_stats: "
                      "AllocatorStats { allocated_bytes: 0,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("retained_bytes: 6 } }"), std::string::npos) << text;
}

// --- initialize (one per process) ---

platform::ManualClock& leaked_clock() {
  static auto* clock = new platform::ManualClock();  // the refresh task sleeps on it for ever
  return *clock;
}

FakeRoot& leaked_root() {
  // The root is leaked like the clock, so its folder stays in place for the refresh task, which
  // keeps reading it after the test body returns.
  static auto* root = new FakeRoot();
  return *root;
}

// The version starts at 0 for the initial snapshot and grows by one per publish, so it counts
// refreshes since initialize.
uint64_t refreshes() { return pip::get()->subscribe().version(); }

// Advances virtual time and lets the woken refresh run.
void advance(std::chrono::milliseconds d) {
  leaked_clock().advance(d);
  ASSERT_TRUE(test::wait_until_idle(test::ensure_global_runtime_for_test()));
}

// A negative period is refused before any provider is stored, so get() stays null.
TEST(Initialize, NegativePeriodIsRefused) {
  test::ensure_global_runtime_for_test();
  const Status status = pip::initialize(-1, false);
  ASSERT_FALSE(status.ok());
  const auto* invalid = status.error().get_if<IngestError::InvalidRequest>();
  ASSERT_NE(invalid, nullptr) << status.error().debug();
  EXPECT_EQ(invalid->error_code, "NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS");
  EXPECT_EQ(invalid->message,
            "process_info_refresh_duration_ms can not be negative, but get value -1");
  EXPECT_EQ(pip::get(), nullptr);
}

// A period of 0 is logged as 0, yet refreshes come on a 50 ms timer: none at 49 ms, the first at
// 50 ms and the second at 100 ms.
TEST(Initialize, ZeroPeriodRefreshesEvery50MsAndLogsZero) {
  test::ensure_global_runtime_for_test();
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  // The shared clock must hold no timer yet, so the one pending timer waited for next is the
  // refresh task's.
  ASSERT_TRUE(leaked_clock().pending_timers() == 0);
  ASSERT_TRUE(pip::initialize_ForTest(0, false, {leaked_root().path(), &leaked_clock()}).ok());
  EXPECT_TRUE(logs.contains("Running in Kubernetes pod: false"));
  EXPECT_TRUE(logs.contains("Initialized process_info_provider with refresh duration: 0 ms"));
  // Waits until the refresh task sleeps on the clock; advancing before that would move time
  // without a timer set.
  ASSERT_TRUE(leaked_clock().wait_for_pending_timers(1, 10s));
  EXPECT_EQ(refreshes(), 0u);
  advance(49ms);
  EXPECT_EQ(refreshes(), 0u);
  advance(1ms);
  EXPECT_EQ(refreshes(), 1u);
  advance(50ms);
  EXPECT_EQ(refreshes(), 2u);
  // The published snapshot comes from the fake root, taken on a worker.
  const ProcessInfo latest = pip::get()->latest();
  EXPECT_EQ(latest.system_total_cpu_percent, 800.0f);
  EXPECT_GT(latest.num_workers, 0u);
}

// The first refresh publishes one 1000 ms period after start. Later initialize calls return ok and
// leave the first provider and its single timer in place.
TEST(Initialize, FirstRefreshOnePeriodAfterStartAndSecondCallChangesNothing) {
  test::ensure_global_runtime_for_test();
  ASSERT_TRUE(pip::initialize_ForTest(1000, false, {leaked_root().path(), &leaked_clock()}).ok());
  const ProcessInfoProvider* first = pip::get();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(leaked_clock().wait_for_pending_timers(1, 10s));
  {
    platform::logging::CaptureForTest logs(platform::logging::Level::Info);
    // Arguments that fail on a first call, -5 and a missing root, still return ok here.
    EXPECT_TRUE(pip::initialize_ForTest(-5, true, {"/nonexistent", &leaked_clock()}).ok());
    EXPECT_TRUE(pip::initialize(10, true).ok());
    EXPECT_TRUE(logs.lines().empty()) << "a second call logs nothing and starts nothing";
  }
  EXPECT_EQ(pip::get(), first);
  ASSERT_TRUE(test::wait_until_idle(test::ensure_global_runtime_for_test()));
  EXPECT_EQ(leaked_clock().pending_timers(), 1u) << "one refresh task";
  advance(999ms);
  EXPECT_EQ(refreshes(), 0u);
  advance(1ms);
  EXPECT_EQ(refreshes(), 1u);
}

// With the stat file gone, a refresh logs an error and publishes nothing, but the timer is set
// again, so restoring the file lets the next refresh publish.
TEST(Initialize, RefreshKeepsGoingWhileTheProcessCannotBeRead) {
  test::ensure_global_runtime_for_test();
  ASSERT_TRUE(pip::initialize_ForTest(100, false, {leaked_root().path(), &leaked_clock()}).ok());
  ASSERT_TRUE(leaked_clock().wait_for_pending_timers(1, 10s));
  leaked_root().remove(leaked_root().pid_stat_path());
  {
    platform::logging::CaptureForTest logs(platform::logging::Level::Error);
    advance(100ms);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_TRUE(logs.contains("Process with PID " + std::to_string(::getpid()) +
                              " not found, cannot monitor process information."));
  }
  // A new FakeRoot writes the same stat text, which is read back and written to the leaked root's
  // path.
  FakeRoot fresh;  // writes this process's stat into a new folder; copy it back
  leaked_root().write(
      leaked_root().pid_stat_path(),
      platform::sysinfo::SystemSource(fresh.path()).read_text(fresh.pid_stat_path()).value());
  advance(100ms);
  EXPECT_EQ(refreshes(), 1u);
}

// initialize reads the process once before storing a provider, so a missing stat gives a Fatal
// error with no source and leaves get() null.
TEST(Initialize, UnreadableProcessFailsAndStoresNothing) {
  test::ensure_global_runtime_for_test();
  FakeRoot root;
  root.remove(root.pid_stat_path());
  const Status status = pip::initialize_ForTest(10, false, {root.path(), &leaked_clock()});
  ASSERT_FALSE(status.ok());
  const auto* fatal = status.error().get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr) << status.error().debug();
  EXPECT_EQ(fatal->message, "Failed to get process from pid");
  EXPECT_EQ(fatal->source, nullptr);
  EXPECT_EQ(pip::get(), nullptr);
}

// ensure_global_runtime_for_test is not called here; since each test runs in its own process, no
// runtime exists.
TEST(Initialize, WithoutRuntimeFails) {
  const Status status = pip::initialize(10, false);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().display().find("Runtime is not initialized"), std::string::npos)
      << status.error().display();
  EXPECT_EQ(pip::get(), nullptr);
}

// This test reads the real /proc, so only relations are checked: resident memory below virtual,
// used below total, and at least one CPU's worth of percent.
TEST(Initialize, RealProcessSnapshot) {
  test::ensure_global_runtime_for_test();
  ASSERT_TRUE(pip::initialize(1000, false).ok());
  const ProcessInfo info = pip::get()->latest();
  EXPECT_GT(info.process_used_memory_bytes, 0u);
  EXPECT_GT(info.process_total_memory_bytes, info.process_used_memory_bytes);
  EXPECT_GT(info.system_total_memory_bytes, info.system_used_memory_bytes);
  EXPECT_GE(info.system_total_cpu_percent, 100.0f);
  EXPECT_EQ(info.num_workers, 0u) << "the first snapshot is taken on the host thread";
}

}  // namespace
}  // namespace orrery::util
