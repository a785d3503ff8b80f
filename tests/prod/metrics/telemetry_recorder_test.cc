// The telemetry recorder (which keys it keeps) and the summary histogram and
// its sketch (figures, reset, accuracy, bucket limit, exact merging).

#include "prod/metrics/telemetry_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "platform/logging/log.h"
#include "platform/metrics/metrics.h"

namespace orrery::prod::metrics {
namespace {

using platform::metrics::Key;
using platform::metrics::Label;

// Every key has the name cv_rows_total, so keys differ by their labels alone.
Key key_with(std::vector<Label> labels) { return Key("cv_rows_total", std::move(labels)); }

TEST(TelemetryRecorder, KeepsOnlyKeysLabelledTelemetryTrue) {
  TelemetryRecorder recorder;
  const Key flagged = key_with({{"client_name", "c"}, {"telemetry", "true"}});
  // Two registrations of one key give handles sharing one cell, so 2 + 3 = 5.
  auto a = recorder.register_counter(flagged, {});
  auto b = recorder.register_counter(flagged, {});
  a.increment(2);
  b.increment(3);
  b.absolute(4);  // smaller: kept at 5
  ASSERT_EQ(recorder.counters().size(), 1u);
  EXPECT_EQ(recorder.counters().at(flagged)->value(), 5u);
  // absolute only raises the value: 9 exceeds 5 and is taken, whereas 4 was not.
  b.absolute(9);
  EXPECT_EQ(recorder.counters().at(flagged)->value(), 9u);

  // Only the exact label telemetry="true" qualifies. A missing label, the value false, different
  // case in the name or value, or a trailing space all give no-op handles and register nothing.
  for (const Key& other : {key_with({{"client_name", "c"}}), key_with({{"telemetry", "false"}}),
                           key_with({{"telemetry", "True"}}), key_with({{"Telemetry", "true"}}),
                           key_with({{"telemetry", "true "}})}) {
    EXPECT_TRUE(recorder.register_counter(other, {}).is_noop());
    EXPECT_TRUE(recorder.register_gauge(other, {}).is_noop());
    EXPECT_TRUE(recorder.register_histogram(other, {}).is_noop());
  }
  EXPECT_EQ(recorder.counters().size(), 1u);
  EXPECT_TRUE(recorder.gauges().empty());
  EXPECT_TRUE(recorder.histograms().empty());

  // Gauge handles also share a cell: 2.5 + 1.0 - 0.25 = 3.25, exact in binary, so EXPECT_EQ holds.
  auto gauge = recorder.register_gauge(flagged, {});
  gauge.set(2.5);
  gauge.increment(1.0);
  recorder.register_gauge(flagged, {}).decrement(0.25);
  EXPECT_EQ(recorder.gauges().at(flagged)->value(), 3.25);

  // Two separate handles record into one histogram, so the mean is (4 + 6) / 2 = 5.
  recorder.register_histogram(flagged, {}).record(4.0);
  recorder.register_histogram(flagged, {}).record(6.0);
  auto data = recorder.histograms().at(flagged)->get(false);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->count, 2u);
  EXPECT_EQ(data->mean, 5.0);
}

// An empty read gives count 0, min +inf and max -inf, and zero rather than NaN for the mean and
// every quantile.
TEST(SummaryHistogram, EmptyRead) {
  SummaryHistogram h;
  auto data = h.get(false);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->count, 0u);
  EXPECT_EQ(data->max, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(data->min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(data->mean, 0.0);
  EXPECT_EQ(data->median, 0.0);
  EXPECT_EQ(data->p90, 0.0);
  EXPECT_EQ(data->p99, 0.0);
}

TEST(SummaryHistogram, OneTwoThreeThenReset) {
  SummaryHistogram h;
  for (double v : {1.0, 2.0, 3.0}) h.record(v);
  auto peek = h.get(false);
  auto again = h.get(false);
  ASSERT_TRUE(peek.ok() && again.ok());
  EXPECT_EQ(*peek, *again) << "a read without reset changes nothing";

  auto data = h.get(true);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->count, 3u);
  EXPECT_EQ(data->min, 1.0);
  EXPECT_EQ(data->max, 3.0);
  EXPECT_EQ(data->mean, 2.0);
  EXPECT_NEAR(data->median, 2.0, 0.02);
  // With n = 3, the p99 rank is floor(1.98) = 1, the middle sample 2 rather than the maximum 3.
  // The 0.02 tolerance allows for the sketch's relative error.
  EXPECT_NEAR(data->p99, 2.0, 0.02) << "the sample of rank floor(0.99 * (3 - 1))";
  auto after = h.get(false);
  ASSERT_TRUE(after.ok());
  // After a reset the summary is empty again, and max is back at -inf.
  EXPECT_EQ(after->count, 0u);
  EXPECT_EQ(after->max, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.get(true)->count, 0u);
  h.record(10.0);
  EXPECT_EQ(h.get(false)->count, 1u) << "samples after a reset land in the new summary";
}

TEST(SummaryHistogram, NegativeAndZeroSamples) {
  SummaryHistogram h;
  for (double v : {-100.0, -10.0, -1.0, 0.0, 1e-12, -1e-10, 5.0}) h.record(v);
  auto data = h.get(false);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->count, 7u);
  EXPECT_EQ(data->min, -100.0);
  EXPECT_EQ(data->max, 5.0);
  // The mean comes from the exact running sum, so the tiny values still shift it; the tolerance is
  // 1e-12.
  EXPECT_NEAR(data->mean, (-111.0 + 5.0 + 1e-12 - 1e-10) / 7, 1e-12);
  // Ranked: -100, -10, -1, three zeros (two tiny magnitudes count as zeros), 5.
  EXPECT_EQ(data->median, 0.0);
  // With n = 7, the median rank floor(3) = 3 and the p90 rank floor(5.4) = 5 both fall among the
  // zeros at ranks 3 to 5.
  EXPECT_EQ(data->p90, 0.0);

  SummarySketch sketch;
  for (double v : {-100.0, -10.0, -1.0}) sketch.add(v);
  // Negative values keep their relative error: quantile 0 is -100 within 1, and quantile 0.5 at
  // rank floor(1) = 1 is -10 within 0.1.
  EXPECT_NEAR(*sketch.quantile(0.0), -100.0, 1.0);
  EXPECT_NEAR(*sketch.quantile(0.5), -10.0, 0.1);
  EXPECT_NEAR(*sketch.quantile(1.0), -1.0, 0.01);
  // None of these samples is zero, so the zero count stays 0 until 0.0 is added.
  EXPECT_EQ(sketch.zero_count(), 0u);
  sketch.add(0.0);
  sketch.add(7.0);
  // Rank floor(0.75 * 4) = 3 falls on the zero, which comes back exactly, not as a bucket
  // estimate.
  EXPECT_EQ(*sketch.quantile(0.75), 0.0);  // ranked: -100, -10, -1, 0, 7
  EXPECT_NEAR(*sketch.quantile(1.0), 7.0, 0.07);
}

TEST(SummaryHistogram, PoisonedHistogramFailsReadsAndDropsSamples) {
  SummaryHistogram h;
  h.record(1.0);
  // After poisoning, record logs an error and drops the sample, and reads with or without reset
  // both fail with MutexLockFailed naming SummaryHistogram.
  h.poison_ForTest();
  platform::logging::CaptureForTest logs(platform::logging::Level::Error);
  h.record(2.0);
  EXPECT_TRUE(logs.contains("Failed to lock SummaryHistogram. Cannot record histogram value: "));
  for (int i = 0; i < 2; ++i) {
    auto data = h.get(i == 0);
    ASSERT_FALSE(data.ok());
    const auto* failed = data.error().get_if<util::IngestError::MutexLockFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->resource, "SummaryHistogram");
  }
}

// An infinite sample used to land outside the sketch's bucket range (and the
// next finite one wrote out of bounds); a NaN was dropped uncounted. Every
// sample is counted and summed; +inf ranks above all finite samples, -inf
// below, and a NaN has no rank.
TEST(SummaryHistogram, NonFiniteSamplesAreCountedAndRankedAtTheEnds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> samples;
    HistogramData expected;  // count, max, min, mean, median, p90, p99
  };
  std::vector<double> one_to_99_then_inf;
  for (int i = 1; i <= 99; ++i) one_to_99_then_inf.push_back(i);
  one_to_99_then_inf.push_back(inf);
  // With +inf and 5, the sum and so the mean are inf, and the median at rank 0 is 5 because +inf
  // ranks last. inf plus -inf gives a NaN mean. With NaN between 2 and 4, only the two finite
  // samples are ranked, so every quantile is rank 0, which is 2. For 1 to 99 then +inf: n = 100,
  // so the median rank is floor(49.5) = 49, i.e. 50, p90 rank 89 is 90 and p99 rank 98 is 99.
  const std::vector<Case> cases = {
      {"+inf then 5", {inf, 5.0}, {2, inf, 5.0, inf, 5.0, 5.0, 5.0}},
      {"-inf between finite samples", {3.0, -inf, 7.0}, {3, 7.0, -inf, -inf, 3.0, 3.0, 3.0}},
      {"-inf alone", {-inf}, {1, -inf, -inf, -inf, -inf, -inf, -inf}},
      {"+inf and -inf", {inf, -inf, 1.0}, {3, inf, -inf, nan, 1.0, 1.0, 1.0}},
      {"NaN alone", {nan}, {1, nan, nan, nan, nan, nan, nan}},
      {"NaN between finite samples", {2.0, nan, 4.0}, {3, 4.0, 2.0, nan, 2.0, 2.0, 2.0}},
      {"1..99 then +inf", one_to_99_then_inf, {100, inf, 1.0, inf, 50.0, 90.0, 99.0}},
  };
  // Equal for infinities and NaN, within the sketch's 1 % otherwise.
  const auto matches = [](double expected, double actual) {
    if (std::isnan(expected)) return std::isnan(actual);
    if (std::isinf(expected)) return actual == expected;
    // An expected zero gives a tolerance of zero, so zero results must be exact.
    return std::fabs(actual - expected) <= std::fabs(expected) * 0.01;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryHistogram h;
    SummarySketch all;
    // Samples alternate between two sketches; merging them must reproduce the single sketch
    // exactly, non-finite samples included.
    SummarySketch halves[2];
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      h.record(c.samples[i]);
      all.add(c.samples[i]);
      halves[i % 2].add(c.samples[i]);
    }
    auto data = h.get(false);
    ASSERT_TRUE(data.ok());
    const HistogramData& e = c.expected;
    EXPECT_EQ(data->count, e.count);
    EXPECT_PRED2(matches, e.max, data->max);
    EXPECT_PRED2(matches, e.min, data->min);
    EXPECT_PRED2(matches, e.mean, data->mean);
    EXPECT_PRED2(matches, e.median, data->median);
    EXPECT_PRED2(matches, e.p90, data->p90);
    EXPECT_PRED2(matches, e.p99, data->p99);
    // Infinities and NaNs widen no store, and merging keeps them.
    SummarySketch finite_only;
    for (double v : c.samples) {
      if (std::isfinite(v)) finite_only.add(v);
    }
    EXPECT_EQ(all.bucket_count(), finite_only.bucket_count());
    ASSERT_TRUE(halves[0].merge(halves[1]));
    EXPECT_TRUE(halves[0] == all);
  }
}

// Exact quantile of sorted samples at rank floor(q * (n - 1)), as the sketch ranks.
double exact_quantile(const std::vector<double>& sorted, double q) {
  // The truncating cast acts as floor for non-negative q; e.g. n = 100000 and q = 0.5 picks index
  // 49999. sorted must not be empty.
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

TEST(SummarySketch, QuantilesWithinOnePercentOnLogNormalSamples) {
  // The fixed seed keeps the samples reproducible; this lognormal spans several orders of
  // magnitude.
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(3.0, 1.5);
  SummarySketch sketch;
  std::vector<double> samples;
  for (int i = 0; i < 100000; ++i) {
    samples.push_back(dist(rng));
    sketch.add(samples.back());
  }
  std::sort(samples.begin(), samples.end());
  for (double q : {0.0, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1.0}) {
    const double exact = exact_quantile(samples, q);
    EXPECT_NEAR(*sketch.quantile(q), exact, exact * 0.01) << "q=" << q;
  }
  // Even over 100000 samples, the bucket count stays within the default limit.
  EXPECT_LE(sketch.bucket_count(), SummarySketch::kDefaultMaxBuckets);
}

TEST(SummarySketch, CollapsingKeepsHighQuantilesAndBoundsBuckets) {
  // Magnitudes from 1e-8 to 1e12 need ~2300 buckets at 1 % accuracy.
  SummarySketch sketch;
  std::vector<double> samples;
  // Steps of 1.5 % over twenty decades give about ln(1e20) / ln(1.015), roughly 3090 samples, more
  // than the bucket limit, so the store must collapse.
  for (double v = 1e-8; v < 1e12; v *= 1.015) {
    samples.push_back(v);
    sketch.add(v);
  }
  ASSERT_GT(samples.size(), 2000u);
  // The count sits exactly at the limit. Accuracy is checked only from q = 0.6 up, while min stays
  // exact because it is kept apart from the buckets.
  EXPECT_EQ(sketch.bucket_count(), SummarySketch::kDefaultMaxBuckets);
  for (double q : {0.6, 0.9, 0.99, 1.0}) {
    const double exact = exact_quantile(samples, q);
    EXPECT_NEAR(*sketch.quantile(q), exact, exact * 0.01) << "q=" << q;
  }
  EXPECT_EQ(*sketch.min(), samples.front());
  EXPECT_EQ(sketch.count(), samples.size());
}

TEST(SummarySketch, MergeEqualsRecordingEverythingInOne) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> wide(0.0, 12.0);  // forces collapsing
  std::normal_distribution<double> mixed(0.0, 50.0);    // negatives and zeros
  struct Case {
    const char* name;
    std::function<double()> draw;
  };
  const Case cases[] = {{"collapsing", [&] { return wide(rng); }},
                        {"mixed signs", [&] { return std::round(mixed(rng)); }}};
  for (const Case& c : cases) {
    SummarySketch a;
    SummarySketch b;
    SummarySketch all;
    for (int i = 0; i < 20000; ++i) {
      const double v = c.draw();
      (i % 3 == 0 ? a : b).add(v);
      all.add(v);
    }
    SummarySketch merged = a;
    ASSERT_TRUE(merged.merge(b));
    EXPECT_TRUE(merged == all) << c.name;
    SummarySketch other_way = b;
    ASSERT_TRUE(other_way.merge(a));
    EXPECT_TRUE(other_way == all) << c.name;
    // A merged sketch must give identical quantiles, not merely close ones.
    for (double q : {0.1, 0.5, 0.99}) EXPECT_EQ(merged.quantile(q), all.quantile(q)) << c.name;
  }
  // Built with 0.05 instead of the default; the merge is refused and leaves fine's count at 1.
  SummarySketch coarse(0.05);
  SummarySketch fine;
  fine.add(1.0);
  EXPECT_FALSE(fine.merge(coarse)) << "different parameters do not merge";
  EXPECT_EQ(fine.count(), 1u);
}

TEST(SummaryHistogram, MergeAddsSketchAndSum) {
  SummaryHistogram a;
  SummaryHistogram b;
  for (double v : {1.0, 2.0}) a.record(v);
  for (double v : {3.0, 4.0, 5.0}) b.record(v);
  // Afterwards the mean is (1 + 2 + 3 + 4 + 5) / 5 = 3, and min and max span both sources.
  ASSERT_TRUE(a.merge_from(b).ok());
  auto data = a.get(false);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->count, 5u);
  EXPECT_EQ(data->mean, 3.0);
  EXPECT_EQ(data->min, 1.0);
  EXPECT_EQ(data->max, 5.0);
  EXPECT_EQ(b.get(false)->count, 3u) << "the source is left as it was";
  // Merging a histogram into itself is refused with an error.
  EXPECT_FALSE(a.merge_from(a).ok());
}

}  // namespace
}  // namespace orrery::prod::metrics
