#pragma once

// A real-time wait for a condition that something else (a runtime task, a
// transfer, a child process, another thread) brings about.

#include <chrono>
#include <thread>

namespace orrery::test {

// Calls `done` on the calling thread until it returns true, sleeping `poll`
// between calls. Returns true as soon as it does; false when it still
// returns false at a call begun once `limit` (real time) had passed, so the
// condition always gets a look after the deadline. Never fails the test by
// itself: the caller asserts on the result with a message of its own, or
// looks at the state it waited for. `done` runs on the calling thread only
// and must read what other threads write through their locks or atomics.
// Blocks: not for runtime workers. To show that something does NOT happen,
// use wait_until_idle or a manual clock instead.
template <class Done>
[[nodiscard]] inline bool eventually(
    Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
    std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (last) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace orrery::test
