// Many service calls at once sharing one HTTP client, token source, retry
// policy, metrics and error queue, as the calls of one client do.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "local_service/local_service.h"
#include "platform/http/http_client.h"
#include "platform/metrics/key.h"
#include "platform/runtime/runtime.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/executor.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "support/in_memory_recorder.h"
#include "support/test_token_sources.h"

namespace orrery::prod::cv_client {
namespace {

using local_service::Answer;
using local_service::Route;
using platform::metrics::Key;
using util::Duration;

// Twelve calls are spawned together and checked only after all have joined, so the shared parts
// must keep each call's own state apart while their counters add up across calls.
TEST(ExecutorConcurrencyTest, ConcurrentCallsShareTheClientsParts) {
  local_service::LocalService service;
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  auto runtime = platform::Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  std::shared_ptr<platform::http::HttpClient> http =
      platform::http::HttpClient::create(runtime.value()->handle()).value();
  auto source = std::make_shared<test_support::TestTokenSource>(
      test_support::TestTokenSource::Options{.auth_type = util::AuthType::OAuth});
  // The zero durations keep every retry in this test from waiting.
  const ExponentialBackoff zero(Duration::zero(), 2, Duration::zero(), Duration::from_secs(60),
                                0.5f);
  // The same zero backoff fills both backoff arguments of the policy.
  auto policy = std::make_shared<const Misclassified404RetryPolicy>(zero, zero);
  util::Config config;
  test_support::InMemoryRecorder recorder;
  const platform::metrics::Metadata meta{"test", platform::metrics::Level::Info};
  const metrics::ApiMetrics api_metrics{
      .cv_api_total_count = recorder.register_counter(Key("total"), meta),
      .cv_api_retryable_error_count = recorder.register_counter(Key("retryable"), meta),
      .cv_api_non_retryable_error_count = recorder.register_counter(Key("non_retryable"), meta),
      .cv_api_auth_error_count = recorder.register_counter(Key("auth"), meta),
      .cv_api_success_latency_ms = recorder.register_histogram(Key("latency"), meta),
  };
  auto [error_tx, error_rx] = util::ClientErrorSender::create_queue();

  constexpr int kCalls = 12;
  const Route route{"POST", "/v1/concurrent"};
  // The route's answers are used in order by whichever call asks next. The first six requests get
  // 401, the next six get 503 with a session header, and later ones get 200, so which call meets
  // which failure depends on timing.
  service.script(route, Answer::respond(401), 6);
  service.script(route, Answer::respond(503, "", {{"x-corvane-session", "s"}}), 6);
  service.script(route, Answer::respond(200, R"({"code":"ok"})"), 100);

  std::vector<platform::JoinHandle<util::Result<ExecuteResult<CvApiErrorResponse>>>> handles;
  for (int i = 0; i < kCalls; ++i) {
    // Each call gets its own sender, but all twelve hold the same HTTP client, token source,
    // config and error sender.
    CallSender sender{
        .http_client = http,
        .auth_manager = source,
        .config = &config,
        .client_error_tx = error_tx,
        .user_agent = "agent",
        .timeout = Duration::from_secs(30),
        .clock = runtime.value()->handle().clock(),
    };
    ServiceCall call = ServiceCall::make(
        std::move(sender), "get_channel_status_batch", platform::http::HttpMethod::Post,
        service.base_url() + "/v1/concurrent", policy, api_metrics);
    // Each body names its own channel, c0 to c11.
    call.body_setter = HttpUtils::json_text_body("{\"channels\":[\"c" + std::to_string(i) + "\"]}");
    // Spawning instead of blocking lets the twelve calls overlap.
    handles.push_back(runtime.value()->handle().spawn(
        HttpUtils::execute_with_retries<CvApiErrorResponse>(std::move(call))));
  }
  std::set<std::string> request_ids;
  int retries = 0;
  for (auto& handle : handles) {
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined.ok());
    // is_completed rules out an aborted task before its value is read.
    ASSERT_TRUE(joined.value().is_completed());
    auto& result = joined.value().value();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result.value().result.code, "ok");
    request_ids.insert(result.value().request_id);
    retries += result.value().retry_count;
  }
  // Twelve distinct request ids show that no two calls share an id, though they share every other
  // part.
  EXPECT_EQ(request_ids.size(), static_cast<std::size_t>(kCalls));
  // Each of the 12 failing answers costs the call that received it one retry: six after a 401 and
  // a refresh, six after a 503 and a backoff.
  EXPECT_EQ(retries, 12);
  // 12 first attempts plus 12 retries make 24 requests, each one counted in the total.
  EXPECT_EQ(service.request_count(), static_cast<std::size_t>(kCalls + 12));
  EXPECT_EQ(recorder.counter_value(Key("total")), kCalls + 12u);
  EXPECT_EQ(recorder.counter_value(Key("auth")), 6u);
  EXPECT_EQ(recorder.counter_value(Key("retryable")), 6u);
  // One refresh per 401, six in all.
  EXPECT_EQ(source->refresh_payloads().size(), 6u);
  // Neither 401 nor 503 puts anything on the shared error queue.
  EXPECT_EQ(error_rx.len(), 0u);
}

}  // namespace
}  // namespace orrery::prod::cv_client
