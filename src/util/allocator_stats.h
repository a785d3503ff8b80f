#pragma once

// Statistics and upkeep of the allocator behind the library's byte buffers
// (platform/alloc): what a process-information snapshot reports as the
// library's memory, the process-wide maintenance task that refreshes and
// logs the figures every 60 seconds, and the tick that hands the pages of
// arenas left unused back to the kernel.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
// How often the unused-page tick runs (see `UnusedPagePurger`).
inline constexpr std::chrono::milliseconds kDecayPeriod{500};
// Ticks in a row an arena must go without allocating or freeing before its
// freed pages are returned: an idle arena gives them back one to one and a
// half seconds after its last use; bursts less than a second apart keep them.
inline constexpr int kIdleTicksBeforePurge = 2;
// An arena in use returns its freed pages when it kept at least
// `kSurplusPages` of them (4 MiB) at every tick of a window of
// `kSurplusWindowTicks` ticks (ten seconds): what a busy process keeps after
// its load shrank. A burst that reuses them faults them in once per window.
inline constexpr int kSurplusWindowTicks = 20;
inline constexpr uint64_t kSurplusPages = 1024;

// The upkeep of the pages the byte buffers' arenas keep after a free.
// jemalloc is set never to return them on its own clock (platform/alloc:
// its clock would return pages that the next burst is about to take);
// instead, each tick reads every arena's counts and returns all the freed
// pages of an arena that went `kIdleTicksBeforePurge` ticks without
// allocating or freeing, or that kept a surplus through a whole window.
// Once every arena has gone idle that way after some activity, the host's own
// heap is trimmed too, once: the library's other objects (queued entries,
// channel state) live there, and what they freed would stay resident.
//
// Thread contract: single owner; `tick` is called by one thread at a time.
class UnusedPagePurger {
 public:
  // One pass. Nothing is returned when the statistics epoch cannot be
  // advanced (the counts would be stale).
  void tick(platform::alloc::AllocatorControl& control);

 private:
  struct Arena {
    bool seen = false;
    uint64_t activity = 0;    // allocations and frees the arena has counted
    int quiet_ticks = 0;      // ticks in a row that activity did not move
    int window_ticks = 0;     // ticks in the current surplus window
    uint64_t window_min = 0;  // fewest freed pages kept at a tick of it
  };
  std::vector<Arena> arenas_;
  // An arena allocated or freed since the host's heap was last trimmed.
  bool active_since_host_trim_ = false;
};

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

// The unused-page tick on `clock`: every `kDecayPeriod`, one
// `UnusedPagePurger::tick`. Runs until aborted. Both must outlive the task.
platform::Task<void> unused_page_decay_loop(platform::Clock& clock,
                                            platform::alloc::AllocatorControl& control);

}  // namespace allocator_stats

}  // namespace orrery::util
