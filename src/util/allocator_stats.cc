/*
 * Reads the allocator's global statistics and keeps its memory in check with two loops. A
 * 60-second loop advances the statistics epoch and logs the six figures. A half-second loop drives
 * UnusedPagePurger, which watches each arena's allocation and free counters to decide when to
 * purge its freed pages and when to ask for a trim of the host heap. Both loops take the clock and
 * AllocatorControl by reference and are spawned detached on the process runtime. The purger's
 * per-arena state lives only in the decay loop's frame.
 */
#include "util/allocator_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/logging/log.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "util/debug_format.h"
#include "util/runtime.h"

namespace orrery::util {

namespace {

constexpr const char* kLogTarget = "core::util::allocator_stats";
// How many epoch advances one release makes; the first failure ends the run early.
constexpr int kReleaseEpochAdvances = 4;

}  // namespace

std::string AllocatorStats::debug() const {
  return DebugStruct("AllocatorStats")
      .field("allocated_bytes", fmt::format("{}", allocated_bytes))
      .field("active_bytes", fmt::format("{}", active_bytes))
      .field("metadata_bytes", fmt::format("{}", metadata_bytes))
      .field("resident_bytes", fmt::format("{}", resident_bytes))
      .field("mapped_bytes", fmt::format("{}", mapped_bytes))
      .field("retained_bytes", fmt::format("{}", retained_bytes))
      .finish();
}

namespace allocator_stats {

AllocatorStats collect_allocator_stats(platform::alloc::AllocatorControl& control) {
  // A failed advance would leave figures from an earlier epoch, so six zeros are returned instead.
  if (control.advance_epoch().has_value()) return AllocatorStats{};
  auto read = [&](const char* name) { return control.read(name).value_or(0); };
  AllocatorStats stats;
  stats.allocated_bytes = read("stats.allocated");
  stats.active_bytes = read("stats.active");
  stats.metadata_bytes = read("stats.metadata");
  stats.resident_bytes = read("stats.resident");
  stats.mapped_bytes = read("stats.mapped");
  stats.retained_bytes = read("stats.retained");
  return stats;
}

AllocatorStats collect_allocator_stats() {
  return collect_allocator_stats(platform::alloc::jemalloc_control());
}

Status release_memory_to_os(platform::alloc::AllocatorControl& control) {
  for (int i = 0; i < kReleaseEpochAdvances; ++i) {
    if (auto failure = control.advance_epoch()) {
      return IngestError(IngestError::NonFatal{"Failed to advance epoch: " + *failure});
    }
  }
  return ok_status();
}

Status release_memory_to_os() { return release_memory_to_os(platform::alloc::jemalloc_control()); }

std::string stats_log_line(const AllocatorStats& s) {
  return fmt::format(
      "jemalloc stats: allocated={}MB, active={}MB, metadata={}MB, resident={}MB, mapped={}MB, "
      "retained={}MB",
      s.allocated_bytes >> 20, s.active_bytes >> 20, s.metadata_bytes >> 20, s.resident_bytes >> 20,
      s.mapped_bytes >> 20, s.retained_bytes >> 20);
}

platform::Task<void> allocator_maintenance_loop(platform::Clock& clock,
                                                platform::alloc::AllocatorControl& control) {
  // The first pass only collects and logs. From the second pass on, the release runs before the
  // figures are read, so the logged line shows the state after it. A failed release is only logged
  // as a warning, and the loop goes on.
  for (bool first = true;; first = false) {
    if (!first) {
      if (auto released = release_memory_to_os(control); !released.ok()) {
        ORRERY_LOG_WARN("Failed to release memory to OS: {}", released.error().display());
      }
    }
    const AllocatorStats stats = collect_allocator_stats(control);
    ORRERY_LOG_DEBUG("{}", stats_log_line(stats));
    co_await clock.sleep(kMaintenancePeriod);
  }
}

bool UnusedPagePurger::tick(platform::alloc::AllocatorControl& control) {
  // Whatever jemalloc's own clock made due, should the settings have been
  // overridden to give it one (it only looks while allocating).
  control.decay_unused_pages();
  if (control.advance_epoch().has_value()) return false;
  const unsigned count = control.arena_count();
  // The vector only grows; if the arena count ever drops, the extra slots are kept but not
  // visited.
  if (arenas_.size() < count) arenas_.resize(count);
  bool moved = false;
  for (unsigned index = 0; index < count; ++index) {
    const std::string prefix = fmt::format("stats.arenas.{}.", index);
    // No statistics: a slot whose arena was never made.
    const std::optional<uint64_t> kept = control.read(prefix + "pdirty");
    if (!kept.has_value()) continue;
    // Sum of the four small and large allocation and free counters, with an unreadable counter
    // taken as 0; only a change from the previous tick's sum matters.
    uint64_t activity = 0;
    for (const char* counter :
         {"small.nmalloc", "small.ndalloc", "large.nmalloc", "large.ndalloc"}) {
      activity += control.read(prefix + counter).value_or(0);
    }
    Arena& arena = arenas_[index];
    // The first sighting only records a baseline and opens a window holding this tick's count. It
    // counts as movement, so the host-heap quiet count starts again.
    if (!arena.seen) {
      arena = Arena{.seen = true, .activity = activity, .window_ticks = 1, .window_min = *kept};
      moved = true;
      continue;
    }
    if (arena.activity == activity) {
      // Capped at kIdleTicksBeforePurge, so a long idle spell cannot overflow it.
      if (arena.quiet_ticks < kIdleTicksBeforePurge) ++arena.quiet_ticks;
    } else {
      arena.activity = activity;
      arena.quiet_ticks = 0;
      active_since_host_look_ = true;
      moved = true;
    }
    // A window_ticks of 0 means the previous window just closed, so the minimum restarts from this
    // tick's count. Example: counts of 1500, 1200, …, never below 1024 over 20 ticks give a
    // minimum of at least kSurplusPages, and the arena is purged at the 20th tick.
    arena.window_min = arena.window_ticks == 0 ? *kept : std::min(arena.window_min, *kept);
    ++arena.window_ticks;
    // Requiring kept > 0 stops an idle arena with nothing freed from being purged on every tick.
    // Example: the sum stays the same at two ticks after the last change, quiet_ticks reaches 2,
    // and the arena is purged.
    const bool idle = arena.quiet_ticks >= kIdleTicksBeforePurge && *kept > 0;
    const bool window_over = arena.window_ticks >= kSurplusWindowTicks;
    if (idle || (window_over && arena.window_min >= kSurplusPages)) control.purge_arena(index);
    // An idle purge or a full window both close the window, so the next tick starts a fresh
    // minimum.
    if (idle || window_over) arena.window_ticks = 0;
  }
  // Any arena's movement resets the quiet count; otherwise it counts up, capped at
  // kHostTrimQuietTicks. The interval count is capped the same way.
  quiet_ticks_ = moved ? 0 : std::min(quiet_ticks_ + 1, kHostTrimQuietTicks);
  ticks_since_host_trim_ = std::min(ticks_since_host_trim_ + 1, kHostTrimIntervalTicks);
  if (!trims_host_heap_ || !active_since_host_look_ || quiet_ticks_ < kHostTrimQuietTicks ||
      ticks_since_host_trim_ < kHostTrimIntervalTicks) {
    return false;
  }
  // One look per quiet spell: the library frees nothing more until it is
  // active again.
  active_since_host_look_ = false;
  // Too little free space ends this look without a trim, and ticks_since_host_trim_ stays at its
  // cap, so the next quiet spell after activity can trim at once.
  if (control.host_heap_free_bytes() < kHostTrimMinFreeBytes) return false;
  ticks_since_host_trim_ = 0;
  return true;
}

platform::Task<void> unused_page_decay_loop(platform::Clock& clock,
                                            platform::alloc::AllocatorControl& control) {
  const platform::RuntimeHandle runtime = platform::RuntimeHandle::current();
  UnusedPagePurger purger(runtime.num_workers() > 1);
  while (true) {
    co_await clock.sleep(kDecayPeriod);
    if (!purger.tick(control)) continue;
    // The permit lives until the end of this iteration, so it is held across the trim and released
    // before the next sleep.
    platform::Semaphore::Permit permit = co_await platform::cpu_bound_permits(runtime).acquire();
    control.trim_host_heap();
  }
}

Status start_allocator_maintenance_task() {
  auto handle = runtime::get_handle();
  if (!handle.ok()) return std::move(handle).error();
  // Detached: the tasks run as long as the runtime.
  handle->spawn(allocator_maintenance_loop(handle->clock(), platform::alloc::jemalloc_control()));
  // Both tasks share the runtime's clock and the same jemalloc control.
  handle->spawn(unused_page_decay_loop(handle->clock(), platform::alloc::jemalloc_control()));
  return ok_status();
}

}  // namespace allocator_stats

}  // namespace orrery::util
