#pragma once

// Metrics start-up, once per process, as the last step of process start-up:
// creates the process's one telemetry recorder, publishes it for the
// telemetry services of every client, and installs the process-wide metrics
// recorder through which the metric factory registers every metric. With the
// Prometheus exporter, that recorder is a fan-out to a Prometheus recorder
// (first) and the telemetry recorder, and an exporter task on the runtime
// serves scrapes for the life of the process; without it, the telemetry
// recorder alone is installed and nothing listens.
//
// Handles registered before start-up discard their updates for good.

#include <memory>
#include <string_view>

#include "util/ingest_result.h"

namespace orrery::prod::metrics {

class TelemetryRecorder;

// Starts the Prometheus exporter on "<ip>:<port>" (an IPv4 address, or an
// IPv6 address in square brackets; no host names), then sets up telemetry and
// installs the fan-out recorder. Errors, all Fatal: "Invalid address: ...",
// "Failed to build prometheus server: ..." (e.g. the port is in use), the
// runtime's own error before start-up, "Telemetry recorder already
// initialized!" on a second start-up, "Failed to install Prometheus recorder:
// ...". Work done before a failure is not undone: an exporter already
// listening keeps serving. Host threads (start-up).
util::Status initialize(std::string_view ip, std::string_view port);

// Sets up telemetry and installs the telemetry recorder alone. Errors, all
// Fatal: "Telemetry recorder already initialized!", "Failed to install
// telemetry recorder: ...".
util::Status initialize_without_prometheus();

// The process-wide telemetry recorder (TELEMETRY_RECORDER): null before
// start-up, then the same recorder for the life of the process. Lock-free.
std::shared_ptr<TelemetryRecorder> telemetry_recorder();

}  // namespace orrery::prod::metrics
