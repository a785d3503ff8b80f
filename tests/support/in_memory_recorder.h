#pragma once

// A complete in-memory metrics recorder for tests: keeps every key it is told
// to keep in atomic cells (histograms keep their samples), returns the same
// storage for a key registered again, and logs every registration in order.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/metrics/atomic_cells.h"
#include "platform/metrics/cell_map.h"
#include "platform/metrics/metrics.h"

namespace orrery::test_support {

class SampleHistogram final : public platform::metrics::HistogramFn {
 public:
  void record(double value) override;
  std::vector<double> samples() const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> samples_;  // guarded by mutex_
};

class InMemoryRecorder final : public platform::metrics::Recorder {
 public:
  enum class Kind { Counter, Gauge, Histogram };
  struct Registration {
    Kind kind;
    platform::metrics::Key key;
    std::string target;
    platform::metrics::Level level;
  };

  // `keeps` decides which keys get storage; the others get discarding handles.
  explicit InMemoryRecorder(std::function<bool(const platform::metrics::Key&)> keeps = {});

  platform::metrics::Counter register_counter(const platform::metrics::Key& key,
                                              const platform::metrics::Metadata& metadata) override;
  platform::metrics::Gauge register_gauge(const platform::metrics::Key& key,
                                          const platform::metrics::Metadata& metadata) override;
  platform::metrics::Histogram register_histogram(
      const platform::metrics::Key& key, const platform::metrics::Metadata& metadata) override;

  // Current figures of a kept key; none when the key was never kept.
  std::optional<uint64_t> counter_value(const platform::metrics::Key& key) const;
  std::optional<double> gauge_value(const platform::metrics::Key& key) const;
  std::optional<std::vector<double>> histogram_samples(const platform::metrics::Key& key) const;

  std::vector<Registration> registrations() const;

 private:
  bool keeps(const platform::metrics::Key& key) const { return !keeps_ || keeps_(key); }
  void log(Kind kind, const platform::metrics::Key& key, const platform::metrics::Metadata& m);

  const std::function<bool(const platform::metrics::Key&)> keeps_;
  platform::metrics::CellMap<platform::metrics::AtomicCounter> counters_;
  platform::metrics::CellMap<platform::metrics::AtomicGauge> gauges_;
  platform::metrics::CellMap<SampleHistogram> histograms_;
  mutable std::mutex log_mutex_;
  std::vector<Registration> log_;  // guarded by log_mutex_
};

}  // namespace orrery::test_support
