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
// The host's heap is trimmed once every arena went `kHostTrimQuietTicks`
// ticks (ten seconds) without allocating or freeing after some activity, at
// most once per `kHostTrimIntervalTicks` ticks (thirty seconds), and only
// when that heap holds at least `kHostTrimMinFreeBytes` free. A trim walks
// all of that heap under its locks, stalling host threads that allocate
// meanwhile; a host that sends again within ten seconds reuses what it
// freed, and tens of MB are not worth a stall.
inline constexpr int kHostTrimQuietTicks = 20;
inline constexpr int kHostTrimIntervalTicks = 60;
inline constexpr uint64_t kHostTrimMinFreeBytes = uint64_t{64} << 20;

// The upkeep of the pages the byte buffers' arenas keep after a free.
// jemalloc is set never to return them on its own clock (platform/alloc:
// its clock would return pages that the next burst is about to take);
// instead, each tick reads every arena's counts and returns all the freed
// pages of an arena that went `kIdleTicksBeforePurge` ticks without
// allocating or freeing, or that kept a surplus through a whole window.
// The host's own heap holds the library's other objects (queued entries,
// channel state), and what they freed would stay resident: after a long
// quiet the tick asks for it to be trimmed too, rarely (see
// `kHostTrimQuietTicks`). It reads how much that heap holds free once per
// quiet spell after activity, and only when a trim could be due.
//
// Thread contract: single owner; `tick` is called by one thread at a time.
class UnusedPagePurger {
 public:
  // `trims_host_heap` false: `tick` never reads the host's heap nor asks
  // for its trim.
  explicit UnusedPagePurger(bool trims_host_heap) : trims_host_heap_(trims_host_heap) {}

  // One pass. Nothing is returned when the statistics epoch cannot be
  // advanced (the counts would be stale). Gives whether the host's heap is
  // to be trimmed now (`AllocatorControl::trim_host_heap`), which is left
  // to the caller: it knows where a trim can hold a thread.
  bool tick(platform::alloc::AllocatorControl& control);

 private:
  struct Arena {
    bool seen = false;
    uint64_t activity = 0;    // allocations and frees the arena has counted
    int quiet_ticks = 0;      // ticks in a row that activity did not move
    int window_ticks = 0;     // ticks in the current surplus window
    uint64_t window_min = 0;  // fewest freed pages kept at a tick of it
  };
  std::vector<Arena> arenas_;
  bool trims_host_heap_;
  // An arena allocated or freed since the host's heap was last looked at.
  bool active_since_host_look_ = false;
  // Ticks in a row that no arena allocated or freed, up to the quiet needed.
  int quiet_ticks_ = 0;
  // Ticks since the host's heap was last trimmed, up to the interval (the
  // first trim need not wait for it).
  int ticks_since_host_trim_ = kHostTrimIntervalTicks;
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
// `UnusedPagePurger::tick`, and the host heap's trim when the tick asks for
// it. The trim holds the worker without a suspension for as long as it walks
// that heap (up to about a second at a few GB free), so it runs under a
// CPU-bound permit, which leaves a worker free for I/O meanwhile; on a
// runtime of one worker every other task would wait for it, so such a
// runtime never trims the host's heap. Runs until aborted. Both must outlive
// the task.
platform::Task<void> unused_page_decay_loop(platform::Clock& clock,
                                            platform::alloc::AllocatorControl& control);

}  // namespace allocator_stats

}  // namespace orrery::util
