#pragma once

// The allocator of the library's byte buffers (rows, batches, compressed and
// encrypted payloads). Those buffers are most of the library's memory and
// are made and dropped at a high rate; they come from a private jemalloc
// (symbols prefixed je_, never the host's malloc: the library lives inside a
// JVM or a Python process), set up to keep freed pages of any size for reuse
// while the library keeps allocating, instead of handing them back to the
// kernel and faulting them in again. An arena that neither allocates nor
// frees for about a second gives them back, and a busy one a surplus it kept
// for ten seconds (the runtime's unused-page tick, util/allocator_stats), so
// an idle process does not stay large. Every other object stays on the
// host's malloc. Builds with a sanitizer send the bytes to plain malloc so
// the sanitizer sees them.
//
// Thread contract: every function may be called from any thread at once; a
// block may be freed on another thread than the one that made it.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace orrery::platform::alloc {

// `size` bytes (at least 1 is asked of the allocator); throws std::bad_alloc
// when memory is exhausted, as operator new does.
void* allocate_bytes(std::size_t size);
// Gives back a block from `allocate_bytes` with the size it was asked for.
void deallocate_bytes(void* block, std::size_t size) noexcept;

// Whether byte buffers come from the private jemalloc (false in sanitizer
// builds).
bool bytes_use_jemalloc() noexcept;

// A standard allocator over allocate_bytes, for containers of bytes.
//
// A sized construction or a growing `resize` leaves the new bytes unset, as
// `new uint8_t[n]` does, instead of zeroing them: every such buffer is
// written before it is read (a host's rows copied in, a compressor's or a
// cipher's output), and zeroing megabytes that are about to be overwritten
// is a pass over memory for nothing. Write before reading.
template <class T>
class ByteAllocator {
 public:
  static_assert(sizeof(T) == 1, "for byte buffers");
  using value_type = T;

  ByteAllocator() noexcept = default;
  template <class U>
  ByteAllocator(const ByteAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n)); }
  void deallocate(T* p, std::size_t n) noexcept { deallocate_bytes(p, n); }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const ByteAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orrery::platform::alloc
