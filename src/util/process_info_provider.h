#pragma once

// The process-wide snapshot of this process's memory and CPU use, the
// container's (Kubernetes pod's) limits, the host's capacity, the async
// runtime's figures and the allocator statistics, refreshed periodically by a
// task on the process-wide runtime.
//
// Start-up calls `initialize` once. Readers take a receiver from
// `ProcessInfoProvider` and `borrow()` the latest snapshot whenever they need
// figures: a read takes no lock and allocates nothing (the memory
// backpressure check reads it on every append), and never waits for a
// refresh. The channel holds the first snapshot from the moment `initialize`
// succeeds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/snapshot_channel.h"
#include "platform/runtime/task.h"
#include "platform/sysinfo/system_source.h"
#include "util/allocator_stats.h"
#include "util/ingest_result.h"

namespace orrery::util {

// One snapshot. Plain, fixed-size and trivially copyable.
struct ProcessInfo {
  uint64_t process_used_memory_bytes = 0;   // resident memory of this process
  uint64_t process_total_memory_bytes = 0;  // virtual memory size of this process
  uint64_t pod_used_memory_bytes = 0;       // 0 outside a pod or when unreadable
  uint64_t pod_total_memory_bytes = 0;      // 0 outside a pod, unlimited or unreadable
  uint64_t system_used_memory_bytes = 0;    // total minus available
  uint64_t system_total_memory_bytes = 0;
  float cpu_usage_percent = 0.0f;         // 100 per fully used core
  float pod_total_cpu_percent = 0.0f;     // quota / period * 100; 0 when unknown
  float system_total_cpu_percent = 0.0f;  // logical CPUs * 100
  uint64_t num_workers = 0;               // runtime figures: 0 outside a runtime
  uint64_t num_tasks = 0;
  uint64_t queue_depth = 0;
  AllocatorStats allocator_stats;

  bool operator==(const ProcessInfo&) const = default;
  // "ProcessInfo { process_used_memory_bytes: 1, ... }", fields in declaration
  // order, the allocator statistics last.
  std::string debug() const;
};

using ProcessInfoReceiver = platform::SnapshotReceiver<ProcessInfo>;
using ProcessInfoSender = platform::SnapshotSender<ProcessInfo>;

// Holds one receiver of the snapshot channel.
// Thread contract: immutable once stored; `subscribe` from any thread.
class ProcessInfoProvider {
 public:
  explicit ProcessInfoProvider(ProcessInfoReceiver receiver) : receiver_(std::move(receiver)) {}

  // A new receiver of the snapshot channel.
  ProcessInfoReceiver subscribe() const { return receiver_; }
  // The latest snapshot.
  ProcessInfo latest() const { return receiver_.borrow(); }

  // The refresh task's body: every `period` (first one period after start)
  // refreshes `source` for `pid`, builds a snapshot and publishes it on
  // `sender`. Runs until aborted. `clock` must outlive the task.
  static platform::Task<void> start_periodic_info_refresh(platform::Clock& clock,
                                                          platform::sysinfo::SystemSource source,
                                                          int pid, bool in_pod,
                                                          std::chrono::milliseconds period,
                                                          ProcessInfoSender sender);

 private:
  ProcessInfoReceiver receiver_;
};

namespace process_info_provider {

// The process-wide provider, or null before `initialize` succeeded. Set once,
// never replaced or cleared. Lock-free.
const ProcessInfoProvider* get();

// Builds the first snapshot, stores the provider and starts the refresh task
// (every `process_info_refresh_duration_ms`, 0 meaning 50 ms) and the
// allocator maintenance task on the process-wide runtime. A call after a
// successful one succeeds and starts nothing. Errors: InvalidRequest
// "NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS" for a negative period; Fatal
// when this process cannot be read; the runtime's error without a runtime.
Status initialize(int64_t process_info_refresh_duration_ms, bool check_kubectl_memory);

// What tests change of `initialize`: the folder holding proc/, sys/ and var/,
// and the clock the refresh task sleeps on (the runtime's when null; a
// given clock must live until the process ends).
struct InitOptionsForTest {
  std::string root = "/";
  platform::Clock* clock = nullptr;
};
Status initialize_ForTest(int64_t process_info_refresh_duration_ms, bool check_kubectl_memory,
                          const InitOptionsForTest& options);

// Whether to treat this process as running in a Kubernetes pod: only with
// `check_kubectl_memory`, when KUBERNETES_SERVICE_HOST is set (to valid
// UTF-8, the empty text included) or var/run/secrets/kubernetes.io exists
// under the source's root.
bool detect_pod(bool check_kubectl_memory, const platform::sysinfo::SystemSource& source);

// One snapshot from the source's latest figures of this process, the cgroup
// files (only in a pod) and the runtime of the calling thread, if any.
ProcessInfo create_process_info(bool in_pod, const platform::sysinfo::ProcessFigures& process,
                                const platform::sysinfo::SystemSource& system);

// (used, limit) from a cgroup's usage and limit texts; none for an
// unparsable text or a limit above 2^60 (no limit).
std::optional<std::pair<uint64_t, uint64_t>> read_cgroup_memory_from_strings(
    std::string_view usage, std::string_view limit);
// The CPU quota in percent (quota / period * 100) from a cgroup's quota and
// period texts; none for "max", a negative quota, a period of 0 or an
// unparsable text.
std::optional<float> read_cgroup_cpu_from_strings(std::string_view quota, std::string_view period);

}  // namespace process_info_provider

}  // namespace orrery::util
