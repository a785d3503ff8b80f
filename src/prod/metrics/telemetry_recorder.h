#pragma once

// The telemetry recorder: the registry of the metrics flagged for telemetry
// (label "telemetry" = "true", exactly), which each client's telemetry
// service reads once per report. One instance per process, installed by the
// metrics start-up next to the Prometheus exporter; every other metric gets
// a handle that discards its updates here.
//
// Counters and gauges are single atomic cells; histograms are
// SummaryHistograms (a quantile sketch and a running sum under one lock),
// read as count, min, max, mean and three percentiles, optionally reset by
// the same read so each report covers the samples since the previous one.

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/base/spin_mutex.h"
#include "platform/metrics/atomic_cells.h"
#include "platform/metrics/cell_map.h"
#include "platform/metrics/metrics.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/metrics/summary_sketch.h"
#include "util/ingest_result.h"

namespace orrery::prod::metrics {

using HistogramData = cv_client::HistogramData;

// Thread contract: `record`, `get` and `merge_from` may be called from any
// thread at once; each holds `mu_` only for one sketch update or for one
// read-and-reset, so a reset never loses or double-counts a sample. `mu_` is
// a spin lock: a sample is a few dozen instructions, taken on every append,
// and reads come once per telemetry report. Starts on a cache line of its
// own, apart from the cells of other channels.
class alignas(64) SummaryHistogram final : public platform::metrics::HistogramFn {
 public:
  SummaryHistogram() = default;

  // Records one sample. On a poisoned histogram it logs at error level and
  // drops the sample.
  void record(double value) override;

  // count, max, min, mean, median, p90, p99 of the samples since the last
  // reset; for none: 0, -inf, +inf, 0.0, 0.0, 0.0, 0.0. With `reset` the
  // histogram starts empty again. MutexLockFailed "SummaryHistogram" once
  // poisoned.
  util::Result<HistogramData> get(bool reset);

  // Adds every sample of `other` (sketch and sum), as if they had been
  // recorded here. `other` is read under its own lock first, so two
  // histograms may merge into each other from different threads. With
  // `reset_other`, `other` starts empty again in that same step (a read
  // with reset), so no sample is lost or counted twice.
  util::Status merge_from(SummaryHistogram& other, bool reset_other = false);

  // Marks the histogram as left unusable by a failed holder.
  void poison_ForTest();

 private:
  struct Inner {
    SummarySketch sketch;
    double sum = 0.0;
  };

  platform::SpinMutex mu_;
  Inner inner_;            // guarded by mu_
  bool poisoned_ = false;  // guarded by mu_; set when an update failed half-way
};

// The factory of the registry's cells.
class TelemetryMetricStorage {
 public:
  static std::shared_ptr<platform::metrics::AtomicCounter> counter(
      const platform::metrics::Key& key);
  static std::shared_ptr<platform::metrics::AtomicGauge> gauge(const platform::metrics::Key& key);
  // A new, empty histogram; the key is not used.
  static std::shared_ptr<SummaryHistogram> histogram(const platform::metrics::Key& key);
};

// Thread contract: registration and reading from any thread at once (see
// CellMap: a read lock per lookup, the write lock for a key's first
// registration). Entries are never removed.
class TelemetryRecorder final : public platform::metrics::Recorder {
 public:
  using CounterEntries = platform::metrics::CellMap<platform::metrics::AtomicCounter>::Entries;
  using GaugeEntries = platform::metrics::CellMap<platform::metrics::AtomicGauge>::Entries;
  using HistogramEntries = platform::metrics::CellMap<SummaryHistogram>::Entries;

  // Whether `key` has the label "telemetry" with the value "true" (exactly).
  static bool is_flagged(const platform::metrics::Key& key);

  platform::metrics::Counter register_counter(const platform::metrics::Key& key,
                                              const platform::metrics::Metadata& metadata) override;
  platform::metrics::Gauge register_gauge(const platform::metrics::Key& key,
                                          const platform::metrics::Metadata& metadata) override;
  platform::metrics::Histogram register_histogram(
      const platform::metrics::Key& key, const platform::metrics::Metadata& metadata) override;

  // Copies of the current entries (the cells are shared, not copied).
  CounterEntries counters() const { return counters_.snapshot(); }
  GaugeEntries gauges() const { return gauges_.snapshot(); }
  HistogramEntries histograms() const { return histograms_.snapshot(); }

 private:
  platform::metrics::CellMap<platform::metrics::AtomicCounter> counters_;
  platform::metrics::CellMap<platform::metrics::AtomicGauge> gauges_;
  platform::metrics::CellMap<SummaryHistogram> histograms_;
};

}  // namespace orrery::prod::metrics
