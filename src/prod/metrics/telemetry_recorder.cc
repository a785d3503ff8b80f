/*
 * Implements the telemetry histogram and the telemetry recorder. SummaryHistogram keeps a sketch
 * and a running sum under a spin lock. When an update throws, it marks itself poisoned; from then
 * on, records are dropped and reads and merges fail with a lock error. TelemetryRecorder hands out
 * live cells only for keys flagged for telemetry, creates them through TelemetryMetricStorage, and
 * keeps them in one CellMap per kind for the telemetry service to snapshot.
 */
#include "prod/metrics/telemetry_recorder.h"

#include <limits>
#include <optional>
#include <utility>

#include "platform/logging/log.h"

namespace orrery::prod::metrics {

namespace {

constexpr const char* kLogTarget = "core::prod::metrics::telemetry_recorder";
constexpr std::string_view kResource = "SummaryHistogram";
// Debug text of the lock error of a histogram that a failed update left unusable.
constexpr std::string_view kPoisoned = "PoisonedLock { resource: \"SummaryHistogram\" }";

// Every failure on a poisoned histogram is reported as this one error, whichever call met it.
util::IngestError lock_failed() {
  return util::IngestError(util::IngestError::MutexLockFailed{std::string(kResource)});
}

}  // namespace

// The sketch and the sum are updated together under one lock, so a read never sees one without the
// other.
void SummaryHistogram::record(double value) {
  // Logged after the lock is given back: a log line may wait for its output.
  bool was_poisoned = false;
  {
    std::lock_guard lock(mu_);
    if (poisoned_) {
      // The flag alone is noted here; the log line is written after the guard is released.
      was_poisoned = true;
    } else {
      try {
        inner_.sketch.add(value);
        inner_.sum += value;
        // On success it returns while still inside the lock scope, so neither error log is
        // reached.
        return;
      } catch (...) {
        // Out of memory while growing the sketch: the sketch may be half-updated.
        poisoned_ = true;
      }
    }
  }
  if (was_poisoned) {
    ORRERY_LOG_ERROR("Failed to lock SummaryHistogram. Cannot record histogram value: {}",
                     kPoisoned);
  } else {
    ORRERY_LOG_ERROR("SummaryHistogram.record: the update failed; the histogram is unusable");
  }
}

util::Result<HistogramData> SummaryHistogram::get(bool reset) {
  // The empty state is made, and the old one freed, outside the lock.
  std::optional<Inner> spare;
  // The fresh state is built before the lock is taken. Because `spare` is declared before `lock`,
  // it is destroyed after the lock is released, which frees the swapped-out old state outside the
  // lock.
  if (reset) spare.emplace();
  std::lock_guard lock(mu_);
  if (poisoned_) return lock_failed();
  const SummarySketch& sketch = inner_.sketch;
  HistogramData data;
  data.count = sketch.count();
  // With no samples, max and min fall back to -inf and +inf, the identities of max and min, and
  // the quantiles fall back to 0.0.
  data.max = sketch.max().value_or(-std::numeric_limits<double>::infinity());
  data.min = sketch.min().value_or(std::numeric_limits<double>::infinity());
  // The mean divides the running sum by the count of every sample recorded.
  data.mean = data.count == 0 ? 0.0 : inner_.sum / static_cast<double>(data.count);
  data.median = sketch.quantile(0.5).value_or(0.0);
  data.p90 = sketch.quantile(0.9).value_or(0.0);
  data.p99 = sketch.quantile(0.99).value_or(0.0);
  // The swap happens after every field is read, under the same lock, so samples recorded after
  // this read land in the new state.
  if (reset) std::swap(inner_, *spare);
  return data;
}

util::Status SummaryHistogram::merge_from(SummaryHistogram& other, bool reset_other) {
  // A histogram merged into itself is refused with a Fatal error.
  if (&other == this) return util::IngestError::fatal("A histogram cannot be merged into itself");
  // Only one lock is held at a time: `other`'s state is copied and its lock released before this
  // histogram's lock is taken. Two histograms merging into each other at once therefore cannot
  // deadlock.
  Inner copy;
  {
    std::lock_guard lock(other.mu_);
    if (other.poisoned_) return lock_failed();
    if (reset_other) {
      // Taking the state and leaving an empty one happens under `other`'s lock, as a read with
      // reset.
      copy = std::exchange(other.inner_, Inner{});
    } else {
      copy = other.inner_;
    }
  }
  std::lock_guard lock(mu_);
  if (poisoned_) return lock_failed();
  try {
    inner_.sketch.merge(copy.sketch);
    inner_.sum += copy.sum;
  } catch (...) {
    // A throwing merge can leave this sketch half-updated, so the histogram is poisoned just as in
    // record.
    poisoned_ = true;
    return lock_failed();
  }
  return util::ok_status();
}

void SummaryHistogram::poison_ForTest() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

std::shared_ptr<platform::metrics::AtomicCounter> TelemetryMetricStorage::counter(
    const platform::metrics::Key&) {
  // Each call makes a new, independent zeroed cell; sharing comes from the recorder's map.
  return std::make_shared<platform::metrics::AtomicCounter>();
}

std::shared_ptr<platform::metrics::AtomicGauge> TelemetryMetricStorage::gauge(
    const platform::metrics::Key&) {
  return std::make_shared<platform::metrics::AtomicGauge>();
}

std::shared_ptr<SummaryHistogram> TelemetryMetricStorage::histogram(const platform::metrics::Key&) {
  return std::make_shared<SummaryHistogram>();
}

bool TelemetryRecorder::is_flagged(const platform::metrics::Key& key) {
  for (const platform::metrics::Label& label : key.labels()) {
    // Any one matching label is enough. Both texts must match exactly, so "True" or "1" does not
    // flag a key.
    if (label.key == "telemetry" && label.value == "true") return true;
  }
  return false;
}

platform::metrics::Counter TelemetryRecorder::register_counter(const platform::metrics::Key& key,
                                                               const platform::metrics::Metadata&) {
  // An unflagged key gets a default handle that discards its updates, and no cell is stored for
  // it.
  if (!is_flagged(key)) return {};
  return platform::metrics::Counter(
      counters_.get_or_create(key, [&] { return TelemetryMetricStorage::counter(key); }));
}

platform::metrics::Gauge TelemetryRecorder::register_gauge(const platform::metrics::Key& key,
                                                           const platform::metrics::Metadata&) {
  if (!is_flagged(key)) return {};
  return platform::metrics::Gauge(
      gauges_.get_or_create(key, [&] { return TelemetryMetricStorage::gauge(key); }));
}

platform::metrics::Histogram TelemetryRecorder::register_histogram(
    const platform::metrics::Key& key, const platform::metrics::Metadata&) {
  if (!is_flagged(key)) return {};
  return platform::metrics::Histogram(
      histograms_.get_or_create(key, [&] { return TelemetryMetricStorage::histogram(key); }));
}

}  // namespace orrery::prod::metrics
