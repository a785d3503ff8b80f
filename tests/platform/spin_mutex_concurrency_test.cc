// The spin lock guards a plain, non-atomic record: with more threads than
// the cores the tests may use, holders get preempted while others wait, so
// the yielding path runs too. A lost update or a torn pair shows a lock
// that let two holders in (and ThreadSanitizer reports the race).

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/spin_mutex.h"

namespace orrery::platform {
namespace {

TEST(SpinMutexConcurrency, HoldersNeverOverlap) {
  SpinMutex mu;
  struct Pair {
    uint64_t first = 0;
    uint64_t second = 0;
  } pair;  // guarded by mu; both fields always equal outside the lock
  constexpr int kThreads = 16;
  constexpr int kPerThread = 20000;
  uint64_t torn = 0;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every other thread goes through try_lock, retrying until it wins.
        if (t % 2 == 0) {
          mu.lock();
        } else {
          while (!mu.try_lock()) std::this_thread::yield();
        }
        if (pair.first != pair.second) ++torn;
        ++pair.first;
        ++pair.second;
        mu.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(pair.first, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(pair.second, uint64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace orrery::platform
