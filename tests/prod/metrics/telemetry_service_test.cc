#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_service/local_service.h"
#include "platform/http/http_client.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/snapshot_channel.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/metrics/api_metrics.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_recorder.h"
#include "prod/metrics/telemetry_service.h"
#include "support/eventually.h"
#include "support/expect_in_child.h"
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

TEST(TelemetryScheduleTest, WaitIsAPureFunctionOfElapsedTime) {
  struct Case {
    uint64_t elapsed;
    uint64_t interval;
    uint64_t wait;
  };
  const std::vector<Case> cases = {
      {0, 300, 5},      {59, 300, 5}, {60, 300, 30}, {299, 300, 30},  {300, 300, 300},
      {5000, 300, 300}, {0, 60, 5},   {300, 60, 60}, {100, 3600, 30}, {400, 3600, 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry_report_wait(c.elapsed, util::Duration::from_secs(c.interval)),
              util::Duration::from_secs(c.wait))
        << c.elapsed << " s elapsed, interval " << c.interval;
  }
  // A configured interval below a minute acts as a minute.
  util::Config config;
  config.telemetry_reporting_interval_seconds = util::Duration::from_secs(10);
  EXPECT_EQ(TelemetryService::reporting_interval(config), util::Duration::from_secs(60));
  config.telemetry_reporting_interval_seconds = util::Duration::from_secs(600);
  EXPECT_EQ(TelemetryService::reporting_interval(config), util::Duration::from_secs(600));
}

TEST(SummaryHistogramMergeTest, MergeWithResetTakesEverySampleOnce) {
  SummaryHistogram transient;
  SummaryHistogram durable;
  transient.record(10.0);
  transient.record(20.0);
  durable.record(30.0);
  SummaryHistogram combined;
  ASSERT_TRUE(combined.merge_from(transient, /*reset_other=*/true).ok());
  ASSERT_TRUE(combined.merge_from(durable, /*reset_other=*/true).ok());
  EXPECT_EQ(transient.get(false).value().count, 0u);
  EXPECT_EQ(durable.get(false).value().count, 0u);
  const auto data = combined.get(false).value();
  EXPECT_EQ(data.count, 3u);
  EXPECT_EQ(data.mean, 20.0);
  // Without reset the source keeps its samples.
  SummaryHistogram copy;
  ASSERT_TRUE(copy.merge_from(combined).ok());
  EXPECT_EQ(combined.get(false).value().count, 3u);
  EXPECT_EQ(copy.get(false).value().count, 3u);
}

TEST(TelemetryServiceStartTest, FailsBeforeMetricsStartUp) {
  test_support::expect_in_child([] {
    test::ensure_global_runtime_for_test();
    util::ProcessInfo info;
    auto [tx, rx] = platform::snapshot_channel<util::ProcessInfo>(info);
    util::Config config;
    auto started = TelemetryService::start(
        nullptr, nullptr, config, util::ClientIdentifier::create("d", "s", "p", "c"), rx, false);
    ASSERT_FALSE(started.ok());
    const auto* fatal = started.error().get_if<util::IngestError::Fatal>();
    ASSERT_NE(fatal, nullptr);
    EXPECT_EQ(fatal->message, "Telemetry recorder is not initialized");
  });
}

// The service's side of one client against the local service: the process's
// telemetry recorder (started once per test process), an HTTP client on the
// process-wide runtime, a configuration with secrets planted in it, and a
// manual clock for the reporting schedule.
class TelemetryServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ensure_global_runtime_for_test();
    if (telemetry_recorder() == nullptr) {
      ASSERT_TRUE(initialize_without_prometheus().ok());
    }
  }

  void SetUp() override {
    runtime_ = test::ensure_global_runtime_for_test();
    std::string error;
    ASSERT_TRUE(service_.start(&error)) << error;
    auto http = platform::http::HttpClient::create(runtime_);
    ASSERT_TRUE(http.ok());
    http_ = std::move(http).value();
    config_.scheme = "http";
    config_.host = "127.0.0.1";
    config_.port = service_.port();
    config_.mgmt_http_timeout_seconds = util::Duration::from_secs(30);
    // Secrets that must never reach a telemetry body or a log line.
    config_.private_key = "-----BEGIN PRIVATE KEY-----SECRETKEYMATERIAL";
    config_.private_key_passphrase = "secret-passphrase-123";
    config_.oauth_client_secret = "secret-oauth-client";
    config_.oauth_refresh_token = "secret-refresh-token";
    config_.personal_access_token = "secret-pat-value";
    auto [tx, rx] = util::ClientErrorSender::create_queue();
    error_tx_.emplace(std::move(tx));
    error_rx_.emplace(std::move(rx));
    // A client of its own per test: the process's recorder keeps every key.
    client_ = util::ClientIdentifier::create(
        "db", "sch", "pipe", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    make_mgmt();
  }

  void make_mgmt() {
    mgmt_ = std::make_shared<cv_client::CvManagementClient>(
        config_, client_, "127.0.0.1", http_, base_,
        cv_client::ExponentialBackoff(util::Duration::zero(), 2, util::Duration::zero(),
                                      util::Duration::from_secs(60), 0.0f),
        *error_tx_, clock_);
  }

  void TearDown() override {
    telemetry_.reset();
    EXPECT_TRUE(test::wait_until_idle(runtime_));
    mgmt_.reset();
    (void)test::eventually([&] { return http_->transfers_in_flight_ForTest() == 0; }, 2s);
    http_.reset();
  }

  void start() {
    auto started = TelemetryService::start(mgmt_, base_, config_, client_, process_info_rx(),
                                           /*is_table_mode=*/false, &clock_);
    ASSERT_TRUE(started.ok()) << started.error().display();
    telemetry_ = std::move(started).value();
  }

  // Advances the schedule by `d` and waits for post number `count`.
  void advance_to_post(util::Duration d, std::size_t count) {
    ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
    clock_.advance(d.to_chrono());
    ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, count, 10s));
  }

  std::vector<json::object> posted_events(std::size_t index) const {
    const auto posts = service_.requests(Endpoint::Telemetry);
    std::vector<json::object> out;
    if (index >= posts.size()) return out;
    const json::value body = json::parse(posts[index].body);
    for (const auto& e : body.at("logs").as_array()) {
      out.push_back(e.at("message").as_object());
    }
    return out;
  }

  static const json::object* find_message(const std::vector<json::object>& messages,
                                          std::string_view type,
                                          std::optional<std::string_view> channel = std::nullopt) {
    for (const auto& m : messages) {
      if (m.at("type").as_string() != type) continue;
      if (channel &&
          (!m.contains("channel_name") || m.at("channel_name").as_string() != *channel)) {
        continue;
      }
      return &m;
    }
    return nullptr;
  }

  Labels flagged(const util::ClientIdentifier& client) const {
    Labels labels = Labels::new_with_client(client);
    labels.telemetry = true;
    return labels;
  }

  util::ProcessInfoReceiver process_info_rx() const { return process_info_.second; }

  static util::ProcessInfo sample_process_info() {
    util::ProcessInfo info;
    info.process_used_memory_bytes = 300ull << 20;
    info.process_total_memory_bytes = (2048ull << 20) + 12345;
    info.system_total_memory_bytes = 16ull << 30;
    info.cpu_usage_percent = 33.33333f;
    info.num_workers = 8;
    info.allocator_stats.retained_bytes = 5ull << 20;
    return info;
  }
  std::pair<util::ProcessInfoSender, util::ProcessInfoReceiver> process_info_ =
      platform::snapshot_channel<util::ProcessInfo>(sample_process_info());

  platform::RuntimeHandle runtime_;
  platform::ManualClock clock_;
  local_service::LocalService service_;
  std::shared_ptr<platform::http::HttpClient> http_;
  util::Config config_;
  std::optional<util::ClientErrorSender> error_tx_;
  std::optional<util::ClientErrorReceiver> error_rx_;
  util::ClientIdentifier client_ = util::ClientIdentifier::create("db", "sch", "pipe", "unset");
  std::shared_ptr<test_support::TestTokenSource> base_ =
      std::make_shared<test_support::TestTokenSource>(
          test_support::TestTokenSource::Options{.auth_type = util::AuthType::PAT,
                                                 .token = "secret-bearer-token",
                                                 .rotate_on_refresh = false});
  std::shared_ptr<cv_client::CvManagementClient> mgmt_;
  std::shared_ptr<TelemetryService> telemetry_;
};

const std::vector<std::string> kSecrets = {"SECRETKEYMATERIAL",   "secret-passphrase-123",
                                           "secret-oauth-client", "secret-refresh-token",
                                           "secret-pat-value",    "secret-bearer-token"};

TEST_F(TelemetryServiceTest, FirstReportAtOnceThenOnScheduleWithTheSdkMessageLast) {
  platform::logging::CaptureForTest logs;
  auto zero = metric_factory::create_counter("zero_count", flagged(client_));
  auto rows = metric_factory::create_counter("rows_count", flagged(client_));
  rows.increment(3);
  auto resting = metric_factory::create_gauge("resting_gauge", flagged(client_));
  auto not_flagged =
      metric_factory::create_counter("private_count", Labels::new_with_client(client_));
  not_flagged.increment(1);
  Labels channel = flagged(client_);
  channel.channel_name = "chan-A";
  auto chan_rows = metric_factory::create_counter("chan_rows_count", channel);
  chan_rows.increment(2);
  auto api = ApiMetrics::create("insert_rows", flagged(client_));
  api.cv_api_total_count.increment(4);

  start();
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, 10s));
  const auto events = posted_events(0);
  ASSERT_FALSE(events.empty());
  const auto& sdk = events.back();
  EXPECT_EQ(sdk.at("type").as_string(), "xqv2_sdk_metrics");
  EXPECT_EQ(sdk.size(), 25u);
  EXPECT_EQ(sdk.at("sdk_version").as_string(), "v1.8.0");
  EXPECT_EQ(sdk.at("pod_used_memory_mb").as_int64(), 0);
  EXPECT_EQ(sdk.at("process_used_memory_mb").as_int64(), 300);
  EXPECT_EQ(sdk.at("process_total_memory_mb").as_int64(), 2048);
  EXPECT_EQ(sdk.at("system_total_ram_memory_mb").as_int64(), 16384);
  EXPECT_EQ(sdk.at("cpu_usage_percent").as_double(), 33.333);
  EXPECT_EQ(sdk.at("num_workers").as_int64(), 8);
  EXPECT_EQ(sdk.at("jemalloc_retained_mb").as_int64(), 5);

  const auto* client_message = find_message(events, "xqv2_client_metrics", "");
  ASSERT_NE(client_message, nullptr);
  EXPECT_EQ(client_message->at("client_name").as_string(), client_.client_name());
  EXPECT_EQ(client_message->at("client_id").as_string(), client_.client_uuid());
  const auto& metrics = client_message->at("metrics").as_object();
  EXPECT_EQ(metrics.at("rows_count").to_number<uint64_t>(), 3u);
  EXPECT_EQ(metrics.at("resting_gauge").as_double(), 0.0);
  EXPECT_FALSE(metrics.contains("zero_count"));
  EXPECT_FALSE(metrics.contains("private_count"));
  EXPECT_EQ(metrics.at("cv_api_total_count_insert_rows").to_number<uint64_t>(), 4u);
  const auto* channel_message = find_message(events, "xqv2_channel_metrics", "chan-A");
  ASSERT_NE(channel_message, nullptr);
  EXPECT_EQ(channel_message->at("metrics").at("chan_rows_count").to_number<uint64_t>(), 2u);

  // Next report 5 s after the start, not earlier.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  clock_.advance(4999ms);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_EQ(service_.request_count(Endpoint::Telemetry), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 2, 10s));

  for (const auto& post : service_.requests(Endpoint::Telemetry)) {
    for (const auto& secret : kSecrets)
      EXPECT_EQ(post.body.find(secret), std::string::npos) << secret;
  }
  for (const auto& line : logs.lines()) {
    for (const auto& secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(TelemetryServiceTest, ErrorEventsAreCappedAndTheHundredAndFirstIsDropped) {
  start();
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, 10s));
  platform::logging::CaptureForTest logs;
  telemetry_->report_error_event(util::IngestError::fatal(std::string(1500, 'x')), "chan-B");
  for (int i = 1; i < 100; ++i)
    telemetry_->report_error_event(util::IngestError::fatal("e"), std::nullopt);
  EXPECT_FALSE(logs.contains("queue is full"));
  telemetry_->report_error_event(util::IngestError::fatal("one too many"), std::nullopt);
  EXPECT_TRUE(logs.contains(
      "Error event telemetry queue is full (capacity: 100). Dropping error event: type='Fatal'"));

  advance_to_post(util::Duration::from_secs(5), 2);
  const auto events = posted_events(1);
  std::size_t errors = 0;
  for (const auto& m : events) errors += m.at("type").as_string() == "xqv2_error_event";
  EXPECT_EQ(errors, 100u);
  EXPECT_EQ(events.back().at("type").as_string(), "xqv2_sdk_metrics");
  const auto* first = find_message(events, "xqv2_error_event", "chan-B");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->at("error_type").as_string(), "Fatal");
  const std::string message(first->at("message").as_string());
  EXPECT_TRUE(message.ends_with("...[truncated]"));
  EXPECT_EQ(message.size(), 1000u + std::string_view("...[truncated]").size());
  EXPECT_EQ(first->at("client_id").as_string(), client_.client_uuid());
  for (const auto& m : events) {
    if (m.at("type").as_string() == "xqv2_error_event" && &m != first) {
      EXPECT_FALSE(m.contains("channel_name"));
    }
  }
}

TEST_F(TelemetryServiceTest, BothStagesUploadFiguresAreCombinedUnderTheirSharedName) {
  const Labels base = flagged(client_);
  auto transient_count =
      metric_factory::create_counter("file_upload_count", base.with_stage_type("transient"));
  auto durable_count =
      metric_factory::create_counter("file_upload_count", base.with_stage_type("durable"));
  auto transient_ms =
      metric_factory::create_histogram("file_upload_latency_ms", base.with_stage_type("transient"));
  auto durable_ms =
      metric_factory::create_histogram("file_upload_latency_ms", base.with_stage_type("durable"));
  transient_count.increment(2);
  durable_count.increment(5);
  transient_ms.record(10.0);
  transient_ms.record(20.0);
  durable_ms.record(30.0);

  start();
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, 10s));
  auto events = posted_events(0);
  const auto* message = find_message(events, "xqv2_client_metrics", "");
  ASSERT_NE(message, nullptr);
  const auto& metrics = message->at("metrics").as_object();
  EXPECT_EQ(metrics.at("file_upload_count").to_number<uint64_t>(), 7u);
  const auto& latency = metrics.at("file_upload_latency_ms").as_object();
  EXPECT_EQ(latency.at("count").to_number<uint64_t>(), 3u);
  EXPECT_NEAR(latency.at("min").as_double(), 10.0, 0.1);
  EXPECT_NEAR(latency.at("max").as_double(), 30.0, 0.3);
  EXPECT_NEAR(latency.at("mean").as_double(), 20.0, 0.2);

  // Read with reset: no new samples, no histogram in the next report; the
  // counters show their totals again.
  advance_to_post(util::Duration::from_secs(5), 2);
  events = posted_events(1);
  message = find_message(events, "xqv2_client_metrics", "");
  ASSERT_NE(message, nullptr);
  EXPECT_FALSE(message->at("metrics").as_object().contains("file_upload_latency_ms"));
  EXPECT_EQ(message->at("metrics").at("file_upload_count").to_number<uint64_t>(), 7u);
}

TEST_F(TelemetryServiceTest, AnotherClientWithTheSameNameIsNotReported) {
  const auto other =
      util::ClientIdentifier::create("other_db", "sch", "pipe", client_.client_name());
  auto theirs = metric_factory::create_counter("theirs_count", flagged(other));
  theirs.increment(9);
  auto ours = metric_factory::create_counter("ours_count", flagged(client_));
  ours.increment(1);

  start();
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, 10s));
  const auto events = posted_events(0);
  for (const auto& m : events) {
    if (m.contains("metrics")) {
      EXPECT_FALSE(m.at("metrics").as_object().contains("theirs_count"));
      EXPECT_EQ(m.at("db_name").as_string(), "db");
    }
  }
  const auto* message = find_message(events, "xqv2_client_metrics", "");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->at("metrics").at("ours_count").to_number<uint64_t>(), 1u);
}

TEST_F(TelemetryServiceTest, FlushCompletesWithAFinalReport) {
  start();
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, 10s));
  platform::logging::CaptureForTest logs;
  telemetry_->report_error_event(util::IngestError::fatal("closing"), std::nullopt);
  ASSERT_TRUE(runtime_.block_on(telemetry_->flush_and_shutdown()).ok());
  EXPECT_EQ(service_.request_count(Endpoint::Telemetry), 2u);
  EXPECT_NE(find_message(posted_events(1), "xqv2_error_event"), nullptr);
  const std::string client = client_.to_string();
  EXPECT_TRUE(
      logs.contains("Flush and Shutdown: Initiating graceful shutdown for client: " + client));
  EXPECT_TRUE(
      logs.contains("Received shutdown signal, performing final flush for client: " + client));
  EXPECT_TRUE(
      logs.contains("Flush and Shutdown: Graceful shutdown completed for client: " + client));

  // The task ends by itself right after signalling completion; then later
  // flushes and events do nothing.
  ASSERT_TRUE(test::eventually([&] { return telemetry_->is_finished_ForTest(); }, 2s));
  EXPECT_TRUE(logs.contains("Telemetry Service periodic task shutting down for client: " + client));
  ASSERT_TRUE(runtime_.block_on(telemetry_->flush_and_shutdown()).ok());
  EXPECT_TRUE(
      logs.contains("Flush and Shutdown: Task for client " + client + " was already finished."));
  // The ended task's queue closes as its frame goes, just after the end.
  const std::string closed =
      "Error event telemetry queue is closed. Cannot report error event: type='Fatal'";
  for (int i = 0; i < 2000 && !logs.contains(closed); ++i) {
    telemetry_->report_error_event(util::IngestError::fatal("late"), std::nullopt);
    if (!logs.contains(closed)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(logs.contains(closed));
  EXPECT_EQ(service_.request_count(Endpoint::Telemetry), 2u);
}

TEST_F(TelemetryServiceTest, SlowServiceMakesFlushTimeOutAndAbortTheTask) {
  config_.telemetry_flush_timeout_seconds = util::Duration::from_secs(60);
  config_.mgmt_http_timeout_seconds = util::Duration::from_secs(600);
  make_mgmt();  // again, with the longer call timeout
  start();
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, 10s));
  service_.script(Endpoint::Telemetry, local_service::Answer::hang());
  platform::logging::CaptureForTest logs;

  auto first = runtime_.spawn(telemetry_->flush_and_shutdown());
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 2, 10s));  // the final report hangs
  // A second flush waits for the first.
  auto second = runtime_.spawn(telemetry_->flush_and_shutdown());
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_FALSE(second.is_finished());

  clock_.advance(59s);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_FALSE(first.is_finished());
  clock_.advance(1s);
  ASSERT_TRUE(first.join_blocking().ok());
  ASSERT_TRUE(second.join_blocking().ok());
  const std::string client = client_.to_string();
  EXPECT_TRUE(logs.contains(
      "Flush and Shutdown: Timeout waiting for flush completion for client: " + client +
      ", aborting task"));
  EXPECT_TRUE(
      logs.contains("Flush and Shutdown: Shutdown signal already sent for client: " + client));
  EXPECT_TRUE(test::eventually([&] { return telemetry_->is_finished_ForTest(); }, 1s));
  EXPECT_FALSE(logs.contains("Graceful shutdown completed"));
}

}  // namespace
}  // namespace orrery::prod::metrics
