#pragma once

// The metrics facade: components register counters, gauges and histograms by
// key with the one process-wide recorder and keep the handles they get back.
//
// Handles are cheap shared references to storage owned by the recorder. An
// update goes straight to that storage: no lookup, no lock held by the caller.
// A handle registered while no recorder is installed (or a default-constructed
// one) accepts every update and discards it, and stays that way even after a
// recorder is installed: components register at construction time and keep
// their handles, so metrics of objects built before start-up simply go nowhere.
//
// Thread contract: handles may be copied and updated from any thread at once.
// Recorder implementations must accept registrations from any thread at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/metrics/key.h"

namespace orrery::platform::metrics {

// Verbosity of a metric, as given by its registering component.
enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// Where a registration comes from. `target` names the registering component's
// module (e.g. "core::prod::metrics::metric_factory") and must refer to text
// with static storage duration.
struct Metadata {
  std::string_view target;
  Level level = Level::Info;
};

// Storage behind the handles, implemented by recorders. Every method may be
// called from any thread at once and must not block.
class CounterFn {
 public:
  virtual ~CounterFn() = default;
  virtual void increment(uint64_t value) = 0;
  // Raises the stored value to `value` when it is larger.
  virtual void absolute(uint64_t value) = 0;
};

class GaugeFn {
 public:
  virtual ~GaugeFn() = default;
  virtual void increment(double value) = 0;
  virtual void decrement(double value) = 0;
  virtual void set(double value) = 0;
};

class HistogramFn {
 public:
  virtual ~HistogramFn() = default;
  virtual void record(double value) = 0;
};

class Counter {
 public:
  // A handle that discards every update.
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterFn> fn) : fn_(std::move(fn)) {}

  void increment(uint64_t value) const {
    if (fn_) fn_->increment(value);
  }
  void absolute(uint64_t value) const {
    if (fn_) fn_->absolute(value);
  }
  // Whether updates go anywhere. Lets composite recorders skip dead members.
  bool is_noop() const { return fn_ == nullptr; }
  const std::shared_ptr<CounterFn>& storage() const { return fn_; }

 private:
  std::shared_ptr<CounterFn> fn_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<GaugeFn> fn) : fn_(std::move(fn)) {}

  void increment(double value) const {
    if (fn_) fn_->increment(value);
  }
  void decrement(double value) const {
    if (fn_) fn_->decrement(value);
  }
  void set(double value) const {
    if (fn_) fn_->set(value);
  }
  bool is_noop() const { return fn_ == nullptr; }
  const std::shared_ptr<GaugeFn>& storage() const { return fn_; }

 private:
  std::shared_ptr<GaugeFn> fn_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramFn> fn) : fn_(std::move(fn)) {}

  void record(double value) const {
    if (fn_) fn_->record(value);
  }
  bool is_noop() const { return fn_ == nullptr; }
  const std::shared_ptr<HistogramFn>& storage() const { return fn_; }

 private:
  std::shared_ptr<HistogramFn> fn_;
};

// A destination of registrations. Registering a key that the recorder already
// holds returns a handle to the same storage. A recorder that does not keep a
// key returns a default (discarding) handle. Safe to call from any thread.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Counter register_counter(const Key& key, const Metadata& metadata) = 0;
  virtual Gauge register_gauge(const Key& key, const Metadata& metadata) = 0;
  virtual Histogram register_histogram(const Key& key, const Metadata& metadata) = 0;
};

// Refusal of a second installation of the process-wide recorder.
class SetRecorderError {
 public:
  std::string display() const;
};

// Installs the process-wide recorder, once per process: a recorder once
// installed is never replaced nor removed, and lives until the process ends.
// Returns nothing on success and the error when one is already installed
// (`recorder` is then dropped). `recorder` must not be null.
[[nodiscard]] std::optional<SetRecorderError> set_global_recorder(
    std::shared_ptr<Recorder> recorder);

// The installed recorder, or null before installation. Lock-free.
Recorder* global_recorder();

// Register with the installed recorder; without one, return discarding handles.
Counter register_counter(const Key& key, const Metadata& metadata);
Gauge register_gauge(const Key& key, const Metadata& metadata);
Histogram register_histogram(const Key& key, const Metadata& metadata);

}  // namespace orrery::platform::metrics
