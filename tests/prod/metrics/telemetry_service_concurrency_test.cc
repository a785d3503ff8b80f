/*
 * Runs a TelemetryService against a LocalService stub over real HTTP, with a CvManagementClient
 * and a ManualClock shared by the service's timers. A ticker thread moves the clock 5 s whenever a
 * timer is pending, so reporting cycles overlap the reporter threads' metric updates and error
 * events. Once the reporters finish, the ticker stops and flush_and_shutdown sends what remains.
 * Every posted body is then parsed to count error messages, sum histogram counts and take the last
 * counter total. Teardown drops the service, waits for the runtime to idle, then drops the client
 * and waits for in-flight transfers.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_service/local_service.h"
#include "platform/http/http_client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/snapshot_channel.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_service.h"
#include "support/eventually.h"
#include "support/runtime_for_test.h"
#include "support/test_token_sources.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/process_info_provider.h"

namespace orrery::prod::metrics {
namespace {

using namespace std::chrono_literals;
using local_service::Endpoint;
namespace json = boost::json;

// Host threads report error events and update flagged metrics while the
// reporting task runs its cycles (the clock driven from another thread) and
// then a flush ends it. Every event accepted before the flush is posted once:
// none lost to a cycle that read the queue concurrently, none sent twice.
TEST(TelemetryServiceConcurrencyTest, EventsAndMetricsRaceWithReportsAndTheFinalFlush) {
  const auto runtime = test::ensure_global_runtime_for_test();
  // The recorder is process-wide and a second install is refused, so it is installed only when
  // absent.
  if (telemetry_recorder() == nullptr) {
    ASSERT_TRUE(initialize_without_prometheus().ok());
  }
  local_service::LocalService service;
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  auto http = platform::http::HttpClient::create(runtime);
  ASSERT_TRUE(http.ok());
  std::shared_ptr<platform::http::HttpClient> http_client = std::move(http).value();
  util::Config config;
  config.scheme = "http";
  config.host = "127.0.0.1";
  config.port = service.port();
  // Calls never time out on the manual clock, however far the ticker moves it.
  config.mgmt_http_timeout_seconds = util::Duration::from_secs(1000000);
  auto [error_tx, error_rx] = util::ClientErrorSender::create_queue();
  const auto client = util::ClientIdentifier::create("db", "sch", "pipe", "concurrent");
  auto base =
      std::make_shared<test_support::TestTokenSource>(test_support::TestTokenSource::Options{
          .auth_type = util::AuthType::PAT, .token = "t", .rotate_on_refresh = false});
  platform::ManualClock clock;
  auto mgmt = std::make_shared<cv_client::CvManagementClient>(
      config, client, "127.0.0.1", http_client, base,
      cv_client::ExponentialBackoff(util::Duration::zero(), 2, util::Duration::zero(),
                                    util::Duration::from_secs(60), 0.0f),
      error_tx, clock);
  auto [info_tx, info_rx] = platform::snapshot_channel<util::ProcessInfo>(util::ProcessInfo{});
  // Passing &clock puts the service's reporting timers on the manual clock that the ticker drives.
  auto started = TelemetryService::start(mgmt, base, config, client, info_rx, false, &clock);
  ASSERT_TRUE(started.ok());
  std::shared_ptr<TelemetryService> telemetry = std::move(started).value();
  // One request received means a cycle has already run, so the load below overlaps live cycles.
  ASSERT_TRUE(service.wait_for_requests(Endpoint::Telemetry, 1, 10s));

  Labels labels = Labels::new_with_client(client);
  labels.telemetry = true;
  auto rows = metric_factory::create_counter("rows_count", labels);
  auto latency = metric_factory::create_histogram("latency_ms", labels);

  constexpr int kThreads = 3;
  constexpr int kEventsPerThread = 20;  // 60 in all: never more than the queue holds
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      // Time moves only while a timer waits, checked every 5 ms, so the ticker advances nothing
      // that no one is waiting on.
      if (clock.wait_for_pending_timers(1, 5ms)) clock.advance(5s);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        rows.increment(1);
        latency.record(static_cast<double>(i));
        telemetry->report_error_event(
            util::IngestError::fatal("event " + std::to_string(t) + "/" + std::to_string(i)),
            std::nullopt);
        // The 1 ms pause spreads each thread's events over several cycles.
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& r : reporters) r.join();
  stop.store(true);
  ticker.join();
  // The final flush must post whatever events and metrics are still queued.
  ASSERT_TRUE(runtime.block_on(telemetry->flush_and_shutdown()).ok());

  std::multiset<std::string> posted;
  uint64_t latency_samples = 0;
  uint64_t last_rows = 0;
  for (const auto& post : service.requests(Endpoint::Telemetry)) {
    const json::value body = json::parse(post.body);
    for (const auto& event : body.at("logs").as_array()) {
      const auto& message = event.at("message").as_object();
      // Error events and metric snapshots share the logs array and are told apart by the message's
      // type and metrics fields.
      if (message.at("type").as_string() == "xqv2_error_event") {
        posted.insert(std::string(message.at("message").as_string()));
      } else if (message.contains("metrics")) {
        const auto& metrics = message.at("metrics").as_object();
        if (metrics.contains("latency_ms")) {
          // Histogram counts are summed across posts because each report reads with reset. The
          // counter is overwritten instead, since each report carries its running total.
          latency_samples += metrics.at("latency_ms").at("count").to_number<uint64_t>();
        }
        if (metrics.contains("rows_count")) {
          last_rows = metrics.at("rows_count").to_number<uint64_t>();
        }
      }
    }
  }
  EXPECT_EQ(posted.size(), static_cast<std::size_t>(kThreads * kEventsPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEventsPerThread; ++i) {
      // The posted text wraps the fatal message: "Unexpected failure: " before it, and ", source:
      // None" after it for the nullopt source.
      EXPECT_EQ(posted.count("Unexpected failure: event " + std::to_string(t) + "/" +
                             std::to_string(i) + ", source: None"),
                1u);
    }
  }
  // Histograms read with reset cycle by cycle add up to every sample once;
  // the final report shows the counter's whole total.
  EXPECT_EQ(latency_samples, static_cast<uint64_t>(kThreads * kEventsPerThread));
  EXPECT_EQ(last_rows, static_cast<uint64_t>(kThreads * kEventsPerThread));

  // The service is dropped, and the runtime waited on, before the client, so no task still holds
  // mgmt. The transfer wait's result is ignored.
  telemetry.reset();
  EXPECT_TRUE(test::wait_until_idle(runtime));
  mgmt.reset();
  (void)test::eventually([&] { return http_client->transfers_in_flight_ForTest() == 0; }, 2s);
}

}  // namespace
}  // namespace orrery::prod::metrics
