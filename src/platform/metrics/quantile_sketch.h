#pragma once

// The quantile sketch behind the Prometheus exporter's summaries. The
// exporter keeps count, sum and last activity itself and asks a sketch only
// for quantiles; the sketch implementation is supplied by whoever builds the
// exporter, so the exporter shares the system's one sketch rather than
// carrying a second one.

#include <functional>
#include <memory>
#include <span>

namespace orrery::platform::metrics {

// Thread contract: the exporter calls a sketch under the lock of the summary
// that owns it, one call at a time; an implementation needs no locking of its
// own on this account.
class QuantileSketch {
 public:
  virtual ~QuantileSketch() = default;
  // Adds one sample (any finite or non-finite double the caller recorded).
  virtual void record(double value) = 0;
  // Writes, for each of `quantiles` (each in [0, 1]), the sketch's value at
  // that quantile into `out` at the same index. An empty sketch gives NaN.
  // `out.size() == quantiles.size()`.
  virtual void quantiles(std::span<const double> quantiles, std::span<double> out) const = 0;
};

// Makes one empty sketch per summary. Called from any thread, under no lock
// of the exporter.
using QuantileSketchFactory = std::function<std::unique_ptr<QuantileSketch>()>;

}  // namespace orrery::platform::metrics
