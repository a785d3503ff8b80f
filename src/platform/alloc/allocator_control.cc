#include "platform/alloc/allocator_control.h"

#include <jemalloc/jemalloc.h>
#include <malloc.h>

#include <cstring>
#include <string>

namespace orrery::platform::alloc {

namespace {

class JemallocControl final : public AllocatorControl {
 public:
  std::optional<std::string> advance_epoch() override {
    uint64_t epoch = 1;
    std::size_t size = sizeof(epoch);
    const int rc = je_mallctl("epoch", &epoch, &size, &epoch, sizeof(epoch));
    if (rc != 0) return std::string(std::strerror(rc));
    return std::nullopt;
  }

  std::optional<uint64_t> read(std::string_view name) override {
    const std::string key(name);
    std::size_t value = 0;
    std::size_t size = sizeof(value);
    if (je_mallctl(key.c_str(), &value, &size, nullptr, 0) != 0 || size != sizeof(value)) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(value);
  }

  void decay_unused_pages() override {
    // Never destroyed: the maintenance task may still run on a runtime worker
    // while the process's static objects are torn down at exit.
    static const std::string* const key =
        new std::string("arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".decay");
    // Fails only for an unknown arena index; there is nothing to report.
    (void)je_mallctl(key->c_str(), nullptr, nullptr, nullptr, 0);
  }

  unsigned arena_count() override {
    unsigned count = 0;
    std::size_t size = sizeof(count);
    if (je_mallctl("arenas.narenas", &count, &size, nullptr, 0) != 0) return 0;
    return count;
  }

  void purge_arena(unsigned index) override {
    const std::string key = "arena." + std::to_string(index) + ".purge";
    // Fails only for an arena that was never made: nothing to return.
    (void)je_mallctl(key.c_str(), nullptr, nullptr, nullptr, 0);
  }

  uint64_t host_heap_free_bytes() override { return static_cast<uint64_t>(mallinfo2().fordblks); }

  void trim_host_heap() override {
    // 0: keep no slack at the top of the heap. The answer (whether anything
    // was returned) is of no use.
    (void)malloc_trim(0);
  }
};

}  // namespace

AllocatorControl& jemalloc_control() {
  static auto* control = new JemallocControl();  // never destroyed
  return *control;
}

}  // namespace orrery::platform::alloc
