#pragma once

// A lock for critical sections of a few dozen instructions that are almost
// never contended, such as one metric sample taken on every append: taking
// it is one atomic exchange and giving it back one store, where a std::mutex
// costs two read-modify-writes and two library calls. A waiter spins a
// little, then yields its time slice on every further round, so a holder
// that was preempted gets to run again.
//
// Thread contract: any thread; not recursive. Hold it only for short work
// that never blocks (no I/O, no waiting; an allocation is the most).

#include <sched.h>

#include <atomic>

namespace orrery::platform {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      // Wait on plain reads, so the holder's cache line is not pulled away
      // by one exchange after another.
      for (int round = 0; locked_.load(std::memory_order_relaxed); ++round) {
        if (round < kSpinsBeforeYield) {
          spin_pause();
        } else {
          sched_yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  // Tells the core that it is spinning, so that it saves power and leaves
  // the pipeline to a sibling hardware thread; nothing where the
  // architecture has no such hint.
  static void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
  }

  static constexpr int kSpinsBeforeYield = 64;
  std::atomic<bool> locked_{false};
};

}  // namespace orrery::platform
