#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/prometheus_recorder.h"
#include "platform/runtime/clock.h"

namespace orrery::platform::metrics {
namespace {

using namespace std::chrono_literals;

constexpr Metadata kMeta{"core::test::prometheus", Level::Info};

class CountingSketch final : public QuantileSketch {
 public:
  void record(double) override { ++count_; }
  void quantiles(std::span<const double>, std::span<double> out) const override {
    for (auto& v : out) v = static_cast<double>(count_);
  }

 private:
  uint64_t count_ = 0;  // guarded by the summary's lock
};

// Updates from many threads race with registrations, scrapes and
// housekeeping passes (which free the metrics of dropped handles); no update
// through a live handle may be lost.
TEST(PrometheusRecorderConcurrencyTest, UpdatesRaceWithScrapesAndHousekeeping) {
  ManualClock clock;
  PrometheusRecorder recorder(
      {}, [] { return std::make_unique<CountingSketch>(); }, clock);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  // Held throughout, so the shared metrics are never freed, only hidden
  // while idle.
  const Key shared("shared_count", {{"client_name", "c"}});
  const Key samples("shared_ms", {{"client_name", "c"}});
  auto held_counter = recorder.register_counter(shared, kMeta);
  auto held_histogram = recorder.register_histogram(samples, kMeta);

  std::thread scraper([&] {
    while (!stop.load()) {
      EXPECT_FALSE(recorder.render().empty());
      recorder.run_upkeep();
      clock.advance(1s);  // makes the churned metrics idle now and then
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto counter = recorder.register_counter(shared, kMeta);
      auto histogram = recorder.register_histogram(samples, kMeta);
      for (int i = 0; i < kRounds; ++i) {
        counter.increment(1);
        histogram.record(1.0);
        // Churn: a metric registered and dropped at once, freed by some pass.
        recorder.register_gauge(Key("churn_gauge", {{"n", std::to_string(t * kRounds + i)}}), kMeta)
            .set(1.0);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop.store(true);
  scraper.join();

  held_counter.increment(0);  // active again, in case the last passes hid it
  held_histogram.record(1.0);
  const std::string text = recorder.render();
  EXPECT_NE(
      text.find("shared_count{client_name=\"c\"} " + std::to_string(kThreads * kRounds) + "\n"),
      std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("shared_ms_count{client_name=\"c\"} " +
                      std::to_string(kThreads * kRounds + 1) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orrery::platform::metrics
