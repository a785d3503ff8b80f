/*
 * Keeps metrics in memory for tests. Each register call first appends to the registration log,
 * then, if the `keeps` filter accepts the key, fetches or creates the key's cell in that kind's
 * CellMap and wraps it in a handle. The value accessors look the key up in a snapshot of the same
 * maps. Histogram cells keep every recorded sample behind their own mutex.
 */
#include "support/in_memory_recorder.h"

#include <memory>
#include <utility>

namespace orrery::test_support {

namespace pm = platform::metrics;

// The lock lets handles record from several threads while a test reads with samples(), which
// returns a copy.
void SampleHistogram::record(double value) {
  std::lock_guard lock(mutex_);
  samples_.push_back(value);
}

std::vector<double> SampleHistogram::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

InMemoryRecorder::InMemoryRecorder(std::function<bool(const pm::Key&)> keeps)
    : keeps_(std::move(keeps)) {}

// The target is copied into an owned string, so the log entry outlives the caller's Metadata.
void InMemoryRecorder::log(Kind kind, const pm::Key& key, const pm::Metadata& m) {
  std::lock_guard lock(log_mutex_);
  log_.push_back({kind, key, std::string(m.target), m.level});
}

pm::Counter InMemoryRecorder::register_counter(const pm::Key& key, const pm::Metadata& metadata) {
  log(Kind::Counter, key, metadata);
  // A key the filter rejects is still logged, but it gets a default-constructed handle and no
  // cell, so its value accessors later return nullopt.
  if (!keeps(key)) return {};
  // A key registered again gets the same cell, so all of its handles add to one value.
  return pm::Counter(
      counters_.get_or_create(key, [] { return std::make_shared<pm::AtomicCounter>(); }));
}

pm::Gauge InMemoryRecorder::register_gauge(const pm::Key& key, const pm::Metadata& metadata) {
  log(Kind::Gauge, key, metadata);
  if (!keeps(key)) return {};
  return pm::Gauge(gauges_.get_or_create(key, [] { return std::make_shared<pm::AtomicGauge>(); }));
}

pm::Histogram InMemoryRecorder::register_histogram(const pm::Key& key,
                                                   const pm::Metadata& metadata) {
  log(Kind::Histogram, key, metadata);
  if (!keeps(key)) return {};
  return pm::Histogram(
      histograms_.get_or_create(key, [] { return std::make_shared<SampleHistogram>(); }));
}

std::optional<uint64_t> InMemoryRecorder::counter_value(const pm::Key& key) const {
  auto all = counters_.snapshot();
  if (auto it = all.find(key); it != all.end()) return it->second->value();
  return std::nullopt;
}

std::optional<double> InMemoryRecorder::gauge_value(const pm::Key& key) const {
  auto all = gauges_.snapshot();
  if (auto it = all.find(key); it != all.end()) return it->second->value();
  return std::nullopt;
}

std::optional<std::vector<double>> InMemoryRecorder::histogram_samples(const pm::Key& key) const {
  auto all = histograms_.snapshot();
  if (auto it = all.find(key); it != all.end()) return it->second->samples();
  return std::nullopt;
}

// The log is returned by value under the lock, in registration order.
std::vector<InMemoryRecorder::Registration> InMemoryRecorder::registrations() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

}  // namespace orrery::test_support
