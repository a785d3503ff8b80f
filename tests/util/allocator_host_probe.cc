// Test entry points of the core library for a Python host (ctypes): hold and
// release byte buffers of the library's own type and read the allocator
// statistics, as the library reports them. Built without sanitizers only.

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/alloc/allocator_control.h"
#include "platform/alloc/byte_allocator.h"
#include "util/allocator_stats.h"
#include "util/stream.h"

namespace {

// Touched only by the Python test's one thread.
std::vector<orrery::util::ByteArray>& held() {
  static auto* buffers = new std::vector<orrery::util::ByteArray>();
  return *buffers;
}

}  // namespace

extern "C" {

// Holds `count` payload buffers of `bytes` each, every page written.
__attribute__((visibility("default"))) int orrery_probe_hold(uint64_t count, uint64_t bytes) {
  held().reserve(held().size() + count);
  for (uint64_t i = 0; i < count; ++i) held().emplace_back(bytes, static_cast<uint8_t>(i | 1));
  return 0;
}

// The list itself is kept (host memory), so holding again faults nothing in
// on the host's side.
__attribute__((visibility("default"))) void orrery_probe_release() { held().clear(); }

// allocated, active, metadata, resident, mapped, retained.
__attribute__((visibility("default"))) void orrery_probe_allocator_stats(uint64_t* out) {
  const orrery::util::AllocatorStats s = orrery::util::allocator_stats::collect_allocator_stats();
  const uint64_t figures[6] = {s.allocated_bytes, s.active_bytes, s.metadata_bytes,
                               s.resident_bytes,  s.mapped_bytes, s.retained_bytes};
  std::memcpy(out, figures, sizeof(figures));
}

// One tick of what the runtime's unused-page tick does every half second.
__attribute__((visibility("default"))) void orrery_probe_unused_page_tick() {
  // The library's own arenas only: the host's heap is left to the runtime's
  // tick.
  static auto* purger = new orrery::util::allocator_stats::UnusedPagePurger(false);
  (void)purger->tick(orrery::platform::alloc::jemalloc_control());
}

__attribute__((visibility("default"))) int orrery_probe_bytes_use_jemalloc() {
  return orrery::platform::alloc::bytes_use_jemalloc() ? 1 : 0;
}

}  // extern "C"
