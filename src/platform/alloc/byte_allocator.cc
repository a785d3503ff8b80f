#include "platform/alloc/byte_allocator.h"

#include <cstdlib>

#ifndef ORRERY_BYTES_PLAIN_MALLOC
#include <jemalloc/jemalloc.h>
#include <limits>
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
// - dirty_decay_ms:-1, muzzy_decay_ms:0: jemalloc never returns freed pages
//   on its own clock, and what is returned goes back outright, not first
//   marked lazily free (which the kernel would still count as resident).
//   jemalloc's clock ages an arena's freed pages from the time its count of
//   freed pages rose, not from each page's last free, so pages a busy
//   channel frees and takes again burst after burst still fall due; and
//   once anything is due it returns the least recently freed range merged
//   with every free neighbour, half of a 40 MB burst of rows at once. On a
//   one-second clock, and even on a ten-second one, a burst that came a
//   second after the range was first freed found half its pages returned.
//   The runtime's unused-page tick returns them instead, from arenas that
//   stopped allocating or kept a surplus for ten seconds (allocator_stats).
// - slab_sizes:1-4096:16: rows of up to 4 KiB are cut from slabs of 64 KiB
//   instead of one page. jemalloc never frees the records it keeps for the
//   slabs it made: after a gigabyte of queued 1 KiB rows in one-page slabs
//   its records held 62 MB resident for good, in 64 KiB slabs 15-17 MB.
//   Sizes up to 4 KiB fill 64 KiB with little waste; larger ones keep
//   jemalloc's slabs, which they fill exactly.
// A burst reuses its pages; an idle process does not keep them resident,
// where the memory backpressure would count them.
const char* je_malloc_conf =
    "oversize_threshold:0,lg_extent_max_active_fit:10,dirty_decay_ms:-1,muzzy_decay_ms:0,"
    "slab_sizes:1-4096:16";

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

#endif

}  // namespace orrery::platform::alloc
