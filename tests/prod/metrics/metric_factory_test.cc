/*
 * Tests how metric_factory creates handles against the global recorder, using InMemoryRecorder to
 * inspect registrations and stored values. Tests that install a recorder run their body through
 * expect_in_child. Handles created before a recorder is installed stay inert even afterwards.
 * Handles created later register under a Key made of the metric name plus the construct_labels
 * pairs. ApiMetrics::create registers five metrics in a fixed order with api_name overwritten,
 * while a default ApiMetrics holds only no-op handles.
 */
#include "prod/metrics/metric_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/metrics/metrics.h"
#include "prod/metrics/api_metrics.h"
#include "support/expect_in_child.h"
#include "support/in_memory_recorder.h"

namespace orrery::prod::metrics {
namespace {

namespace pm = platform::metrics;
using test_support::InMemoryRecorder;

util::ClientIdentifier client_id() {
  return util::ClientIdentifier::create("db", "sch", "pipe", "cli");
}

Labels client() { return Labels::new_with_client(client_id()); }

// Rebuilds the Key a factory handle registers under, so the recorder can be queried for that
// metric.
pm::Key key_of(std::string_view name, const Labels& labels) {
  return pm::Key(std::string(name), metric_factory::construct_labels(labels));
}

TEST(MetricFactoryTest, HandlesMadeBeforeInstallationStayInert) {
  test_support::expect_in_child([] {
    const Labels labels = client();
    auto early_counter = metric_factory::create_counter("rows", labels);
    auto early_gauge = metric_factory::create_gauge("size", labels);
    auto early_histogram = metric_factory::create_histogram("latency", labels);
    const ApiMetrics early_api = ApiMetrics::create("open_channel", labels);

    auto recorder = std::make_shared<InMemoryRecorder>();
    // The test goes on only if the returned optional is empty.
    ASSERT_FALSE(pm::set_global_recorder(recorder).has_value());
    early_counter.increment(5);
    early_gauge.set(1.0);
    early_histogram.record(2.0);
    early_api.cv_api_total_count.increment(1);
    // The early handles registered nothing, and writing to them stored nothing.
    EXPECT_TRUE(recorder->registrations().empty());
    EXPECT_EQ(recorder->counter_value(key_of("rows", labels)), std::nullopt);

    // Registered after installation: live, one storage per key.
    auto a = metric_factory::create_counter("rows", labels);
    auto b = metric_factory::create_counter("rows", labels);
    a.increment(2);
    b.increment(3);
    early_counter.increment(100);
    // a and b share one storage, so 2 + 3 gives 5. The early counter's 5 and 100 are never
    // counted.
    EXPECT_EQ(recorder->counter_value(key_of("rows", labels)), 5u);
    metric_factory::create_gauge("size", labels).set(4.0);
    metric_factory::create_histogram("latency", labels).record(7.0);
    EXPECT_EQ(recorder->gauge_value(key_of("size", labels)), 4.0);
    EXPECT_EQ(recorder->histogram_samples(key_of("latency", labels)), std::vector<double>{7.0});

    // Every registration must carry this target and the Info level.
    for (const auto& r : recorder->registrations()) {
      EXPECT_EQ(r.target, "core::prod::metrics::metric_factory");
      EXPECT_EQ(r.level, pm::Level::Info);
    }
  });
}

TEST(MetricFactoryTest, ApiMetricsReplacesApiNameAndKeepsTheRest) {
  test_support::expect_in_child([] {
    auto recorder = std::make_shared<InMemoryRecorder>();
    ASSERT_FALSE(pm::set_global_recorder(recorder).has_value());
    Labels labels = Labels::new_with_channel(
        util::ChannelIdentifier::new_from_client_identifier(client_id(), "chan"));
    labels.api_name = "old_api";
    labels.telemetry = true;
    const ApiMetrics m = ApiMetrics::create("insert_rows", labels);

    Labels expected_labels = labels;
    expected_labels.api_name = "insert_rows";
    using Kind = InMemoryRecorder::Kind;
    const std::pair<const char*, Kind> expected[] = {
        {"cv_api_total_count", Kind::Counter},
        {"cv_api_retryable_error_count", Kind::Counter},
        {"cv_api_non_retryable_error_count", Kind::Counter},
        {"cv_api_auth_error_count", Kind::Counter},
        {"cv_api_success_latency_ms", Kind::Histogram},
    };
    const auto regs = recorder->registrations();
    // Exactly five registrations are expected, in the order of the expected table.
    ASSERT_EQ(regs.size(), 5u);
    for (std::size_t i = 0; i < regs.size(); ++i) {
      EXPECT_EQ(regs[i].key, key_of(expected[i].first, expected_labels)) << i;
      EXPECT_EQ(regs[i].kind, expected[i].second) << i;
    }
    EXPECT_EQ(labels.api_name, "old_api");  // the caller's labels are not touched

    // Each handle reaches its own metric.
    m.cv_api_total_count.increment(1);
    m.cv_api_retryable_error_count.increment(2);
    m.cv_api_non_retryable_error_count.increment(3);
    m.cv_api_auth_error_count.increment(4);
    m.cv_api_success_latency_ms.record(12.0);
    // Counter i received i + 1 increments, so each value shows that no two handles share storage.
    for (uint64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(recorder->counter_value(regs[i].key), i + 1) << expected[i].first;
    }
    EXPECT_EQ(recorder->histogram_samples(regs[4].key), std::vector<double>{12.0});
  });
}

TEST(MetricFactoryTest, DefaultApiMetricsDiscardEverything) {
  // No recorder is installed here, so this test runs outside expect_in_child.
  const ApiMetrics m;
  EXPECT_TRUE(m.cv_api_total_count.is_noop());
  EXPECT_TRUE(m.cv_api_retryable_error_count.is_noop());
  EXPECT_TRUE(m.cv_api_non_retryable_error_count.is_noop());
  EXPECT_TRUE(m.cv_api_auth_error_count.is_noop());
  EXPECT_TRUE(m.cv_api_success_latency_ms.is_noop());
}

}  // namespace
}  // namespace orrery::prod::metrics
