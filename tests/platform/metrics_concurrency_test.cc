/*
 * Stresses the metrics cells from eight threads at once. run_threads starts kThreads copies of a
 * body, each given its thread index, and joins them all before returning, so the checks after it
 * see every update. One test updates a counter and a gauge through shared handles; the other
 * registers the same keys concurrently through a FanoutRecorder and checks that all registrations
 * of a key landed in one cell.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/metrics/atomic_cells.h"
#include "platform/metrics/cell_map.h"
#include "platform/metrics/fanout_recorder.h"
#include "support/in_memory_recorder.h"

namespace orrery::platform::metrics {
namespace {

constexpr Metadata kMeta{"core::test::metrics", Level::Info};
constexpr int kThreads = 8;
constexpr int kPerThread = 20000;

template <class Body>
void run_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& t : threads) t.join();
}

TEST(MetricsConcurrencyTest, ConcurrentUpdatesThroughCopiedHandlesSumExactly) {
  auto counter_cell = std::make_shared<AtomicCounter>();
  auto gauge_cell = std::make_shared<AtomicGauge>();
  const Counter counter(counter_cell);
  const Gauge gauge(gauge_cell);
  run_threads([&](int t) {
    Counter mine = counter;  // handles are copied across threads
    for (int i = 0; i < kPerThread; ++i) {
      mine.increment(1);
      gauge.increment(t % 2 == 0 ? 3.0 : 1.0);
      if (i % 100 == 0) mine.absolute(1);  // never lowers the count
    }
  });
  EXPECT_EQ(counter_cell->value(), uint64_t{kThreads} * kPerThread);
  // Even threads add 3 and odd threads 1: 4 × 20000 × 3 + 4 × 20000 × 1 = 320000. Every partial
  // sum is a whole number far below 2^53, so exact double equality holds.
  EXPECT_EQ(gauge_cell->value(), (kThreads / 2) * kPerThread * 4.0);
}

TEST(MetricsConcurrencyTest, ConcurrentRegistrationsOfOneKeyShareOneCell) {
  auto all = std::make_shared<test_support::InMemoryRecorder>();
  auto other = std::make_shared<test_support::InMemoryRecorder>();
  FanoutRecorder fanout({all, other});
  const Key key("requests", {{"client_name", "c"}});
  run_threads([&](int) {
    for (int i = 0; i < kPerThread / 10; ++i) {
      fanout.register_counter(key, kMeta).increment(1);
      fanout.register_counter(Key("other", {{"i", std::to_string(i)}}), kMeta).increment(1);
    }
  });
  // 8 threads × 2000 registrations, each incrementing once; both members reach the total only if
  // no registration got a fresh cell.
  const uint64_t expected = uint64_t{kThreads} * (kPerThread / 10);
  EXPECT_EQ(all->counter_value(key), expected);
  EXPECT_EQ(other->counter_value(key), expected);
  // Each distinct i is registered once per thread, giving 8.
  EXPECT_EQ(all->counter_value(Key("other", {{"i", "0"}})), uint64_t{kThreads});
}

}  // namespace
}  // namespace orrery::platform::metrics
