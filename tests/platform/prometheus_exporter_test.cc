#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/prometheus_exporter.h"
#include "platform/metrics/prometheus_recorder.h"
#include "platform/runtime/clock.h"
#include "support/eventually.h"
#include "support/expect_in_child.h"
#include "support/prometheus_scrape.h"

namespace orrery::platform::metrics {
namespace {

using namespace std::chrono_literals;
using test_support::expect_in_child;
using test_support::promtool_check;
using test_support::scrape;

constexpr Metadata kMeta{"core::test::prometheus", Level::Info};

// Keeps every sample and answers nearest-rank quantiles, so expected output
// is exact. Only the exporter's own bookkeeping is under test here.
class ExactSketch final : public QuantileSketch {
 public:
  void record(double value) override { samples_.push_back(value); }
  void quantiles(std::span<const double> qs, std::span<double> out) const override {
    auto sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < qs.size(); ++i) {
      if (sorted.empty()) {
        out[i] = std::nan("");
        continue;
      }
      const auto rank =
          static_cast<std::size_t>(std::ceil(qs[i] * static_cast<double>(sorted.size())));
      out[i] = sorted[rank == 0 ? 0 : std::min(rank, sorted.size()) - 1];
    }
  }

 private:
  std::vector<double> samples_;
};

QuantileSketchFactory exact_sketches() {
  return [] { return std::make_unique<ExactSketch>(); };
}

Key client_key(std::string name, std::vector<Label> extra = {}) {
  std::vector<Label> labels{{"client_name", "c"},
                            {"db_name", "d"},
                            {"schema_name", "s"},
                            {"pipe_name", "p"},
                            {"channel_name", ""}};
  labels.insert(labels.end(), extra.begin(), extra.end());
  return Key(std::move(name), std::move(labels));
}

bool has_line_starting(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
}

TEST(PrometheusRecorderTest, RendersExactLinesThatPrometheusParses) {
  ManualClock clock;
  PrometheusRecorder recorder({}, exact_sketches(), clock);
  // Label values with a backslash, a quote and a line feed; labels stay in
  // registration order (not sorted by name).
  auto rows = recorder.register_counter(Key("cv_rows_count", {{"client_name", "c\\1"},
                                                              {"db_name", "d\"q"},
                                                              {"schema_name", "s\nx"},
                                                              {"pipe_name", "p"},
                                                              {"channel_name", ""}}),
                                        kMeta);
  rows.increment(4);
  rows.increment(3);
  auto depth = recorder.register_gauge(Key("queue_depth_gauge", {{"client_name", "c"}}), kMeta);
  depth.set(4.0);
  depth.decrement(1.5);
  auto latency = recorder.register_histogram(Key("latency_ms", {{"api_name", "x"}}), kMeta);
  for (double v : {3.0, 1.0, 2.0}) latency.record(v);

  const std::string text = recorder.render();
  EXPECT_EQ(text,
            "# TYPE cv_rows_count counter\n"
            "cv_rows_count{client_name=\"c\\\\1\",db_name=\"d\\\"q\",schema_name=\"s\\nx\","
            "pipe_name=\"p\",channel_name=\"\"} 7\n"
            "# TYPE queue_depth_gauge gauge\n"
            "queue_depth_gauge{client_name=\"c\"} 2.5\n"
            "# TYPE latency_ms summary\n"
            "latency_ms{api_name=\"x\",quantile=\"0\"} 1\n"
            "latency_ms{api_name=\"x\",quantile=\"0.5\"} 2\n"
            "latency_ms{api_name=\"x\",quantile=\"0.9\"} 3\n"
            "latency_ms{api_name=\"x\",quantile=\"0.99\"} 3\n"
            "latency_ms{api_name=\"x\",quantile=\"1\"} 3\n"
            "latency_ms_sum{api_name=\"x\"} 6\n"
            "latency_ms_count{api_name=\"x\"} 3\n");
  const auto verdict = promtool_check(text);
  EXPECT_TRUE(verdict.parsed()) << "exit " << verdict.exit_code << ": " << verdict.output;
}

TEST(PrometheusRecorderTest, SeriesOfOneNameShareOneTypeLineAndOddValuesStayParseable) {
  ManualClock clock;
  PrometheusRecorder recorder({}, exact_sketches(), clock);
  recorder.register_gauge(client_key("b_gauge", {{"api_name", "2"}}), kMeta).set(INFINITY);
  recorder.register_gauge(client_key("b_gauge", {{"api_name", "1"}}), kMeta).set(-INFINITY);
  recorder.register_gauge(client_key("a_gauge"), kMeta).set(std::nan(""));
  recorder.register_gauge(client_key("c_gauge"), kMeta).set(1e300);
  // An empty summary, a name that is not a valid metric name, and one name
  // registered as two kinds (only the counter is shown).
  recorder.register_histogram(client_key("empty_ms"), kMeta);
  recorder.register_counter(client_key("9bad-name.x"), kMeta).increment(1);
  recorder.register_counter(client_key("twice"), kMeta).increment(1);
  recorder.register_gauge(client_key("twice"), kMeta).set(5);

  const std::string text = recorder.render();
  EXPECT_NE(text.find("# TYPE b_gauge gauge\nb_gauge{client_name=\"c\",db_name=\"d\",schema_name="
                      "\"s\",pipe_name=\"p\",channel_name=\"\",api_name=\"1\"} -Inf\nb_gauge{"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(",api_name=\"2\"} +Inf\n"), std::string::npos) << text;
  EXPECT_TRUE(has_line_starting(text, "a_gauge{")) << text;
  EXPECT_NE(text.find("} NaN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("} 1e+300\n"), std::string::npos) << text;
  EXPECT_TRUE(has_line_starting(text, "# TYPE _9bad_name_x counter")) << text;
  EXPECT_NE(text.find("empty_ms_count{"), std::string::npos) << text;
  EXPECT_TRUE(has_line_starting(text, "# TYPE twice counter")) << text;
  EXPECT_FALSE(has_line_starting(text, "# TYPE twice gauge")) << text;
  const auto verdict = promtool_check(text);
  EXPECT_TRUE(verdict.parsed()) << "exit " << verdict.exit_code << ": " << verdict.output;
}

TEST(PrometheusRecorderTest, IdleMetricsLeaveTheOutputAndComeBackWhenUpdated) {
  ManualClock clock;
  PrometheusRecorder recorder({}, exact_sketches(), clock);
  auto counter = recorder.register_counter(client_key("kept_count"), kMeta);
  auto histogram = recorder.register_histogram(client_key("kept_ms"), kMeta);
  counter.increment(2);
  histogram.record(1.0);

  clock.advance(299s);
  EXPECT_TRUE(has_line_starting(recorder.render(), "kept_count{"));
  histogram.record(2.0);  // the histogram stays active
  clock.advance(1s);
  std::string text = recorder.render();
  EXPECT_FALSE(has_line_starting(text, "kept_count{")) << text;
  EXPECT_TRUE(has_line_starting(text, "kept_ms_count{")) << text;

  // A handle still held brings its metric back with the value it kept.
  counter.increment(1);
  text = recorder.render();
  EXPECT_NE(text.find("kept_count{client_name=\"c\",db_name=\"d\",schema_name=\"s\",pipe_name="
                      "\"p\",channel_name=\"\"} 3\n"),
            std::string::npos)
      << text;
}

TEST(PrometheusRecorderTest, HousekeepingFreesOnlyIdleMetricsNobodyHolds) {
  ManualClock clock;
  PrometheusRecorder recorder({}, exact_sketches(), clock);
  auto held = recorder.register_gauge(client_key("held_gauge"), kMeta);
  recorder.register_counter(client_key("dropped_count"), kMeta).increment(1);
  recorder.register_histogram(client_key("dropped_ms"), kMeta).record(1.0);
  recorder.register_counter(client_key("fresh_count"), kMeta);
  EXPECT_EQ(recorder.size(), 4u);

  clock.advance(299s);
  auto fresh =
      recorder.register_counter(client_key("fresh_count"), kMeta);  // registering is activity
  fresh = Counter();
  EXPECT_EQ(recorder.run_upkeep(), 0u);  // nothing idle yet
  clock.advance(1s);
  EXPECT_EQ(recorder.run_upkeep(), 2u);  // the two dropped ones
  EXPECT_EQ(recorder.size(), 2u);

  // A key freed and registered again starts afresh.
  auto again = recorder.register_counter(client_key("dropped_count"), kMeta);
  again.increment(5);
  EXPECT_NE(recorder.render().find("channel_name=\"\"} 5\n"), std::string::npos);
}

TEST(PrometheusRecorderTest, QuantileListIsChecked) {
  EXPECT_FALSE(PrometheusSettings{}.check_quantiles().has_value());
  PrometheusSettings above_one;
  above_one.quantiles = {0.5, 1.5};
  EXPECT_EQ(above_one.check_quantiles(), "quantile 1.5 is outside the range [0, 1]");
  PrometheusSettings not_a_number;
  not_a_number.quantiles = {std::nan("")};
  EXPECT_TRUE(not_a_number.check_quantiles().has_value());
}

TEST(SocketAddressTest, ParsesIpAndPortOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string shown;  // to_string() when ok
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:50000", true, "127.0.0.1:50000"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:9464", true, "[::1]:9464"},
      {"[::]:65535", true, "[::]:65535"},
      {"localhost:9464", false, ""},
      {"example.com:80", false, ""},
      {"127.0.0.1:70000", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:http", false, ""},
      {"127.0.0.1:+80", false, ""},
      {"127.0.0.1:000080", false, ""},
      {"127.0.0.1", false, ""},
      {"127.1:80", false, ""},
      {"::1:9464", false, ""},
      {"[::1:9464", false, ""},
      {"[::1]9464", false, ""},
      {"[127.0.0.1]:80", false, ""},
      {"[fe80::1%eth0]:80", false, ""},
      {" 127.0.0.1:80", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (parsed.ok() && c.ok) {
      EXPECT_EQ(parsed.value().to_string(), c.shown);
    } else if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().message, "invalid socket address syntax") << c.text;
    }
  }
}

// A spawned serving task that is aborted, and waited for, at the end of the
// scope: its frame sleeps on the test's clock, which must outlive it.
class Serving {
 public:
  Serving(const RuntimeHandle& runtime, Task<void> serve)
      : handle_(runtime.spawn(std::move(serve))) {}
  ~Serving() { stop(); }
  void stop() {
    if (!handle_.valid()) return;
    handle_.abort();
    EXPECT_TRUE(handle_.join_blocking().ok());
    handle_ = JoinHandle<void>();
  }

 private:
  JoinHandle<void> handle_;
};

class PrometheusExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    owner_ = std::move(runtime).value();
    runtime_ = owner_->handle();
  }

  ManualClock clock_;  // outlives the runtime and its tasks
  std::unique_ptr<Runtime> owner_;
  RuntimeHandle runtime_;
};

TEST_F(PrometheusExporterTest, ServesGetOnAnyPathOverIpv4AndIpv6) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto built = PrometheusExporter::build(runtime_, {SocketAddress{ip, 0, ip == "::1"}},
                                           exact_sketches(), &clock_);
    ASSERT_TRUE(built.ok()) << built.error().display();
    auto& b = built.value();
    Serving serving(runtime_, std::move(b.serve));
    b.recorder->register_counter(client_key("scraped_count"), kMeta).increment(3);

    for (const std::string path : {"/metrics", "/"}) {
      const auto response = scrape(ip, b.port, path);
      EXPECT_EQ(response.status, 200) << path;
      EXPECT_EQ(response.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(response.body, b.recorder->render());
      EXPECT_NE(response.body.find("scraped_count{"), std::string::npos);
    }
  }
}

TEST_F(PrometheusExporterTest, KeepsConnectionsAliveAndRefusesOtherMethods) {
  auto built = PrometheusExporter::build(runtime_, {SocketAddress{"127.0.0.1", 0, false}},
                                         exact_sketches(), &clock_);
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto& b = built.value();
  Serving serving(runtime_, std::move(b.serve));

  const std::string raw =
      test_support::http_exchange("127.0.0.1", b.port,
                                  "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
                                  "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"
                                  "HEAD /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.find("HTTP/1.1 200 OK"), 0u) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 405 Method Not Allowed"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Allow: GET, HEAD"), std::string::npos) << raw;
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK"), raw.find("HTTP/1.1 200 OK", 1)) << raw;

  // Garbage closes that connection only; the listener goes on.
  EXPECT_EQ(test_support::http_exchange("127.0.0.1", b.port, "NOT HTTP\r\n\r\n").find("200"),
            std::string::npos);
  EXPECT_EQ(scrape("127.0.0.1", b.port).status, 200);
}

TEST_F(PrometheusExporterTest, PortInUseFailsAndAbortClosesTheListener) {
  auto first = PrometheusExporter::build(runtime_, {SocketAddress{"127.0.0.1", 0, false}},
                                         exact_sketches(), &clock_);
  ASSERT_TRUE(first.ok());
  const uint16_t port = first.value().port;
  auto second = PrometheusExporter::build(runtime_, {SocketAddress{"127.0.0.1", port, false}},
                                          exact_sketches(), &clock_);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("Address already in use"), std::string::npos)
      << second.error().message;

  Serving serving(runtime_, std::move(first.value().serve));
  EXPECT_EQ(scrape("127.0.0.1", port).status, 200);
  serving.stop();
  // The listener closes on the runtime shortly after the abort.
  EXPECT_TRUE(
      orrery::test::eventually([&] { return scrape("127.0.0.1", port).status == 0; }, 1s, 5ms));
  // And the port can be bound again.
  EXPECT_TRUE(PrometheusExporter::build(runtime_, {SocketAddress{"127.0.0.1", port, false}},
                                        exact_sketches(), &clock_)
                  .ok());
}

TEST_F(PrometheusExporterTest, HousekeepingRunsOnTheServingTaskClock) {
  PrometheusExporterSettings settings{SocketAddress{"127.0.0.1", 0, false}};
  auto built = PrometheusExporter::build(runtime_, settings, exact_sketches(), &clock_);
  ASSERT_TRUE(built.ok());
  auto& b = built.value();
  b.recorder->register_counter(client_key("gone_count"), kMeta).increment(1);
  Serving serving(runtime_, std::move(b.serve));
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));

  // Passes every 5 s: at 295 s the metric is still there, at the pass of
  // 300 s it is freed. The task sleeps again only after its pass, so once
  // its timer is armed again the pass is done.
  for (int i = 0; i < 59; ++i) {
    clock_.advance(5s);
    ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  }
  EXPECT_EQ(b.recorder->size(), 1u);
  EXPECT_TRUE(has_line_starting(scrape("127.0.0.1", b.port).body, "gone_count{"));
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  EXPECT_EQ(b.recorder->size(), 0u);
  EXPECT_EQ(scrape("127.0.0.1", b.port).body, "");
}

// Failing accepts for want of descriptors (the queued connection keeps the
// listener readable) pause instead of being retried at once: a host process
// that ran out of descriptors must not lose a core to the exporter. The
// descriptor limit is process-wide, so the case runs in a child process.
TEST(PrometheusExporterLimitsTest, OutOfDescriptorsAcceptPausesInsteadOfSpinning) {
  expect_in_child([] {
    ManualClock clock;
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    auto owner = std::move(runtime).value();
    auto built = PrometheusExporter::build(owner->handle(), {SocketAddress{"127.0.0.1", 0, false}},
                                           exact_sketches(), &clock);
    ASSERT_TRUE(built.ok()) << built.error().display();
    auto& b = built.value();
    Serving serving(owner->handle(), std::move(b.serve));
    ASSERT_EQ(scrape("127.0.0.1", b.port).status, 200);

    // The clients' sockets exist before the limit falls; they connect after.
    std::vector<int> clients;
    for (int i = 0; i < 12; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(b.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto cpu_seconds = [] {
      timespec t{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };

    // No check runs while descriptors are short: reporting a failure, and the
    // sanitizers' own checks, may need one.
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    const bool limit_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    std::vector<int> fillers;  // every descriptor number left below the limit
    int fill_errno = 0;
    for (;;) {
      const int fd = ::fcntl(clients.front(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        fill_errno = errno;
        break;
      }
      fillers.push_back(fd);
    }
    int connected = 0;
    for (int fd : clients) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) ++connected;
    }
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(3s);
    const double cpu_used = cpu_seconds() - cpu_before;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(limit_lowered);
    EXPECT_EQ(fill_errno, EMFILE);
    EXPECT_EQ(connected, 12);
    // Spinning burns about a core for the whole wait; pausing, next to nothing.
    EXPECT_LT(cpu_used, 0.3);
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(scrape("127.0.0.1", b.port).status, 200);
    serving.stop();
  });
}

}  // namespace
}  // namespace orrery::platform::metrics
