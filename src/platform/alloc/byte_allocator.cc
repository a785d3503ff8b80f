#include "platform/alloc/byte_allocator.h"

#include <cstdlib>

#ifndef ORRERY_BYTES_PLAIN_MALLOC
#include <jemalloc/jemalloc.h>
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

void* allocate_bytes(std::size_t size) {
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
