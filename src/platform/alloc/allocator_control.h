#pragma once

// Statistics and control of the private jemalloc behind the byte buffers
// (byte_allocator.h), and the one control call on the host's own heap. An
// interface, so a test can stand in for the allocators' control calls.
//
// Thread contract: every method may be called from any thread at once
// (jemalloc's control interface is thread-safe).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::platform::alloc {

class AllocatorControl {
 public:
  virtual ~AllocatorControl() = default;

  // Advances the statistics epoch, which refreshes the figures that `read`
  // gives. Returns the allocator's error text on failure.
  virtual std::optional<std::string> advance_epoch() = 0;
  // One 64-bit statistic by name ("stats.allocated", ...), none when it
  // cannot be read.
  virtual std::optional<uint64_t> read(std::string_view name) = 0;
  // Returns to the kernel the freed pages of every arena that have been kept
  // longer than that arena's decay time (jemalloc does this only while it
  // allocates, never in an idle process). Cheap when there is nothing to do;
  // never blocks on an allocating thread.
  virtual void decay_unused_pages() = 0;
  // How many arena slots exist (some may never have been used; their
  // statistics cannot be read). 0 when unknown.
  virtual unsigned arena_count() = 0;
  // Returns to the kernel every freed page arena `index` keeps, whatever its
  // age. For an arena nobody allocates from: the next allocation faults
  // its pages in again.
  virtual void purge_arena(unsigned index) = 0;
  // How many bytes the host process's own heap holds free over all its
  // arenas: at most what `trim_host_heap` can return (pages it returned
  // earlier still count). Walks each arena's free lists under its lock:
  // far cheaper than a trim, yet not for every tick.
  virtual uint64_t host_heap_free_bytes() = 0;
  // Returns to the kernel the free pages of the host process's own heap
  // (every arena of the C library's malloc), which keeps what the library's
  // other objects freed resident. Walks each of that heap's arenas under its
  // lock in turn: a host thread allocating from the arena being walked waits
  // (milliseconds at tens of MB free, about a second at a few GB).
  virtual void trim_host_heap() = 0;
};

// The process's jemalloc control. Lives until the process ends.
AllocatorControl& jemalloc_control();

}  // namespace orrery::platform::alloc
