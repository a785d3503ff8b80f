/*
 * Builds snapshots of this process's, the pod's and the host's memory and CPU figures, plus
 * runtime and allocator figures, and publishes them on a snapshot channel. `initialize_impl`
 * checks the period, reads the system source once, detects a pod, seeds the channel with a first
 * snapshot, spawns the refresh task and the allocator maintenance task, and only then stores the
 * provider in `g_provider` by compare-exchange. The refresh task then sleeps, refreshes the
 * source, rebuilds a snapshot through `create_process_info` and sends it, each period. Cgroup
 * figures are tried from the v2 files first and then the v1 files, and are parsed only as plain
 * ASCII decimals.
 */
#include "util/process_info_provider.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"
#include "util/runtime.h"
#include "util/unicode_text.h"

namespace orrery::util {

namespace {

constexpr const char* kLogTarget = "core::util::process_info_provider";

// A requested period of 0 ms becomes this 50 ms period; only negative periods are rejected.
constexpr std::chrono::milliseconds kZeroPeriodMeans{50};
constexpr std::chrono::seconds kDebugDumpInterval{60};
// Memory limits above 2^60 are treated as "no limit", so `read_cgroup_memory_from_strings` returns
// none and the pod figures stay 0.
constexpr uint64_t kNoLimitAbove = uint64_t{1} << 60;

// Never cleared: readers keep borrowing it for the life of the process.
std::atomic<const ProcessInfoProvider*> g_provider{nullptr};

// Unsigned decimal: an optional "+", then ASCII digits only.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // A lone "+" is stripped and leaves empty text, so it is rejected on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects a step whose `value * 10 + digit` would pass UINT64_MAX. For example, with value
    // 1844674407370955161 the bound is 1844674407370955161 for digit 5, which is accepted and
    // gives UINT64_MAX, but 1844674407370955160 for digit 6, which is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Signed decimal: an optional "+" or "-", then ASCII digits only.
std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // `parse_unsigned` accepts its own leading "+", so this check stops "++5" and "-+5" from
  // passing.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 cannot be negated as an int64_t, so it maps straight to
    // INT64_MIN; any larger magnitude was rejected above.
    return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// Splits on ASCII whitespace, so leading, repeated or trailing blanks yield no empty words, and
// all-blank text yields an empty vector.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> read_pod_memory(
    const platform::sysinfo::SystemSource& system) {
  auto from_files =
      [&](std::string_view usage_file,
          std::string_view limit_file) -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto usage = system.read_text(usage_file);
    auto limit = system.read_text(limit_file);
    if (!usage || !limit) return std::nullopt;
    return process_info_provider::read_cgroup_memory_from_strings(*usage, *limit);
  };
  // The v1 files are read only when a v2 file is missing or unparsable. A v2 limit of "max" is
  // unparsable, so it falls back to the v1 files.
  if (auto v2 = from_files("sys/fs/cgroup/memory.current", "sys/fs/cgroup/memory.max")) return v2;
  return from_files("sys/fs/cgroup/memory/memory.usage_in_bytes",
                    "sys/fs/cgroup/memory/memory.limit_in_bytes");
}

std::optional<float> read_pod_cpu(const platform::sysinfo::SystemSource& system) {
  // cpu.max holds the quota and the period on one line, such as "50000 100000". A "max" quota
  // makes the v2 read give none, and the v1 files are tried next.
  if (auto text = system.read_text("sys/fs/cgroup/cpu.max")) {
    const auto words = split_words(*text);
    if (words.size() >= 2) {
      if (auto v2 = process_info_provider::read_cgroup_cpu_from_strings(words[0], words[1])) {
        return v2;
      }
    }
  }
  auto quota = system.read_text("sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto period = system.read_text("sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  // A v1 quota of -1 parses but is rejected as negative. For example, quota 50000 and period
  // 100000 give 50.0.
  return process_info_provider::read_cgroup_cpu_from_strings(*quota, *period);
}

Status initialize_impl(int64_t period_ms, bool check_kubectl_memory,
                       const process_info_provider::InitOptionsForTest& options) {
  // A call after a stored provider returns ok without spawning anything.
  if (g_provider.load(std::memory_order_acquire) != nullptr) return ok_status();
  if (period_ms < 0) {
    return IngestError(IngestError::InvalidRequest{
        "NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS",
        fmt::format("process_info_refresh_duration_ms can not be negative, but get value {}",
                    period_ms)});
  }
  const std::chrono::milliseconds period =
      period_ms == 0 ? kZeroPeriodMeans : std::chrono::milliseconds(period_ms);

  platform::sysinfo::SystemSource system(options.root);
  // `refresh_cpus` is called only here; the refresh loop calls only `refresh_memory` and
  // `refresh_process`.
  system.refresh_memory();
  system.refresh_cpus();
  const int pid = platform::sysinfo::current_pid();
  if (!system.refresh_process(pid)) return IngestError::fatal("Failed to get process from pid");
  // Copied out before `system` is moved into the refresh task below.
  const platform::sysinfo::ProcessFigures process = *system.process(pid);

  const bool in_pod = process_info_provider::detect_pod(check_kubectl_memory, system);
  ORRERY_LOG_INFO("Running in Kubernetes pod: {}", in_pod);

  // The channel starts out holding the first snapshot, so a reader sees figures as soon as the
  // provider is stored.
  auto [sender, receiver] = platform::snapshot_channel(
      process_info_provider::create_process_info(in_pod, process, system));

  auto handle = runtime::get_handle();
  if (!handle.ok()) return std::move(handle).error();
  platform::Clock& clock = options.clock != nullptr ? *options.clock : handle->clock();
  // Detached once the provider is stored: nothing stops it then, it runs as
  // long as the runtime.
  platform::JoinHandle<void> refresh =
      handle->spawn(ProcessInfoProvider::start_periodic_info_refresh(
          clock, std::move(system), pid, in_pod, period, std::move(sender)));

  // The refresh task is already spawned at this point; a failure here is returned before any
  // provider is stored.
  if (auto started = allocator_stats::start_allocator_maintenance_task(); !started.ok()) {
    return started;
  }

  auto provider = std::make_unique<ProcessInfoProvider>(std::move(receiver));
  const ProcessInfoProvider* expected = nullptr;
  // Under concurrent calls only one provider is stored. The losing call aborts its own refresh
  // task and still returns ok.
  if (!g_provider.compare_exchange_strong(expected, provider.get(), std::memory_order_acq_rel)) {
    ORRERY_LOG_ERROR("Race condition in double-initializing a process_info_provider");
    // Its receiver is dropped here: the task would only log failed sends.
    refresh.abort();
    return ok_status();
  }
  (void)provider.release();  // lives until the process ends
  ORRERY_LOG_INFO("Initialized process_info_provider with refresh duration: {} ms", period_ms);
  return ok_status();
}

}  // namespace

// The doubled braces are format escapes for literal "{" and "}".
std::string ProcessInfo::debug() const {
  return fmt::format(
      "ProcessInfo {{ process_used_memory_bytes: {}, process_total_memory_bytes: {}, "
      "pod_used_memory_bytes: {}, pod_total_memory_bytes: {}, system_used_memory_bytes: {}, "
      "system_total_memory_bytes: {}, cpu_usage_percent: {}, pod_total_cpu_percent: {}, "
      "system_total_cpu_percent: {}, num_workers: {}, num_tasks: {}, queue_depth: {}, "
      "allocator_stats: {} }}",
      process_used_memory_bytes, process_total_memory_bytes, pod_used_memory_bytes,
      pod_total_memory_bytes, system_used_memory_bytes, system_total_memory_bytes,
      cpu_usage_percent, pod_total_cpu_percent, system_total_cpu_percent, num_workers, num_tasks,
      queue_depth, allocator_stats.debug());
}

platform::Task<void> ProcessInfoProvider::start_periodic_info_refresh(
    platform::Clock& clock, platform::sysinfo::SystemSource system, int pid, bool in_pod,
    std::chrono::milliseconds period, ProcessInfoSender sender) {
  platform::WallTime last_dump = clock.wall_now();
  for (;;) {
    // Sleeping comes first, so the first refreshed snapshot follows one period after the one built
    // by `initialize_impl`.
    co_await clock.sleep(period);
    system.refresh_memory();
    // When the process cannot be refreshed, nothing is sent for this period and the loop tries
    // again after the next sleep.
    if (!system.refresh_process(pid)) {
      ORRERY_LOG_ERROR("Process with PID {} not found, cannot monitor process information.", pid);
      continue;
    }
    const ProcessInfo info =
        process_info_provider::create_process_info(in_pod, *system.process(pid), system);
    const platform::WallTime now = clock.wall_now();
    // Logs the snapshot at most once per 60 s. The `now > last_dump` check keeps a wall clock that
    // has moved backwards from forming a negative difference.
    if (now > last_dump && now - last_dump > kDebugDumpInterval) {
      last_dump = now;
      ORRERY_LOG_DEBUG("Current process info: {}", info.debug());
    }
    // A send that fails is logged again on every later period, since the loop never stops on its
    // own.
    if (!sender.send(info)) {
      ORRERY_LOG_ERROR("Failed to send process info: {}", platform::kSnapshotChannelClosed);
    }
  }
}

namespace process_info_provider {

// The acquire load pairs with the acq_rel compare-exchange, so a non-null pointer comes with a
// fully built provider.
const ProcessInfoProvider* get() { return g_provider.load(std::memory_order_acquire); }

Status initialize(int64_t process_info_refresh_duration_ms, bool check_kubectl_memory) {
  return initialize_impl(process_info_refresh_duration_ms, check_kubectl_memory, {});
}

Status initialize_ForTest(int64_t process_info_refresh_duration_ms, bool check_kubectl_memory,
                          const InitOptionsForTest& options) {
  return initialize_impl(process_info_refresh_duration_ms, check_kubectl_memory, options);
}

bool detect_pod(bool check_kubectl_memory, const platform::sysinfo::SystemSource& source) {
  // Without the flag, nothing else is checked and the result is always false.
  if (!check_kubectl_memory) return false;
  if (const char* host = std::getenv("KUBERNETES_SERVICE_HOST")) {
    const std::string_view value(host);
    // The value counts only when lossy UTF-8 conversion leaves it unchanged, that is, when it is
    // valid UTF-8. Otherwise the path check decides.
    if (platform::text::utf8_lossy(value) == value) return true;
  }
  return source.path_exists("var/run/secrets/kubernetes.io");
}

ProcessInfo create_process_info(bool in_pod, const platform::sysinfo::ProcessFigures& process,
                                const platform::sysinfo::SystemSource& system) {
  ProcessInfo info;
  if (in_pod) {
    if (auto memory = read_pod_memory(system)) {
      info.pod_used_memory_bytes = memory->first;
      info.pod_total_memory_bytes = memory->second;
    }
  }
  // Runtime figures come from the calling thread's runtime, so a call from outside any runtime
  // leaves them at 0.
  if (const platform::RuntimeHandle runtime = platform::RuntimeHandle::current(); runtime.valid()) {
    info.num_workers = runtime.num_workers();
    info.num_tasks = runtime.num_alive_tasks();
    info.queue_depth = runtime.num_queued_tasks();
  }
  // Stays 0 when the quota is "max", negative or unreadable.
  if (in_pod) info.pod_total_cpu_percent = read_pod_cpu(system).value_or(0.0f);
  info.system_total_cpu_percent = static_cast<float>(system.logical_cpus()) * 100.0f;
  info.system_total_memory_bytes = system.total_memory_bytes();
  const uint64_t available = system.available_memory_bytes();
  info.system_used_memory_bytes =
      info.system_total_memory_bytes > available ? info.system_total_memory_bytes - available : 0;
  info.cpu_usage_percent = process.cpu_usage_percent;
  info.allocator_stats = allocator_stats::collect_allocator_stats();
  info.process_used_memory_bytes = process.resident_bytes;
  info.process_total_memory_bytes = process.virtual_bytes;
  return info;
}

std::optional<std::pair<uint64_t, uint64_t>> read_cgroup_memory_from_strings(
    std::string_view usage, std::string_view limit) {
  // Whitespace is trimmed so that text ending in a newline still parses.
  auto used = parse_unsigned(trim_white_space(usage));
  if (!used) return std::nullopt;
  auto max = parse_unsigned(trim_white_space(limit));
  // A limit of "max" fails to parse, and so does any limit above 2^60; both give none.
  if (!max || *max > kNoLimitAbove) return std::nullopt;
  return std::pair{*used, *max};
}

std::optional<float> read_cgroup_cpu_from_strings(std::string_view quota, std::string_view period) {
  const std::string_view quota_text = trim_white_space(quota);
  // Checked before parsing so that an unlimited quota gives none rather than a parse failure.
  if (quota_text == "max") return std::nullopt;
  auto q = parse_signed(quota_text);
  if (!q || *q < 0) return std::nullopt;
  auto p = parse_unsigned(trim_white_space(period));
  // A period of 0 would divide by zero, so it is rejected.
  if (!p || *p == 0) return std::nullopt;
  return static_cast<float>(*q) / static_cast<float>(*p) * 100.0f;
}

}  // namespace process_info_provider

}  // namespace orrery::util
