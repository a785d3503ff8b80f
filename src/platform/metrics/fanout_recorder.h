#pragma once

// A recorder that hands every registration to several recorders, in order,
// and returns one handle whose updates reach each member's handle. Members
// that discard a key are left out of its handle; when only one member keeps
// the key its own handle is returned, so the common case costs no extra hop.

#include <memory>
#include <vector>

#include "platform/metrics/metrics.h"

namespace orrery::platform::metrics {

class FanoutRecorder final : public Recorder {
 public:
  // Members in the order they receive registrations and updates; none null.
  explicit FanoutRecorder(std::vector<std::shared_ptr<Recorder>> members);

  Counter register_counter(const Key& key, const Metadata& metadata) override;
  Gauge register_gauge(const Key& key, const Metadata& metadata) override;
  Histogram register_histogram(const Key& key, const Metadata& metadata) override;

 private:
  const std::vector<std::shared_ptr<Recorder>> members_;  // immutable: no lock needed
};

}  // namespace orrery::platform::metrics
