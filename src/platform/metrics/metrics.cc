#include "platform/metrics/metrics.h"

#include <atomic>
#include <cassert>

namespace orrery::platform::metrics {

namespace {

// Owner of the installed recorder. Set once and deliberately never freed:
// handles and other process-wide objects may still reach the recorder while
// static destructors run at exit.
std::atomic<std::shared_ptr<Recorder>*> g_recorder{nullptr};

}  // namespace

std::string SetRecorderError::display() const {
  return "a global metrics recorder is already installed";
}

std::optional<SetRecorderError> set_global_recorder(std::shared_ptr<Recorder> recorder) {
  assert(recorder != nullptr);
  if (g_recorder.load(std::memory_order_acquire) != nullptr) return SetRecorderError{};
  auto* holder = new std::shared_ptr<Recorder>(std::move(recorder));
  std::shared_ptr<Recorder>* expected = nullptr;
  if (!g_recorder.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) {
    delete holder;  // lost a race with another installation
    return SetRecorderError{};
  }
  return std::nullopt;
}

Recorder* global_recorder() {
  auto* holder = g_recorder.load(std::memory_order_acquire);
  return holder == nullptr ? nullptr : holder->get();
}

Counter register_counter(const Key& key, const Metadata& metadata) {
  auto* recorder = global_recorder();
  return recorder == nullptr ? Counter{} : recorder->register_counter(key, metadata);
}

Gauge register_gauge(const Key& key, const Metadata& metadata) {
  auto* recorder = global_recorder();
  return recorder == nullptr ? Gauge{} : recorder->register_gauge(key, metadata);
}

Histogram register_histogram(const Key& key, const Metadata& metadata) {
  auto* recorder = global_recorder();
  return recorder == nullptr ? Histogram{} : recorder->register_histogram(key, metadata);
}

}  // namespace orrery::platform::metrics
