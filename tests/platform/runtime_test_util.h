#pragma once

// Helpers of the runtime tests.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/runtime/runtime.h"

namespace orrery::platform::test {

// Bounds a wait that only a broken runtime would make long.
inline constexpr auto kTestLimit = std::chrono::seconds(10);

// The task's result, or nullopt when it did not end within `limit` (a hang
// becomes a test failure instead of a stuck test program).
template <class T>
std::optional<JoinResult<T>> join_within(const RuntimeHandle& rt, JoinHandle<T>& handle,
                                         Duration limit = kTestLimit) {
  auto waited = rt.block_on([](JoinHandle<T>* h, Duration l) -> Task<std::optional<JoinResult<T>>> {
    auto r = co_await timeout(
        l, [](JoinHandle<T>* inner) -> Task<JoinResult<T>> { co_return co_await *inner; }(h));
    if (r.elapsed()) co_return std::nullopt;
    co_return std::move(r).value();
  }(&handle, limit));
  if (!waited.ok()) return std::nullopt;
  return std::move(waited).value();
}

// With one worker, tasks run in the order they were woken: once this
// returns, every task spawned before it has run up to where it parks.
inline void settle(const RuntimeHandle& rt) {
  ASSERT_TRUE(rt.block_on([]() -> Task<void> { co_await yield_now(); }()).ok());
}

}  // namespace orrery::platform::test
