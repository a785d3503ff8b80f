#pragma once

// The Prometheus exporter: an HTTP/1.1 listener on the runtime that answers
// every GET (or HEAD), whatever the path, with the text exposition (version
// 0.0.4) of a PrometheusRecorder, plus that recorder's housekeeping passes.
//
//   auto address = parse_socket_address("127.0.0.1:9464");
//   auto built = PrometheusExporter::build(runtime, {address.value()}, make_sketch);
//   runtime.spawn(std::move(built.value().serve));   // serves until aborted
//
// The listening socket is bound by `build`; connections are accepted once the
// serving task runs and until it is aborted (or destroyed unspawned), which
// closes the listener. Connections already open finish on their own (each
// closes after 30 seconds without a request). An accept that fails because
// the process is out of descriptors or memory is tried again after a pause
// (100 ms, doubling up to 1 s), not at once. All socket work runs as
// completion handlers on the runtime's workers; nothing blocks a worker.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/metrics/prometheus_recorder.h"
#include "platform/metrics/quantile_sketch.h"
#include "platform/runtime/runtime.h"

namespace orrery::platform::metrics {

// An IP address with a port: "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  std::string ip;  // as given (without brackets)
  uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:9464", "[::1]:9464".
  std::string to_string() const;
};

// Parses "<IPv4>:<port>" or "[<IPv6>]:<port>", the port being 1 to 5 decimal
// digits up to 65535. Host names are not resolved; an IPv6 address without
// brackets, a zone index or anything else fails with the message "invalid
// socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

struct PrometheusExporterSettings {
  SocketAddress address;
  PrometheusSettings recorder{};
  // Period of the housekeeping passes of the serving task.
  Duration upkeep_interval = std::chrono::seconds(5);
};

class PrometheusExporter {
 public:
  struct Built {
    std::shared_ptr<PrometheusRecorder> recorder;
    // Accepts connections and runs the housekeeping passes until aborted.
    Task<void> serve;
    // The bound port (the chosen one when the address asked for port 0).
    uint16_t port = 0;
  };

  // Binds and listens on `settings.address` with `runtime`'s I/O and makes
  // the recorder (its summaries on sketches from `make_sketch`) and the
  // serving task. `clock` times the idle rule and the housekeeping (the
  // runtime's clock when null) and must outlive the recorder. Fails with the
  // reason ("...: Address already in use") when the socket cannot be bound,
  // or when the quantile list does not pass `check_quantiles`. Any thread.
  static Result<Built> build(const RuntimeHandle& runtime, PrometheusExporterSettings settings,
                             QuantileSketchFactory make_sketch, Clock* clock = nullptr);
};

}  // namespace orrery::platform::metrics
