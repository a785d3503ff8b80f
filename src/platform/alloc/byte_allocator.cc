#include "platform/alloc/byte_allocator.h"

#include <cstdlib>

#ifndef ORRERY_BYTES_PLAIN_MALLOC
#include <jemalloc/jemalloc.h>
#include <sys/types.h>

#include <limits>
#include <string>
#endif

namespace orrery::platform::alloc {

#ifdef ORRERY_BYTES_PLAIN_MALLOC

void* allocate_bytes(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void deallocate_bytes(void* block, std::size_t) noexcept { std::free(block); }

bool bytes_use_jemalloc() noexcept { return false; }

bool set_decay_ms_for_test(int64_t) noexcept { return false; }

#else

}  // namespace orrery::platform::alloc

// The settings of the library's private jemalloc, read once when it starts
// (the JE_MALLOC_CONF environment variable still overrides them). Out of the
// box jemalloc hands every free range of 8 MB or more straight back to the
// kernel: joined batches and compressed frames of that size, and the ranges
// that freed row buffers coalesce into, so every fresh one faulted all its
// pages in again (about 4000 faults for 16 MB, a fifth of a compression's
// time; a third of a fault per 1 KiB row). Instead:
// - oversize_threshold:0: no separate arena for large blocks and no eager
//   return of large free ranges (arena 0, made before this applies, is set
//   the same way on first use);
// - lg_extent_max_active_fit:10: a small buffer may be cut from a free range
//   up to 1024 times its size (jemalloc's 64 leaves the coalesced range of
//   freed rows unused and maps fresh memory instead);
// - dirty_decay_ms:1000, muzzy_decay_ms:0: freed pages are kept for reuse for
//   about a second (jemalloc's default is ten) and then returned outright,
//   not first marked lazily free, which the kernel would still count as
//   resident. jemalloc returns them only while it allocates; in an idle
//   process the runtime's decay tick does (allocator_stats).
// A burst reuses its pages; an idle process does not keep them resident,
// where the memory backpressure would count them.
const char* je_malloc_conf =
    "oversize_threshold:0,lg_extent_max_active_fit:10,dirty_decay_ms:1000,muzzy_decay_ms:0";

namespace orrery::platform::alloc {

namespace {

// Arena 0 is made before jemalloc reads its settings, with the default
// threshold of eager return.
bool prepare_first_arena() noexcept {
  const std::size_t never = std::numeric_limits<std::size_t>::max();
  return je_mallctl("arena.0.oversize_threshold", nullptr, nullptr,
                    const_cast<std::size_t*>(&never), sizeof(never)) == 0;
}

void ensure_prepared() noexcept {
  static const bool prepared = prepare_first_arena();
  (void)prepared;
}

}  // namespace

void* allocate_bytes(std::size_t size) {
  ensure_prepared();
  void* p = je_mallocx(size == 0 ? 1 : size, 0);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void deallocate_bytes(void* block, std::size_t size) noexcept {
  if (block != nullptr) je_sdallocx(block, size == 0 ? 1 : size, 0);
}

bool bytes_use_jemalloc() noexcept { return true; }

bool set_decay_ms_for_test(int64_t decay_ms) noexcept {
  ensure_prepared();
  ssize_t value = static_cast<ssize_t>(decay_ms);
  // Arenas made from now on, then every arena that exists.
  if (je_mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &value, sizeof(value)) != 0) {
    return false;
  }
  unsigned count = 0;
  std::size_t length = sizeof(count);
  if (je_mallctl("arenas.narenas", &count, &length, nullptr, 0) != 0) return false;
  for (unsigned i = 0; i < count; ++i) {
    const std::string key = "arena." + std::to_string(i) + ".dirty_decay_ms";
    // Fails for an index whose arena was never made.
    (void)je_mallctl(key.c_str(), nullptr, nullptr, &value, sizeof(value));
  }
  return true;
}

#endif

}  // namespace orrery::platform::alloc
