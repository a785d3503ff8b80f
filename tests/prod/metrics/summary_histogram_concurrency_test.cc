// A SummaryHistogram recorded from several threads while another reads it
// with reset: every sample lands in exactly one read.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "prod/metrics/telemetry_recorder.h"

namespace orrery::prod::metrics {
namespace {

TEST(SummaryHistogramConcurrency, ReadWithResetLosesNoSample) {
  SummaryHistogram histogram;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Values cycle through 1 to 100, offset by the thread index, so the expected sum can be
    // rebuilt exactly below.
    writers.emplace_back([&histogram, &running, t] {
      for (int i = 0; i < kPerThread; ++i) histogram.record(1.0 + (i + t) % 100);
      running.fetch_sub(1);
    });
  }
  uint64_t seen = 0;
  double sum = 0;
  int reads = 0;
  // Reads with reset race the writers until all of them finish. Counts and mean times count are
  // accumulated per read, so a sample read twice or never breaks the totals.
  while (running.load() > 0) {
    auto data = histogram.get(true);
    ASSERT_TRUE(data.ok());
    seen += data->count;
    sum += data->mean * static_cast<double>(data->count);
    ++reads;
  }
  for (auto& w : writers) w.join();
  // This read after join picks up samples recorded after the loop's last read.
  auto last = histogram.get(true);
  ASSERT_TRUE(last.ok());
  seen += last->count;
  sum += last->mean * static_cast<double>(last->count);
  EXPECT_EQ(seen, static_cast<uint64_t>(kThreads) * kPerThread) << "after " << reads << " reads";
  double expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) expected += 1.0 + (i + t) % 100;
  }
  // A sum rebuilt from mean times count carries rounding error, hence a relative tolerance of
  // 1e-9.
  EXPECT_NEAR(sum, expected, expected * 1e-9);
}

TEST(SummaryHistogramConcurrency, RegistrationRaceGivesOneCell) {
  TelemetryRecorder recorder;
  const platform::metrics::Key key("rows_total", {{"client_name", "c"}, {"telemetry", "true"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads register the same key at once; all 4000 increments must land in a single
      // shared cell.
      for (int i = 0; i < 1000; ++i) recorder.register_counter(key, {}).increment(1);
    });
  }
  for (auto& t : threads) t.join();
  const auto counters = recorder.counters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters.at(key)->value(), 4000u);
}

}  // namespace
}  // namespace orrery::prod::metrics
