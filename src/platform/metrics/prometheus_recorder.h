#pragma once

// The Prometheus side of the metrics facade: a recorder that keeps every
// counter, gauge and histogram registered with it and renders them in the
// Prometheus text exposition format (version 0.0.4). Histograms are exported
// as summaries: the sample count and sum since registration and the values at
// the configured quantiles, from a sketch of their own (never reset by
// anyone else reading figures of the same metric).
//
// Idle metrics: a metric whose value has not been updated (nor its key
// registered again) for `idle_timeout` is left out of the output. It comes
// back, with its value kept, at its next update through any handle. The
// housekeeping pass (`run_upkeep`, every few seconds) frees the storage of
// idle metrics that no handle refers to any more (the metrics of closed
// channels and clients), so the registry does not grow with churn; a later
// registration of such a key starts afresh.
//
// Thread contract: registration, handle updates, `render` and `run_upkeep`
// may run on any thread at once. Each kind's registry is a map guarded by a
// read-write lock (lookups shared, first registrations and removals
// exclusive); counters and gauges are atomic cells updated without locks;
// each summary has its own mutex, held for one sample or one read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/metrics/cell_map.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/quantile_sketch.h"
#include "platform/runtime/clock.h"

namespace orrery::platform::metrics {

struct PrometheusSettings {
  // Quantiles of every summary, each in [0, 1], rendered in this order.
  std::vector<double> quantiles{0.0, 0.5, 0.9, 0.99, 1.0};
  // A metric not updated for this long is left out of the output.
  Duration idle_timeout = std::chrono::seconds(300);

  // Why the quantile list cannot be used (a value outside [0, 1] or not a
  // number), or none.
  std::optional<std::string> check_quantiles() const;
};

namespace detail {
class PromCounter;
class PromGauge;
class PromSummary;
}  // namespace detail

class PrometheusRecorder final : public Recorder {
 public:
  // `clock` times the idle rule and must outlive the recorder and every
  // handle it gives out. `settings.quantiles` must pass `check_quantiles`.
  PrometheusRecorder(PrometheusSettings settings, QuantileSketchFactory make_sketch, Clock& clock);
  ~PrometheusRecorder() override;

  Counter register_counter(const Key& key, const Metadata& metadata) override;
  Gauge register_gauge(const Key& key, const Metadata& metadata) override;
  Histogram register_histogram(const Key& key, const Metadata& metadata) override;

  // The text exposition of every metric that is not idle: one "# TYPE" line
  // per metric name followed by its series, names in order and series in
  // label order; labels in their registered order (a summary's "quantile"
  // last), values escaped. A name registered as two kinds is rendered as the
  // first of counter, gauge, summary only.
  std::string render() const;

  // One housekeeping pass: frees idle metrics that only the registry still
  // holds. Returns how many it freed.
  std::size_t run_upkeep();

  const PrometheusSettings& settings() const { return settings_; }
  // Keys held, idle ones included, across the three kinds.
  std::size_t size() const;

 private:
  const PrometheusSettings settings_;
  const QuantileSketchFactory make_sketch_;
  Clock& clock_;
  CellMap<detail::PromCounter> counters_;
  CellMap<detail::PromGauge> gauges_;
  CellMap<detail::PromSummary> summaries_;
};

// The metric and label name rules of the text format: characters outside
// [a-zA-Z0-9_] (and ':' in metric names) become '_', and a leading digit gets
// a '_' in front. Exposed for tests.
std::string sanitize_metric_name(std::string_view name);
std::string sanitize_label_name(std::string_view name);
// A label value with '\\', '"' and line feed escaped.
std::string escape_label_value(std::string_view value);
// A sample value: shortest round-trip text, "NaN", "+Inf" or "-Inf".
std::string format_sample_value(double value);

}  // namespace orrery::platform::metrics
