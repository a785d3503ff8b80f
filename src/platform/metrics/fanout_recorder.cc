/*
 * Combines the handles that several recorders return for one key into a single handle. Each
 * register method calls fan_out with its handle and composite types. fan_out asks every member in
 * order, keeps the handles that do not discard, and wraps two or more of them in a composite whose
 * updates loop over them in that same order. The composites hold their member handles in const
 * vectors, so updates need no lock.
 */
#include "platform/metrics/fanout_recorder.h"

#include <utility>

namespace orrery::platform::metrics {

namespace {

class FanoutCounter final : public CounterFn {
 public:
  explicit FanoutCounter(std::vector<Counter> members) : members_(std::move(members)) {}
  void increment(uint64_t value) override {
    for (const auto& m : members_) m.increment(value);
  }
  void absolute(uint64_t value) override {
    for (const auto& m : members_) m.absolute(value);
  }

 private:
  const std::vector<Counter> members_;
};

class FanoutGauge final : public GaugeFn {
 public:
  explicit FanoutGauge(std::vector<Gauge> members) : members_(std::move(members)) {}
  void increment(double value) override {
    for (const auto& m : members_) m.increment(value);
  }
  void decrement(double value) override {
    for (const auto& m : members_) m.decrement(value);
  }
  void set(double value) override {
    for (const auto& m : members_) m.set(value);
  }

 private:
  const std::vector<Gauge> members_;
};

class FanoutHistogram final : public HistogramFn {
 public:
  explicit FanoutHistogram(std::vector<Histogram> members) : members_(std::move(members)) {}
  void record(double value) override {
    for (const auto& m : members_) m.record(value);
  }

 private:
  const std::vector<Histogram> members_;
};

// Registers with every member (all of them, even those that discard, since
// registration itself may matter to a member) and combines the live handles.
template <class Handle, class Composite, class Register>
Handle fan_out(const std::vector<std::shared_ptr<Recorder>>& members, Register&& reg) {
  std::vector<Handle> live;
  for (const auto& member : members) {
    Handle handle = reg(*member);
    if (!handle.is_noop()) live.push_back(std::move(handle));
  }
  // No member kept the key, so the default handle discards updates and reports is_noop(), which
  // lets an enclosing fanout skip it as well.
  if (live.empty()) return Handle{};
  // With, say, three members of which two discard, the caller gets the remaining member's own
  // handle, so its storage() is that member's storage.
  if (live.size() == 1) return std::move(live.front());
  return Handle(std::make_shared<Composite>(std::move(live)));
}

}  // namespace

FanoutRecorder::FanoutRecorder(std::vector<std::shared_ptr<Recorder>> members)
    : members_(std::move(members)) {}

Counter FanoutRecorder::register_counter(const Key& key, const Metadata& metadata) {
  // key and metadata are captured by reference, which holds because fan_out calls the lambda only
  // before this method returns.
  return fan_out<Counter, FanoutCounter>(
      members_, [&](Recorder& r) { return r.register_counter(key, metadata); });
}

Gauge FanoutRecorder::register_gauge(const Key& key, const Metadata& metadata) {
  return fan_out<Gauge, FanoutGauge>(members_,
                                     [&](Recorder& r) { return r.register_gauge(key, metadata); });
}

Histogram FanoutRecorder::register_histogram(const Key& key, const Metadata& metadata) {
  return fan_out<Histogram, FanoutHistogram>(
      members_, [&](Recorder& r) { return r.register_histogram(key, metadata); });
}

}  // namespace orrery::platform::metrics
