/*
 * Start-up tests for the metrics module, each run inside expect_in_child, so the recorders one
 * case installs do not carry into the next. For example, the second block of
 * SecondStartUpIsRefused starts uninstalled. PortHolder binds loopback sockets on system-chosen
 * ports. Its port is either released and handed to the exporter, or held open to make the
 * exporter's bind fail. Results are checked through fatal_message, the captured start-up log lines
 * and the Prometheus text scraped over HTTP. The fan-out case shows that every live metric reaches
 * the exporter, while only keys labelled telemetry reach the telemetry recorder.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/logging/log.h"
#include "platform/metrics/metrics.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_recorder.h"
#include "support/expect_in_child.h"
#include "support/prometheus_scrape.h"
#include "support/runtime_for_test.h"
#include "util/client_identifier.h"

namespace orrery::prod::metrics {
namespace {

using test_support::expect_in_child;
using test_support::promtool_check;
using test_support::scrape;

// A listening socket on loopback (IPv4 or IPv6) on a port the system chose;
// closed on destruction, so its port can be handed to the exporter after.
class PortHolder {
 public:
  // Binds to port 0, left zero by storage's value-initialisation, so the system picks a free port.
  // getsockname then reads the chosen port back into storage, with length as its in-out size.
  // Failures are EXPECTs, so they are recorded without leaving the constructor.
  explicit PortHolder(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*a);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    // While the socket listens, the port stays taken and another bind to it fails;
    // PortInUseFailsToBuildTheServer relies on this.
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~PortHolder() { release(); }
  // Setting fd_ to -1 after closing makes a second call, such as the destructor after an explicit
  // release, close nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A free port: bound once by the system's choice, then released.
std::string free_port(bool v6 = false) {
  // The holder is destroyed on return and closes its socket, so the port is known to be free only
  // at that moment.
  PortHolder holder(v6);
  return holder.text();
}

// Turns a status into one comparable string: "<ok>" on success, the Fatal message when the error
// holds that alternative, and otherwise a "<not Fatal: ...>" marker with the displayed error, so
// an unexpected kind shows up readably in string comparisons.
std::string fatal_message(const util::Status& status) {
  if (status.ok()) return "<ok>";
  const auto* fatal = status.error().get_if<util::IngestError::Fatal>();
  return fatal == nullptr ? "<not Fatal: " + status.error().display() + ">" : fatal->message;
}

// Every metric here shares the same client identity. The flag alone decides whether the key
// carries telemetry="true", and with it whether the telemetry recorder keeps the metric.
Labels client_labels(bool telemetry) {
  const auto client = util::ClientIdentifier::create("db", "sch", "pipe", "client-1");
  Labels labels = Labels::new_with_client(client);
  labels.telemetry = telemetry;
  return labels;
}

TEST(MetricsStartupTest, AddressTable) {
  struct Case {
    std::string ip;
    std::string port;            // "free": a free port of the address's family
    std::string message_prefix;  // empty: serves
  };
  // IPv6 literals must be bracketed and host names are rejected, so "[::1]" serves while
  // "localhost" and bare "::1" fail. A port above 65535 or a non-numeric port fails the same way.
  const std::vector<Case> cases = {
      {"127.0.0.1", "free", ""},
      {"[::1]", "free", ""},
      {"localhost", "free", "Invalid address: "},
      {"127.0.0.1", "70000", "Invalid address: "},
      {"127.0.0.1", "port", "Invalid address: "},
      {"::1", "free", "Invalid address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.port);
    expect_in_child([&] {
      test::ensure_global_runtime_for_test();
      // A colon marks IPv6, so both "[::1]" and bare "::1" get an IPv6 free port; the bare form
      // then fails on syntax alone, not on the port.
      const bool v6 = c.ip.find(':') != std::string::npos;
      const std::string port = c.port == "free" ? free_port(v6) : c.port;
      // Capture starts before initialize so the start-up lines it logs are recorded.
      platform::logging::CaptureForTest logs;
      const auto status = initialize(c.ip, port);
      if (!c.message_prefix.empty()) {
        EXPECT_TRUE(fatal_message(status).starts_with(c.message_prefix)) << fatal_message(status);
        // Every rejected row, host and port errors alike, expects exactly this text; the prefix
        // check above only adds readable failure output.
        EXPECT_EQ(fatal_message(status), "Invalid address: invalid socket address syntax");
        // Nothing was set up.
        EXPECT_EQ(telemetry_recorder(), nullptr);
        EXPECT_EQ(platform::metrics::global_recorder(), nullptr);
        return;
      }
      ASSERT_TRUE(status.ok()) << status.error().display();
      const std::string shown = (v6 ? "[::1]:" : "127.0.0.1:") + port;
      EXPECT_TRUE(logs.contains("Starting Prometheus exporter on " + shown));
      EXPECT_TRUE(logs.contains("Prometheus recorder and telemetry exporter initialized"));
      // The counter is not flagged for telemetry, yet the exporter must still show it with its
      // client_name label.
      metric_factory::create_counter("cv_started_count", client_labels(false)).increment(1);
      const auto response =
          scrape(v6 ? "::1" : "127.0.0.1", static_cast<uint16_t>(std::stoi(port)));
      EXPECT_EQ(response.status, 200);
      EXPECT_NE(response.body.find("cv_started_count{client_name=\"client-1\""), std::string::npos)
          << response.body;
    });
  }
}

TEST(MetricsStartupTest, PortInUseFailsToBuildTheServer) {
  expect_in_child([] {
    test::ensure_global_runtime_for_test();
    // Held open across initialize, so the exporter's bind fails and the error text carries
    // "Address already in use".
    PortHolder busy;
    const auto status = initialize("127.0.0.1", busy.text());
    EXPECT_TRUE(fatal_message(status).starts_with("Failed to build prometheus server: "))
        << fatal_message(status);
    EXPECT_NE(fatal_message(status).find("Address already in use"), std::string::npos);
    // A failed server build leaves no telemetry recorder installed.
    EXPECT_EQ(telemetry_recorder(), nullptr);
  });
}

TEST(MetricsStartupTest, BeforeTheRuntimeFailsWithTheRuntimeError) {
  expect_in_child([] {
    // No runtime is set up and the address and port are valid, so the runtime error is the only
    // failure left to report.
    const auto status = initialize("127.0.0.1", free_port());
    EXPECT_EQ(fatal_message(status), "Runtime is not initialized");
  });
}

TEST(MetricsStartupTest, SecondStartUpIsRefused) {
  expect_in_child([] {
    test::ensure_global_runtime_for_test();
    ASSERT_TRUE(initialize("127.0.0.1", free_port()).ok());
    // Both refused calls below must leave this same recorder pointer in place.
    const auto first = telemetry_recorder();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fatal_message(initialize("127.0.0.1", free_port())),
              "Telemetry recorder already initialized!");
    EXPECT_EQ(fatal_message(initialize_without_prometheus()),
              "Telemetry recorder already initialized!");
    EXPECT_EQ(telemetry_recorder(), first);
  });
  expect_in_child([] {
    // This block has a fresh child with no runtime. initialize_without_prometheus still succeeds,
    // and a repeat call is refused with the same message.
    ASSERT_TRUE(initialize_without_prometheus().ok());
    EXPECT_EQ(fatal_message(initialize_without_prometheus()),
              "Telemetry recorder already initialized!");
  });
}

TEST(MetricsStartupTest, FanOutFeedsPrometheusFirstAndTelemetryWithItsOwnSketches) {
  expect_in_child([] {
    test::ensure_global_runtime_for_test();
    // Made before start-up: inert for good.
    auto early = metric_factory::create_counter("early_count", client_labels(true));
    const std::string port = free_port();
    ASSERT_TRUE(initialize("127.0.0.1", port).ok());
    // Incrementing after start-up still has no effect: the scrape must lack early_count, and the
    // telemetry scan below must not find it.
    early.increment(5);

    auto flagged = metric_factory::create_counter("rows_count", client_labels(true));
    auto unflagged = metric_factory::create_counter("local_count", client_labels(false));
    auto gauge = metric_factory::create_gauge("depth_gauge", client_labels(true));
    auto latency = metric_factory::create_histogram("latency_ms", client_labels(true));
    flagged.increment(2);
    unflagged.increment(3);
    gauge.set(1.5);
    for (double v : {1.0, 2.0, 4.0}) latency.record(v);

    const auto recorder = telemetry_recorder();
    ASSERT_NE(recorder, nullptr);
    uint64_t telemetry_rows = 0;
    bool telemetry_has_local = false;
    // Among the counters, only rows_count is flagged and live. Telemetry must therefore hold 2 and
    // contain neither local_count (unflagged) nor early_count (made before start-up).
    for (const auto& [key, cell] : recorder->counters()) {
      if (key.name() == "rows_count") telemetry_rows = cell->value();
      if (key.name() == "local_count" || key.name() == "early_count") telemetry_has_local = true;
    }
    EXPECT_EQ(telemetry_rows, 2u);
    EXPECT_FALSE(telemetry_has_local);
    // Telemetry reads its histogram with reset; the exporter's summary keeps
    // every sample.
    for (const auto& [key, histogram] : recorder->histograms()) {
      // Reading with reset here empties only the telemetry sketch; the scrape below still reports
      // count 3.
      auto data = histogram->get(true);
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(data.value().count, 3u);
    }

    const auto response = scrape("127.0.0.1", static_cast<uint16_t>(std::stoi(port)));
    ASSERT_EQ(response.status, 200);
    // Client labels appear in this fixed order with an empty channel_name. telemetry="true"
    // follows them only on flagged keys.
    const std::string labels =
        "client_name=\"client-1\",db_name=\"db\",schema_name=\"sch\",pipe_name=\"pipe\","
        "channel_name=\"\"";
    const std::string& body = response.body;
    EXPECT_NE(body.find("rows_count{" + labels + ",telemetry=\"true\"} 2\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("local_count{" + labels + "} 3\n"), std::string::npos) << body;
    EXPECT_NE(body.find("depth_gauge{" + labels + ",telemetry=\"true\"} 1.5\n"), std::string::npos);
    // Histograms export as a summary: quantile 0 is the minimum 1, quantile 1 the maximum 4, the
    // sum is 1 + 2 + 4 = 7 and the count is 3.
    EXPECT_NE(body.find("latency_ms{" + labels + ",telemetry=\"true\",quantile=\"0\"} 1\n"),
              std::string::npos);
    EXPECT_NE(body.find("latency_ms{" + labels + ",telemetry=\"true\",quantile=\"1\"} 4\n"),
              std::string::npos);
    EXPECT_NE(body.find("latency_ms_sum{" + labels + ",telemetry=\"true\"} 7\n"),
              std::string::npos);
    EXPECT_NE(body.find("latency_ms_count{" + labels + ",telemetry=\"true\"} 3\n"),
              std::string::npos);
    EXPECT_EQ(body.find("early_count"), std::string::npos);
    // promtool_check validates the whole exposition text, catching format errors that the
    // substring checks cannot.
    const auto verdict = promtool_check(body);
    EXPECT_TRUE(verdict.parsed()) << "exit " << verdict.exit_code << ": " << verdict.output;
  });
}

TEST(MetricsStartupTest, WithoutPrometheusTelemetryAloneIsInstalled) {
  expect_in_child([] {
    platform::logging::CaptureForTest logs;
    // Runs without ensure_global_runtime_for_test: this path needs no runtime.
    ASSERT_TRUE(initialize_without_prometheus().ok());
    EXPECT_TRUE(logs.contains("Telemetry exporter initialized without Prometheus recorder"));
    // The telemetry recorder itself becomes the global recorder, so metric_factory handles write
    // straight into it.
    EXPECT_EQ(platform::metrics::global_recorder(), telemetry_recorder().get());
    metric_factory::create_counter("rows_count", client_labels(true)).increment(4);
    uint64_t rows = 0;
    for (const auto& [key, cell] : telemetry_recorder()->counters()) {
      if (key.name() == "rows_count") rows = cell->value();
    }
    EXPECT_EQ(rows, 4u);
  });
}

}  // namespace
}  // namespace orrery::prod::metrics
