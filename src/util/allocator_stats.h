#pragma once

// Statistics and upkeep of the allocator behind the library's byte buffers
// (platform/alloc): what a process-information snapshot reports as the
// library's memory, the process-wide maintenance task that refreshes and
// logs the figures every 60 seconds, and the decay tick that hands pages
// left unused back to the kernel.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/alloc/allocator_control.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "util/ingest_result.h"

namespace orrery::util {

// Byte counts of the allocator's global statistics. Plain and copyable.
struct AllocatorStats {
  uint64_t allocated_bytes = 0;  // stats.allocated
  uint64_t active_bytes = 0;     // stats.active
  uint64_t metadata_bytes = 0;   // stats.metadata
  uint64_t resident_bytes = 0;   // stats.resident
  uint64_t mapped_bytes = 0;     // stats.mapped
  uint64_t retained_bytes = 0;   // stats.retained

  bool operator==(const AllocatorStats&) const = default;
  // "AllocatorStats { allocated_bytes: 1, ... }", fields in declaration order.
  std::string debug() const;
};

namespace allocator_stats {

// How long the maintenance task waits between two passes.
inline constexpr std::chrono::seconds kMaintenancePeriod{60};
// How often the decay tick returns pages kept longer than their arena's decay
// time: half the large-block arena's second, so an idle process gives them
// back within about one and a half seconds.
inline constexpr std::chrono::milliseconds kDecayPeriod{500};

// Advances the statistics epoch and reads the six figures; six zeros when the
// epoch cannot be advanced, 0 for a figure that cannot be read. Any thread.
AllocatorStats collect_allocator_stats();
AllocatorStats collect_allocator_stats(platform::alloc::AllocatorControl& control);

// Advances the epoch four times, stopping at the first failure, which gives
// NonFatal "Failed to advance epoch: <allocator's text>". Any thread.
Status release_memory_to_os();
Status release_memory_to_os(platform::alloc::AllocatorControl& control);

// The debug line of one pass: "jemalloc stats: allocated=<MB>MB, ..." with
// each figure in whole MB (bytes >> 20).
std::string stats_log_line(const AllocatorStats& stats);

// Spawns the maintenance task and the decay tick, both detached, on the
// process-wide runtime; fails only when there is no runtime.
Status start_allocator_maintenance_task();

// The task's body on `clock`, against `control`: logs the figures at once,
// then every `kMaintenancePeriod` advances the epoch and logs them again.
// Runs until aborted. Both must outlive the task.
platform::Task<void> allocator_maintenance_loop(platform::Clock& clock,
                                                platform::alloc::AllocatorControl& control);

// The decay tick on `clock`: every `kDecayPeriod`, `decay_unused_pages`.
// Runs until aborted. Both must outlive the task.
platform::Task<void> unused_page_decay_loop(platform::Clock& clock,
                                            platform::alloc::AllocatorControl& control);

}  // namespace allocator_stats

}  // namespace orrery::util
