#include "util/allocator_stats.h"

#include <fmt/format.h>

#include <optional>

#include "platform/logging/log.h"
#include "util/runtime.h"

namespace orrery::util {

namespace {

constexpr const char* kLogTarget = "core::util::allocator_stats";
constexpr int kReleaseEpochAdvances = 4;

}  // namespace

std::string AllocatorStats::debug() const {
  return fmt::format(
      "AllocatorStats {{ allocated_bytes: {}, active_bytes: {}, metadata_bytes: {}, "
      "resident_bytes: {}, mapped_bytes: {}, retained_bytes: {} }}",
      allocated_bytes, active_bytes, metadata_bytes, resident_bytes, mapped_bytes,
      retained_bytes);
}

namespace allocator_stats {

AllocatorStats collect_allocator_stats(platform::alloc::AllocatorControl& control) {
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
      s.allocated_bytes >> 20, s.active_bytes >> 20, s.metadata_bytes >> 20,
      s.resident_bytes >> 20, s.mapped_bytes >> 20, s.retained_bytes >> 20);
}

platform::Task<void> allocator_maintenance_loop(platform::Clock& clock,
                                                platform::alloc::AllocatorControl& control) {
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

platform::Task<void> unused_page_decay_loop(platform::Clock& clock,
                                            platform::alloc::AllocatorControl& control) {
  while (true) {
    co_await clock.sleep(kDecayPeriod);
    control.decay_unused_pages();
  }
}

Status start_allocator_maintenance_task() {
  auto handle = runtime::get_handle();
  if (!handle.ok()) return std::move(handle).error();
  // Detached: the tasks run as long as the runtime.
  handle->spawn(allocator_maintenance_loop(handle->clock(), platform::alloc::jemalloc_control()));
  handle->spawn(unused_page_decay_loop(handle->clock(), platform::alloc::jemalloc_control()));
  return ok_status();
}

}  // namespace allocator_stats

}  // namespace orrery::util
