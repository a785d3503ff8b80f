/*
 * Sets up the process-wide metrics: either a Prometheus exporter and a telemetry recorder joined
 * behind one fanout global recorder, or the telemetry recorder alone. Either way the telemetry
 * recorder is first published in a set-once global, which telemetry_recorder() reads for telemetry
 * services, and only then is the global recorder installed. A second initialization of either kind
 * finds that global taken and returns a fatal error.
 */
#include "prod/metrics/metrics.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/logging/log.h"
#include "platform/metrics/fanout_recorder.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/prometheus_exporter.h"
#include "prod/metrics/summary_sketch.h"
#include "prod/metrics/telemetry_recorder.h"
#include "util/runtime.h"

namespace orrery::prod::metrics {

namespace {

constexpr const char* kLogTarget = "core::prod::metrics";

namespace pm = platform::metrics;

// TELEMETRY_RECORDER. Set once and never freed: telemetry services and
// handles may reach the recorder until the process ends.
std::atomic<std::shared_ptr<TelemetryRecorder>*> g_telemetry_recorder{nullptr};

bool store_telemetry_recorder(const std::shared_ptr<TelemetryRecorder>& recorder) {
  // The holder is allocated before the compare-and-swap; a losing call deletes only its own
  // holder, so one recorder is ever published and the winner's holder is never freed.
  auto* holder = new std::shared_ptr<TelemetryRecorder>(recorder);
  std::shared_ptr<TelemetryRecorder>* expected = nullptr;
  if (!g_telemetry_recorder.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) {
    delete holder;
    return false;
  }
  return true;
}

util::IngestError already_initialized() {
  return util::IngestError::fatal("Telemetry recorder already initialized!");
}

// The exporter's summaries on the system's quantile sketch, one per summary:
// reading telemetry figures with reset never touches them. The quantiles 0
// and 1 are the exact smallest and largest samples.
class PrometheusSketch final : public pm::QuantileSketch {
 public:
  void record(double value) override { sketch_.add(value); }
  void quantiles(std::span<const double> qs, std::span<double> out) const override {
    for (std::size_t i = 0; i < qs.size(); ++i) {
      // A quantile at or below 0 reads the minimum, at or above 1 the maximum, anything between
      // the sketch estimate; an empty result is written as NaN.
      const std::optional<double> v = qs[i] <= 0.0   ? sketch_.min()
                                      : qs[i] >= 1.0 ? sketch_.max()
                                                     : sketch_.quantile(qs[i]);
      out[i] = v.value_or(std::nan(""));
    }
  }

 private:
  SummarySketch sketch_;  // guarded by the exporter's summary lock
};

}  // namespace

std::shared_ptr<TelemetryRecorder> telemetry_recorder() {
  auto* holder = g_telemetry_recorder.load(std::memory_order_acquire);
  // A copy of the published pointer, or null before either initializer has stored one.
  return holder == nullptr ? nullptr : *holder;
}

util::Status initialize(std::string_view ip, std::string_view port) {
  std::string text;
  text.reserve(ip.size() + 1 + port.size());
  text.append(ip).append(":").append(port);
  auto address = pm::parse_socket_address(text);
  if (!address.ok()) {
    const std::string reason = address.error().message;
    return util::IngestError::fatal("Invalid address: " + reason,
                                    platform::make_error_object(reason));
  }
  ORRERY_LOG_INFO("Starting Prometheus exporter on {}", address.value().to_string());

  pm::PrometheusExporterSettings settings{std::move(address).value()};
  // Listing 0 and 1 makes summaries report the smallest and largest samples through
  // PrometheusSketch; the list is checked before anything is built.
  settings.recorder.quantiles = {0.0, 0.5, 0.9, 0.99, 1.0};
  settings.recorder.idle_timeout = std::chrono::seconds(300);
  settings.upkeep_interval = std::chrono::seconds(5);
  if (auto problem = settings.recorder.check_quantiles()) {
    return util::IngestError::fatal("set_quantiles failed: " + *problem,
                                    platform::make_error_object(*problem));
  }

  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  auto built = pm::PrometheusExporter::build(
      runtime.value(), std::move(settings),
      []() -> std::unique_ptr<pm::QuantileSketch> { return std::make_unique<PrometheusSketch>(); });
  if (!built.ok()) {
    const std::string reason = built.error().message;
    return util::IngestError::fatal("Failed to build prometheus server: " + reason,
                                    platform::make_error_object(reason));
  }
  // Detached: it serves scrapes for the life of the process.
  runtime.value().spawn(std::move(built.value().serve));

  auto telemetry = std::make_shared<TelemetryRecorder>();
  // The fanout hands updates to both the exporter's recorder and the telemetry recorder.
  std::vector<std::shared_ptr<pm::Recorder>> members{built.value().recorder, telemetry};
  auto fanout = std::make_shared<pm::FanoutRecorder>(std::move(members));
  // Publication comes before installation, so a call that loses the set-once store returns before
  // touching the global recorder.
  if (!store_telemetry_recorder(telemetry)) return already_initialized();
  if (auto refused = pm::set_global_recorder(std::move(fanout))) {
    return util::IngestError::fatal("Failed to install Prometheus recorder: " + refused->display());
  }
  ORRERY_LOG_INFO("Prometheus recorder and telemetry exporter initialized");
  return util::ok_status();
}

util::Status initialize_without_prometheus() {
  // The same set-once publication as initialize, with no address, exporter or fanout: the
  // telemetry recorder itself becomes the global recorder.
  auto telemetry = std::make_shared<TelemetryRecorder>();
  if (!store_telemetry_recorder(telemetry)) return already_initialized();
  if (auto refused = pm::set_global_recorder(telemetry)) {
    return util::IngestError::fatal("Failed to install telemetry recorder: " + refused->display());
  }
  ORRERY_LOG_INFO("Telemetry exporter initialized without Prometheus recorder");
  return util::ok_status();
}

}  // namespace orrery::prod::metrics
