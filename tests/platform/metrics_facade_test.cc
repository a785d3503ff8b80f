/*
 * Tests the metrics facade: the atomic cells behind counters and gauges, CellMap's one cell per
 * Key, the process-wide recorder set by set_global_recorder, and FanoutRecorder, which passes each
 * registration to every member and hands back a handle that updates each member keeping the key.
 * Handles made while no recorder is installed are no-ops and stay so after one is installed. Tests
 * that install a global recorder run inside expect_in_child, so this process never has one.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/metrics/atomic_cells.h"
#include "platform/metrics/cell_map.h"
#include "platform/metrics/fanout_recorder.h"
#include "platform/metrics/metrics.h"
#include "support/expect_in_child.h"
#include "support/in_memory_recorder.h"

namespace orrery::platform::metrics {
namespace {

using test_support::InMemoryRecorder;

constexpr Metadata kMeta{"core::test::metrics", Level::Info};

TEST(MetricsFacadeTest, AtomicCellsAddKeepMaximumAndSet) {
  AtomicCounter counter;
  counter.increment(5);
  counter.absolute(3);  // smaller: kept value stays
  EXPECT_EQ(counter.value(), 5u);
  counter.absolute(9);
  EXPECT_EQ(counter.value(), 9u);

  AtomicGauge gauge;
  EXPECT_EQ(gauge.value(), 0.0);
  gauge.increment(2.5);
  gauge.decrement(4.0);
  // 2.5 − 4.0 = −1.5: a gauge may go below zero.
  EXPECT_EQ(gauge.value(), -1.5);
  gauge.set(7.25);
  EXPECT_EQ(gauge.value(), 7.25);
}

TEST(MetricsFacadeTest, CellMapGivesOneCellPerKey) {
  CellMap<AtomicCounter> map;
  int made = 0;
  // Called only for a key not yet in the map, so the three lookups call it twice.
  auto make = [&] {
    ++made;
    return std::make_shared<AtomicCounter>();
  };
  auto a = map.get_or_create(Key("m", {{"k", "1"}}), make);
  auto b = map.get_or_create(Key("m", {{"k", "1"}}), make);
  auto c = map.get_or_create(Key("m", {{"k", "2"}}), make);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(map.snapshot().size(), 2u);
}

TEST(MetricsFacadeTest, WithoutRecorderHandlesDiscardUpdates) {
  // Holds only because every installation happens in a child process.
  ASSERT_EQ(global_recorder(), nullptr);
  auto counter = register_counter(Key("c"), kMeta);
  auto gauge = register_gauge(Key("g"), kMeta);
  auto histogram = register_histogram(Key("h"), kMeta);
  EXPECT_TRUE(counter.is_noop());
  EXPECT_TRUE(gauge.is_noop());
  EXPECT_TRUE(histogram.is_noop());
  // These calls need only return; no recorder exists to receive them.
  counter.increment(1);
  gauge.set(1.0);
  histogram.record(1.0);
}

TEST(MetricsFacadeTest, HandlesFromBeforeInstallationStayInert) {
  test_support::expect_in_child([] {
    const Key key("c", {{"k", "v"}});
    Counter early = register_counter(key, kMeta);
    auto recorder = std::make_shared<InMemoryRecorder>();
    ASSERT_FALSE(set_global_recorder(recorder).has_value());
    EXPECT_EQ(global_recorder(), recorder.get());

    Counter late = register_counter(key, kMeta);
    Counter again = register_counter(key, kMeta);
    // The 100 through early is lost: the total of 3 is late's 1 plus again's 2, and late and again
    // share one cell.
    early.increment(100);
    late.increment(1);
    again.increment(2);
    EXPECT_TRUE(early.is_noop());
    EXPECT_EQ(late.storage(), again.storage());
    EXPECT_EQ(recorder->counter_value(key), 3u);
  });
}

TEST(MetricsFacadeTest, SecondInstallationIsRefusedAndKeepsTheFirst) {
  test_support::expect_in_child([] {
    auto first = std::make_shared<InMemoryRecorder>();
    auto second = std::make_shared<InMemoryRecorder>();
    ASSERT_FALSE(set_global_recorder(first).has_value());
    // The refusal returns an error and leaves the first recorder in place, so the gauge below
    // reaches only first.
    auto refused = set_global_recorder(second);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->display(), "a global metrics recorder is already installed");
    EXPECT_EQ(global_recorder(), first.get());
    register_gauge(Key("g"), kMeta).set(2.0);
    EXPECT_EQ(first->gauge_value(Key("g")), 2.0);
    EXPECT_EQ(second->gauge_value(Key("g")), std::nullopt);
  });
}

TEST(MetricsFacadeTest, FanoutReachesEveryMemberThatKeepsTheKey) {
  auto all = std::make_shared<InMemoryRecorder>();
  // Keeps only keys that carry labels.
  auto flagged =
      std::make_shared<InMemoryRecorder>([](const Key& k) { return !k.labels().empty(); });
  FanoutRecorder fanout({all, flagged});

  const Key both("m", {{"telemetry", "true"}});
  fanout.register_counter(both, kMeta).increment(2);
  fanout.register_counter(both, kMeta).absolute(5);
  auto gauge = fanout.register_gauge(both, kMeta);
  gauge.increment(3.0);
  gauge.decrement(1.0);
  fanout.register_histogram(both, kMeta).record(4.5);
  for (const auto* r : {all.get(), flagged.get()}) {
    // increment(2) then absolute(5) leaves 5, the larger, and the gauge holds 3 − 1 = 2.
    EXPECT_EQ(r->counter_value(both), 5u);
    EXPECT_EQ(r->gauge_value(both), 2.0);
    EXPECT_EQ(r->histogram_samples(both), std::vector<double>{4.5});
    // Every member sees every registration, in order, even one it discards.
    EXPECT_EQ(r->registrations().size(), 4u);
  }

  // One member keeps the key: its own storage comes back, with no extra hop.
  const Key one("m");
  auto single = fanout.register_counter(one, kMeta);
  EXPECT_EQ(single.storage(), all->register_counter(one, kMeta).storage());
  EXPECT_EQ(flagged->counter_value(one), std::nullopt);

  // With no member keeping the key, the fanout returns a no-op handle.
  FanoutRecorder none({flagged});
  EXPECT_TRUE(none.register_histogram(one, kMeta).is_noop());
}

}  // namespace
}  // namespace orrery::platform::metrics
