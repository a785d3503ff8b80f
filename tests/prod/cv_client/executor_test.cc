// The service-call executor against the local service on loopback: attempts,
// token refreshes, backoff, the error queue, logs and metrics.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_service/local_service.h"
#include "platform/http/http_client.h"
#include "platform/json/json_reader.h"
#include "platform/logging/log.h"
#include "platform/metrics/key.h"
#include "platform/runtime/runtime.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/executor.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "prod/cv_client/no_retry.h"
#include "service_fixture.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/in_memory_recorder.h"
#include "support/test_token_sources.h"
#include "util/helper.h"

namespace orrery::prod::cv_client {
namespace {

using namespace std::chrono_literals;
using local_service::Answer;
using local_service::RecordedRequest;
using local_service::Route;
using platform::http::HttpMethod;
using platform::logging::CaptureForTest;
using test_support::TestTokenSource;
using util::Duration;
using util::IngestError;

// A request record of the kind the service calls send.
struct OpenRequest {
  // When empty, the member is left out of the JSON altogether.
  std::optional<std::string> offset_token;
  bool fail_on_uncommitted_rows = false;

  // Validates before writing anything, so a token that is not UTF-8 returns an error object with
  // the writer untouched. A null return means success. Members are written in field order, which
  // the expected bodies depend on.
  util::SharedError write_json(platform::json::JsonWriter& writer) const {
    if (offset_token && !platform::json::valid_utf8(*offset_token)) {
      return util::make_error_object("offset_token is not valid UTF-8");
    }
    writer.begin_object();
    if (offset_token) writer.key("offset_token").string(*offset_token);
    writer.key("fail_on_uncommitted_rows").boolean(fail_on_uncommitted_rows);
    writer.end_object();
    return nullptr;
  }
};

// With zero delays and no jitter, every wait is logged as "Retrying after 0ns." and the tests
// never sleep.
ExponentialBackoff zero_backoff() {
  return ExponentialBackoff(Duration::zero(), 2, Duration::zero(), Duration::from_secs(36000),
                            0.0f);
}

// Calls on the shared fixture's runtime, transport, error queue and
// configuration, to a path of their own with a token source of their own.
class ExecutorTest : public testing::ServiceFixture {
 protected:
  // Every answer scripted through this fixture is routed on this path for any method.
  static constexpr const char* kPath = "/v1/exec/call";

  std::string url() const { return service_.base_url() + kPath; }

  // Queues the answer for the next `times` requests to kPath. Answers scripted one after another
  // are served in that order.
  void script(Answer answer, uint32_t times = 1) {
    service_.script(Route{"*", kPath}, std::move(answer), times);
  }

  // Registers the counters and the latency histogram in recorder_ under the names that count() and
  // latencies() read back.
  metrics::ApiMetrics api_metrics() {
    const platform::metrics::Metadata meta{"test", platform::metrics::Level::Info};
    using platform::metrics::Key;
    return metrics::ApiMetrics{
        .cv_api_total_count = recorder_.register_counter(Key("cv_api_total_count"), meta),
        .cv_api_retryable_error_count =
            recorder_.register_counter(Key("cv_api_retryable_error_count"), meta),
        .cv_api_non_retryable_error_count =
            recorder_.register_counter(Key("cv_api_non_retryable_error_count"), meta),
        .cv_api_auth_error_count = recorder_.register_counter(Key("cv_api_auth_error_count"), meta),
        .cv_api_success_latency_ms =
            recorder_.register_histogram(Key("cv_api_success_latency_ms"), meta),
    };
  }

  // A counter that was never registered reads as 0 rather than failing.
  uint64_t count(const char* name) const {
    return recorder_.counter_value(platform::metrics::Key(name)).value_or(0);
  }
  std::vector<double> latencies() const {
    return recorder_.histogram_samples(platform::metrics::Key("cv_api_success_latency_ms"))
        .value_or(std::vector<double>{});
  }

  // Reads source_ at the moment of the call, so a test that replaces source_ changes only the
  // calls it builds afterwards. The transport, config and error sender come from the shared
  // fixture.
  ServiceCall call(std::shared_ptr<const RetryPolicy> policy, HttpMethod method = HttpMethod::Post,
                   std::string api_name = "get_pipe_info") {
    CallSender sender{
        .http_client = http_,
        .auth_manager = source_,
        .config = &config_,
        .client_error_tx = *error_tx_,
        .user_agent = "test-agent/1.0",
        .timeout = Duration::from_secs(10),
        .clock = runtime_->handle().clock(),
    };
    return ServiceCall::make(std::move(sender), std::move(api_name), method, url(),
                             std::move(policy), api_metrics());
  }

  // Blocks until the call ends and returns its final result, including every retry in between.
  template <class T>
  util::Result<ExecuteResult<T>> run(ServiceCall c) {
    return runtime_->handle().block_on(HttpUtils::execute_with_retries<T>(std::move(c)));
  }
  // The record is serialized by execute_json, so a record that cannot be written fails the call
  // before any request.
  template <class T>
  util::Result<ExecuteResult<T>> run_json(ServiceCall c, OpenRequest record) {
    return runtime_->handle().block_on(HttpUtils::execute_json<T>(std::move(c), std::move(record)));
  }

  std::vector<RecordedRequest> requests() const { return service_.requests(); }

  // Hands out "tok" first. The assertions below expect each refresh to yield "tok-1", "tok-2" and
  // so on.
  std::shared_ptr<TestTokenSource> source_ = std::make_shared<TestTokenSource>(
      TestTokenSource::Options{.auth_type = util::AuthType::OAuth, .token = "tok"});
  test_support::InMemoryRecorder recorder_;
};

// The refresh limit comes from the default config, and the assertions pin it at 20. The backoff
// policy does not cap refreshes.
TEST_F(ExecutorTest, AlwaysUnauthorizedRefreshesUpToTheLimitThenReturnsTheAuthError) {
  script(Answer::error(401, "TOKEN_EXPIRED", "expired"), 100);
  CaptureForTest capture(platform::logging::Level::Warn);
  auto result = run<CvApiErrorResponse>(call(std::make_shared<ExponentialBackoff>(zero_backoff())));

  ASSERT_FALSE(result.ok());
  const auto* auth = result.error().get_if<IngestError::CvApiAuthError>();
  ASSERT_NE(auth, nullptr) << result.error().debug();
  EXPECT_EQ(auth->http_status_code, 401);
  EXPECT_EQ(auth->error_code, "TOKEN_EXPIRED");
  // retry_count counts the 20 refreshed attempts after the first. With the first attempt that
  // makes the 21 requests checked below.
  EXPECT_EQ(auth->retry_count, 20);
  const std::string json = result.error().serialize();
  EXPECT_TRUE(json.ends_with(R"("http_status_code":401,"http_status_name":"Unauthorized"})"))
      << json;

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 21u);
  const auto payloads = source_->refresh_payloads();
  ASSERT_EQ(payloads.size(), 20u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // All attempts of one call carry the same requestId, while retryCount counts up from 0.
    EXPECT_EQ(sent[i].query_value("retryCount"), std::to_string(i));
    EXPECT_EQ(sent[i].query_value("requestId"), auth->request_id);
    // Attempt 0 sends the initial token and attempt i sends "tok-i", the token of the i-th
    // refresh.
    const std::string token = i == 0 ? "tok" : "tok-" + std::to_string(i);
    EXPECT_EQ(sent[i].header("authorization"), "Bearer " + token);
    if (i < payloads.size()) {
      // Each refresh names the token that the refused attempt sent.
      EXPECT_EQ(payloads[i].token, token);
      EXPECT_EQ(payloads[i].source, "get_pipe_info");
      EXPECT_EQ(payloads[i].reason, "401 error with client request");
    }
  }
  // Every attempt, the last one too, is an auth error and counts in the total. Auth failures never
  // touch the retryable or non-retryable counters.
  EXPECT_EQ(count("cv_api_auth_error_count"), 21u);
  EXPECT_EQ(count("cv_api_total_count"), 21u);
  EXPECT_EQ(count("cv_api_non_retryable_error_count"), 0u);
  EXPECT_EQ(count("cv_api_retryable_error_count"), 0u);
  // The 21st refusal is not followed by a refresh, so there are only 20 warnings.
  EXPECT_EQ(capture.count("Refreshing the auth token and retrying."), 20u);
  EXPECT_EQ(capture.count("WARN | core::prod::cv_client::client_utils ("), 20u);
  // The last refresh happens after attempt 19. backoff_retry_count stays 0 because refreshes do
  // not consume backoff retries.
  EXPECT_TRUE(capture.contains(
      "Failed to execute the request with 401 error at retry_count=19 backoff_retry_count=0 "
      "for api=get_pipe_info url=" +
      url() + "?requestId=" + auth->request_id +
      "&retryCount=19 error_code=TOKEN_EXPIRED. Refreshing the auth token and retrying."));
}

TEST_F(ExecutorTest, RefreshLimitZeroEndsAtTheFirstAuthErrorAnd403TakesTheSameRoad) {
  // With a limit of 0 the first 401 ends the call.
  config_.auth_refresh_max_retry_count = 0;
  script(Answer::respond(401));
  CaptureForTest capture;
  auto result = run<CvApiErrorResponse>(call(std::make_shared<NoRetryPolicy>()));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<IngestError::CvApiAuthError>());
  EXPECT_EQ(service_.request_count(), 1u);
  EXPECT_TRUE(source_->refresh_payloads().empty());
  EXPECT_EQ(count("cv_api_auth_error_count"), 1u);
  EXPECT_EQ(capture.count("core::prod::cv_client::client_utils"), 1u);  // the body's info line only

  // One refresh is allowed now, and a 403 uses it just as a 401 would, even under NoRetryPolicy.
  config_.auth_refresh_max_retry_count = 1;
  script(Answer::respond(403, "", {{"x-corvane-session", "s-auth"}}));
  script(Answer::respond(200, R"({"code":"ok"})"));
  auto retried = run<CvApiErrorResponse>(call(std::make_shared<NoRetryPolicy>()));
  ASSERT_TRUE(retried.ok()) << retried.error().display();
  EXPECT_EQ(retried.value().retry_count, 1);
  // status_codes holds only the failed attempts, not the final 200.
  EXPECT_EQ(retried.value().status_codes, std::vector<uint16_t>{403});
  ASSERT_EQ(source_->refresh_payloads().size(), 1u);
  EXPECT_EQ(source_->refresh_payloads()[0].reason, "403 error with client request");
  // The session of the refused answer goes with the next attempt.
  EXPECT_EQ(requests().back().header("x-corvane-session"), "s-auth");
}

// The session header starts as s-1 and is then replaced by each answer's session, or dropped when
// the answer has none.
TEST_F(ExecutorTest, ThrottledThenUnavailableThenSuccessKeepsTheHistoryAndResendsTheSameBody) {
  script(Answer::error(429, "THROTTLED", "slow down"));
  script(Answer::respond(503, R"({"error_code":"E503","message":"busy"})",
                         {{"x-corvane-session", "s-2"}, {"Content-Type", "application/json"}}));
  script(Answer::respond(
      200, R"({"code":"done"})",
      {{"Content-Type", "application/json; charset=utf-8"}, {"x-corvane-session", "s-3"}}));
  ServiceCall c =
      call(std::make_shared<ExponentialBackoff>(zero_backoff()), HttpMethod::Put, "open_channel");
  c.session_header = "s-1";
  CaptureForTest capture(platform::logging::Level::Warn);
  auto result = run_json<CvApiErrorResponse>(std::move(c), OpenRequest{"off-1", true});

  ASSERT_TRUE(result.ok()) << result.error().display();
  const ExecuteResult<CvApiErrorResponse>& r = result.value();
  EXPECT_EQ(r.result.code, "done");
  // The history has one entry per failed attempt. error_codes is taken from each answer's error
  // body.
  EXPECT_EQ(r.status_codes, (std::vector<uint16_t>{429, 503}));
  EXPECT_EQ(r.error_codes, (std::vector<std::string>{"THROTTLED", "E503"}));
  EXPECT_EQ(r.retry_count, 2);
  // One id for the whole call, 36 characters long.
  EXPECT_EQ(r.request_id.size(), 36u);
  // Response header names are kept in lower case, and only the final answer's headers are
  // returned.
  EXPECT_EQ(r.response_headers,
            (util::HeaderMap{{"content-type", "application/json; charset=utf-8"},
                             {"x-corvane-session", "s-3"}}));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, "PUT");
    EXPECT_EQ(sent[i].query_value("requestId"), r.request_id);
    EXPECT_EQ(sent[i].query_value("retryCount"), std::to_string(i));
    // The record is written once and the same bytes are resent on every attempt, each with a
    // matching Content-Length.
    EXPECT_EQ(sent[i].body, R"({"offset_token":"off-1","fail_on_uncommitted_rows":true})");
    EXPECT_EQ(sent[i].content_length, std::to_string(sent[i].body.size()));
    // Exactly one content-type value, so the body setter's header is not duplicated.
    EXPECT_EQ(sent[i].header_values("content-type"), std::vector<std::string>{"application/json"});
    // The token-type header follows the token source's OAuth auth type.
    EXPECT_EQ(sent[i].header("x-corvane-authorization-token-type"), "OAUTH");
    EXPECT_EQ(sent[i].header("user-agent"), "test-agent/1.0");
  }
  // The 429 answer had no session, so none is sent after it; the 503 one had.
  EXPECT_EQ(sent[0].header("x-corvane-session"), "s-1");
  EXPECT_EQ(sent[1].header("x-corvane-session"), std::nullopt);
  EXPECT_EQ(sent[2].header("x-corvane-session"), "s-2");

  EXPECT_EQ(count("cv_api_total_count"), 3u);
  EXPECT_EQ(count("cv_api_retryable_error_count"), 2u);
  EXPECT_EQ(count("cv_api_non_retryable_error_count"), 0u);
  ASSERT_EQ(latencies().size(), 1u);
  // One latency sample, only for the successful attempt, in whole milliseconds.
  EXPECT_EQ(latencies()[0], std::floor(latencies()[0]));
  // One zero wait after the 429 and one after the 503.
  EXPECT_EQ(capture.count("Retrying after 0ns."), 2u);
  // The warning for the second failure shows the URL without its query. The embedded error text
  // shows the query, with retryCount=1.
  EXPECT_TRUE(capture.contains(
      "Failed to execute the request at retry_count=1 backoff_retry_count=1 for api=open_channel "
      "url=" +
      url() +
      " with error=HTTP request failed with a retryable error for API "
      "open_channel. HTTP 503, error_code=E503, message=busy, url=" +
      url() + "?requestId=" + r.request_id + "&retryCount=1. Request took "));
}

// A dropped connection gives no answer, so it neither clears the session nor adds to status_codes.
TEST_F(ExecutorTest, TransportFailureKeepsTheSessionAndAddsNoStatus) {
  script(Answer::drop());
  script(Answer::respond(503, "", {{"x-corvane-session", "s-503"}}));
  script(Answer::respond(200, R"({})"));
  ServiceCall c = call(std::make_shared<ExponentialBackoff>(zero_backoff()));
  c.session_header = "s-0";
  auto result = run<CvApiErrorResponse>(std::move(c));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result.value().status_codes, std::vector<uint16_t>{503});
  // The one entry belongs to the 503, whose empty body gives an empty error code.
  EXPECT_EQ(result.value().error_codes, std::vector<std::string>{""});
  EXPECT_EQ(result.value().retry_count, 2);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("x-corvane-session"), "s-0");
  EXPECT_EQ(sent[1].header("x-corvane-session"), "s-0");
  EXPECT_EQ(sent[2].header("x-corvane-session"), "s-503");
}

// A server error that the policy will not retry is wrapped in HttpRetriesExhaustedError, keeping
// the service error as original_error.
TEST_F(ExecutorTest, NoRetryPolicyEndsAServerErrorWithRetriesExhausted) {
  script(Answer::error(503, "BUSY", "later"));
  CaptureForTest capture;
  auto result = run<CvApiErrorResponse>(
      call(std::make_shared<NoRetryPolicy>(), HttpMethod::Post, "send_telemetry"));
  ASSERT_FALSE(result.ok());
  const auto* exhausted = result.error().get_if<IngestError::HttpRetriesExhaustedError>();
  ASSERT_NE(exhausted, nullptr) << result.error().debug();
  EXPECT_EQ(exhausted->api_name, "send_telemetry");
  EXPECT_EQ(exhausted->url, url());
  EXPECT_EQ(exhausted->retry_count, 0);
  ASSERT_NE(exhausted->original_error, nullptr);
  // The inner error's URL carries the query and the outer one does not.
  const std::string inner_url = url() + "?requestId=" + exhausted->request_id + "&retryCount=0";
  EXPECT_EQ(
      result.error().display(),
      "HTTP request failed after exhausting all retries: api_name: send_telemetry, url: " + url() +
          ", original_error: HTTP request failed with a retryable error for API "
          "send_telemetry. HTTP 503, error_code=BUSY, message=later, url=" +
          inner_url + ", requestId=\"" + exhausted->request_id + "\", retryCount=0");
  EXPECT_EQ(service_.request_count(), 1u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The only log line is an INFO line from the exhausted-retries path. No retry warning is
  // written.
  EXPECT_NE(lines[0].find(" | INFO | core::prod::cv_client::client_utils ("), std::string::npos);
  EXPECT_NE(lines[0].find("Failed to execute the request after exhausting retries retry_count=0 "
                          "backoff_retry_count=0 for api=send_telemetry url=" +
                          url() + " with error=HTTP request failed with a retryable error"),
            std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("s.")) << lines[0];
  // The single 503 still counts as retryable, even though no retry followed.
  EXPECT_EQ(count("cv_api_retryable_error_count"), 1u);
  EXPECT_EQ(count("cv_api_non_retryable_error_count"), 0u);
}

TEST_F(ExecutorTest, PipeFailedOverGoesOnTheErrorQueueOnceAndIsNeverRetried) {
  const auto policy = std::make_shared<Misclassified404RetryPolicy>(zero_backoff(), zero_backoff());
  // Three answers for the three calls below. Each call uses exactly one, because a 410 is never
  // retried, not even under the 404 policy.
  script(Answer::error(410, "PIPE_MOVED", "gone"), 3);
  CaptureForTest capture(platform::logging::Level::Warn);
  auto result = run<CvApiErrorResponse>(call(policy));
  ASSERT_FALSE(result.ok());
  const auto* failed_over = result.error().get_if<IngestError::CvApiPipeFailedOverError>();
  ASSERT_NE(failed_over, nullptr) << result.error().debug();
  EXPECT_EQ(failed_over->http_status_code, 410);
  EXPECT_TRUE(
      result.error().serialize().ends_with(R"("http_status_code":410,"http_status_name":"Gone"})"));
  EXPECT_EQ(service_.request_count(), 1u);
  // The error is queued once and then drained by try_recv, leaving the queue empty for the
  // fillers.
  EXPECT_EQ(error_rx_->len(), 1u);
  auto queued = error_rx_->try_recv();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->display(), result.error().display());
  EXPECT_EQ(count("cv_api_non_retryable_error_count"), 1u);
  // Queueing the error writes no warning.
  EXPECT_TRUE(capture.lines().empty());

  // A full queue costs one warning; the call still ends with its error.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(error_tx_->send(IngestError::NonFatal{"filler"}));
  auto with_full_queue = run<CvApiErrorResponse>(call(policy));
  ASSERT_FALSE(with_full_queue.ok());
  EXPECT_TRUE(with_full_queue.error().is<IngestError::CvApiPipeFailedOverError>());
  // The four fillers fill the queue. The call's own error does not fit, so the length stays 4.
  EXPECT_EQ(error_rx_->len(), 4u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("WARN | core::prod::cv_client::client_utils ("),
            std::string::npos);
  EXPECT_NE(capture.lines()[0].find("Failed to send client invalidation error: no available "
                                    "capacity. Original error: HTTP request failed with a pipe "
                                    "fail over error for API get_pipe_info."),
            std::string::npos);

  // A closed queue likewise.
  error_rx_.reset();
  capture.clear();
  auto with_closed_queue = run<CvApiErrorResponse>(call(policy));
  EXPECT_TRUE(with_closed_queue.error().is<IngestError::CvApiPipeFailedOverError>());
  EXPECT_EQ(capture.count("Failed to send client invalidation error: channel closed. "), 1u);
}

// One attempt per call (no retry, no refresh, the 404 rule off) shows how each
// answer outside 200-299 becomes its error, and what the handler logs.
TEST_F(ExecutorTest, FailedAnswersMapByStatusClassAndServiceErrorBody) {
  config_.auth_refresh_max_retry_count = 0;
  // The 404 rule is off, so the 404 case below maps like any other client error.
  config_.treat_misclassified_404_as_500 = false;
  // Kind names the error variant expected, whose status() is 401, 500 or 400 as checked in the
  // switch below.
  enum Kind { Auth, Server, User };
  struct Case {
    uint16_t status;
    std::string body;
    std::vector<local_service::Header> headers;
    Kind kind;
    std::string code;
    std::string message;
    // Fragment of the info line when the body is no service error body;
    // empty when no such line is expected.
    std::string logged;
    std::string api = "get_pipe_info";
    bool cut_body = false;  // the answer's body breaks off half-way
  };
  const std::string html = "<html><body>Not Found</body></html>";
  const std::string json = "application/json";
  // The cases below encode these rules. 401 and 403 are auth errors. 408, 429, 499 and all of 5xx
  // are server errors, while other 4xx and 3xx are user errors. error_code wins over code, but
  // null falls back to code and an empty string stays empty. A non-string error_code or a repeated
  // key means the body is no service error body, so it is logged. Invalid UTF-8 becomes the
  // replacement character. The body is left out of the log for send_telemetry, matched
  // case-sensitively.
  const Case cases[] = {
      {401,
       "",
       {},
       Auth,
       "",
       "",
       "status_code=401 Content-Type=<missing> Content-Length=0 response_body="},
      {403, R"({"code":"FORBIDDEN"})", {}, Auth, "FORBIDDEN", "", ""},
      {408, "", {}, Server, "", "", "status_code=408"},
      {429, R"({"error_code":"SLOW"})", {}, Server, "SLOW", "", ""},
      {430, "", {}, User, "", "", "status_code=430"},
      {498, "", {}, User, "", "", "status_code=498"},
      {499, "", {}, Server, "", "", "status_code=499"},
      {500, "", {}, Server, "", "", "status_code=500"},
      {503, R"({"error_code":"E","code":"C","message":"m"})", {}, Server, "E", "m", ""},
      {599, "", {}, Server, "", "", "status_code=599"},
      {302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}, User, "", "", "status_code=302"},
      {304, "", {}, User, "", "", "status_code=304"},
      {400, R"({"code":"ONLY_CODE"})", {}, User, "ONLY_CODE", "", ""},
      {402, R"({"error_code":null,"code":"C2"})", {}, User, "C2", "", ""},
      {409, R"({"error_code":"","code":"C3"})", {}, User, "", "", ""},
      {428,
       R"({"message":"just a message","detail":{"x":[1]}})",
       {},
       User,
       "",
       "just a message",
       ""},
      {400, R"({"error_code":5})", {}, User, "", "", R"(response_body={"error_code":5})"},
      {400, R"({"code":"a","code":"b"})", {}, User, "", "", "status_code=400"},
      {404,
       html,
       {{"Content-Type", "text/html"}},
       User,
       "",
       "",
       "status_code=404 Content-Type=text/html Content-Length=35 response_body=" + html},
      {400,
       "plain words",
       {{"Content-Type", "text/plain; charset=utf-8"}},
       User,
       "",
       "",
       "Content-Type=text/plain; charset=utf-8 Content-Length=11 response_body=plain words"},
      {400, "{\"message\":\"bad \xFF byte\"}", {}, User, "", "bad \xEF\xBF\xBD byte", ""},
      {400,
       "raw \xFF",
       {{"Content-Type", "text/\x80"}},
       User,
       "",
       "",
       "Content-Type=<can't read> Content-Length=5 response_body=raw \xEF\xBF\xBD"},
      {400,
       "secret body",
       {},
       User,
       "",
       "",
       "status_code=400 Content-Type=<missing> Content-Length=11",
       "send_telemetry"},
      {400, "secret body", {}, User, "", "", "response_body=secret body", "Send_Telemetry"},
      {500,
       R"({"code":"CUT_SHORT","message":"never read"})",
       {},
       Server,
       "",
       "",
       "response_body=<failed to read body>",
       "get_pipe_info",
       true},
  };

  // Serves only the case whose answer must break off mid-body, which the local service cannot
  // script.
  test::HttpTestServer cutting_server;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.api << " " << c.body);
    ServiceCall sc = call(std::make_shared<NoRetryPolicy>(), HttpMethod::Post, c.api);
    if (c.cut_body) {
      test::Reply reply = test::Reply::drop_mid_body(c.body);
      reply.status = c.status;
      cutting_server.push_reply(reply);
      sc.url = cutting_server.url(kPath);
    } else {
      script(Answer::respond(c.status, c.body, c.headers));
    }
    CaptureForTest capture;
    auto result = run<CvApiErrorResponse>(std::move(sc));
    ASSERT_FALSE(result.ok());

    // A server error reaches the caller inside the exhausted-retries error.
    const IngestError* error = &result.error();
    // Unwraps server errors so every kind is checked on the same fields.
    if (const auto* exhausted = error->get_if<IngestError::HttpRetriesExhaustedError>()) {
      error = exhausted->original_error.get();
    }
    const IngestError::CvApiFields* fields = nullptr;
    switch (c.kind) {
      case Auth:
        fields = error->get_if<IngestError::CvApiAuthError>();
        EXPECT_EQ(error->status(), 401);
        break;
      case Server:
        fields = error->get_if<IngestError::CvApiInternalServerError>();
        EXPECT_EQ(error->status(), 500);
        break;
      case User:
        fields = error->get_if<IngestError::CvApiUserError>();
        EXPECT_EQ(error->status(), 400);
        break;
    }
    ASSERT_NE(fields, nullptr) << error->debug();
    EXPECT_EQ(fields->http_status_code, c.status);
    EXPECT_EQ(fields->error_code, c.code);
    EXPECT_EQ(fields->message, c.message);
    EXPECT_EQ(fields->api_name, c.api);
    EXPECT_NE(error->display().find(" HTTP " + std::to_string(c.status) + ","), std::string::npos);
    EXPECT_TRUE(fields->url.ends_with("?requestId=" + fields->request_id + "&retryCount=0"));
    // A Content-Type is kept only when it is visible ASCII.
    std::optional<std::string> kept_type;
    for (const auto& h : c.headers) {
      // The "text/\x80" case fails this test, so its Content-Type must be missing from the error's
      // headers.
      if (h.name == "Content-Type" && is_visible_ascii(h.value)) kept_type = h.value;
    }
    const auto found = fields->response_headers.find("content-type");
    EXPECT_EQ(found == fields->response_headers.end() ? std::nullopt
                                                      : std::optional<std::string>(found->second),
              kept_type);
    // No error text repeats the body.
    if (!c.body.empty()) {
      // The body may reach the log but never the error's own text.
      EXPECT_EQ(error->serialize().find(c.body), std::string::npos);
    }

    const std::size_t info_lines = capture.count(
        "Failed to get the server error code from the "
        "response body for api=" +
        c.api + " url=");
    if (c.logged.empty()) {
      EXPECT_EQ(info_lines, 0u);
    } else {
      EXPECT_EQ(info_lines, 1u);
      EXPECT_EQ(capture.count(c.logged), 1u) << "expected in the log: " << c.logged;
      // A server error also writes the exhausted-retries INFO line, so it has two.
      EXPECT_EQ(capture.count("INFO | core::prod::cv_client::client_utils ("),
                c.kind == Server ? 2u : 1u);
    }
    if (c.api == "send_telemetry") {
      EXPECT_EQ(capture.count("secret body"), 0u);
    }
    // Only the cut body shows a read failure, and both strings are counted for it. Every other
    // case must have neither.
    EXPECT_EQ(capture.count("WARN | core::prod::cv_client::client_utils (") +
                  capture.count("Failed to read response body: "),
              c.cut_body ? 2u : 0u);
  }
}

// A failure body that is no service error body is logged escaped and cut:
// it cannot start a forged log line, move the cursor or colour the terminal,
// and a large body does not flood the log.
TEST_F(ExecutorTest, AnUnreadableFailureBodyIsLoggedEscapedAndCut) {
  config_.auth_refresh_max_retry_count = 0;
  // A forged log line, terminal escape sequences, a tab, a backslash, DEL, and multi-byte control
  // and direction characters.
  const std::string head =
      "oops\n2030-01-01T00:00:00Z | ERROR | core::forged (1) | cv | forged line\r\n"
      "\x1b[31mred\x1b[0m\ttab\\slash\x7f\xc2\x85nel \xe2\x80\xaeltr \xEF\xBF\xBD ok";
  const std::string escaped_head =
      "oops\\n2030-01-01T00:00:00Z | ERROR | core::forged (1) | cv | forged line\\r\\n"
      "\\u{1b}[31mred\\u{1b}[0m\\ttab\\\\slash\\u{7f}\\u{85}nel \\u{202e}ltr \xEF\xBF\xBD ok";
  // The 5000 'x' bytes push the body past the 512-byte cut, so the tail is never shown.
  const std::string body = head + std::string(5000, 'x') + "TAIL_NEVER_LOGGED";
  script(Answer::respond(400, body, {{"Content-Type", "text/plain"}}));
  CaptureForTest capture;
  auto result = run<CvApiErrorResponse>(call(std::make_shared<NoRetryPolicy>()));
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.error().is<IngestError::CvApiUserError>()) << result.error().debug();

  // One line, with every byte of it printable.
  for (const auto& line : capture.lines()) {
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "control byte " << int(b) << " in: " << line;
    }
    // The multi-byte control sequences must not survive in raw form.
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
  }
  ASSERT_EQ(capture.count("Failed to get the server error code from the response body"), 1u);
  EXPECT_EQ(capture.count("forged line"), 1u);
  EXPECT_EQ(capture.count("TAIL_NEVER_LOGGED"), 0u);

  // The body shows escaped up to 512 bytes, then says how much was cut; the
  // rest of the line is as before.
  const std::size_t shown_x = 512 - escaped_head.size();
  const std::string expected =
      "status_code=400 Content-Type=text/plain Content-Length=" + std::to_string(body.size()) +
      " response_body=" + escaped_head + std::string(shown_x, 'x') + "... [" +
      std::to_string(body.size() - head.size() - shown_x) + " bytes cut]";
  for (const auto& line : capture.lines()) {
    if (line.find("Failed to get the server error code") == std::string::npos) continue;
    EXPECT_TRUE(line.ends_with(expected)) << line;
  }
}

// The service's error message reaches the error's text and every line that
// shows the error (the retry warning, the exhausted-retries line) escaped and
// cut like any other outside text: it cannot forge a log line, drive the
// terminal or flood the log, and nothing past the cut shows. The error's kind
// and code are those of the answer.
TEST_F(ExecutorTest, ServiceErrorMessageIsEscapedAndBoundedInTheErrorAndTheLog) {
  config_.auth_refresh_max_retry_count = 0;
  struct Case {
    std::string label;
    std::string message_json;  // the "message" member as the body carries it
    std::string expected;      // the error's message
  };
  // The 3 MB case needs 3'000'000 m's plus the 16-byte tail, leaving 3'000'016 - 512 bytes cut.
  const std::string big(3'000'000, 'm');
  std::string feeds;
  // Each \n is a JSON escape in the body. Once decoded and re-escaped, 60'000 of them run far past
  // the cut, so only the bound and the suffix are checked.
  for (int i = 0; i < 60'000; ++i) feeds += "x\\n2030-01-01 | ERROR | core::forged (1) | cv | ";
  const Case cases[] = {
      {"control characters",
       R"(line\n2030-01-01T00:00:00Z | ERROR | core::forged (1) | cv | forged\r)"
       R"(\u001b[31mred\u0085\u202e\ttab)",
       "line\\n2030-01-01T00:00:00Z | ERROR | core::forged (1) | cv | forged\\r\\u{1b}[31mred"
       "\\u{85}\\u{202e}\\ttab"},
      {"3 MB", big + "SECRET-TAIL-7f31",
       std::string(512, 'm') + "... [" + std::to_string(big.size() + 16 - 512) + " bytes cut]"},
      {"line feeds", feeds + "SECRET-TAIL-7f31", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with an empty record of requests, so earlier cases do not show.
    service_.clear_requests();
    const std::string body = R"({"code":"E_BUSY","message":")" + c.message_json + R"("})";
    // A retried answer, then one that ends the call.
    script(Answer::respond(503, body, {{"Content-Type", "application/json"}}));
    script(Answer::respond(400, body, {{"Content-Type", "application/json"}}));
    CaptureForTest capture;
    auto result =
        run<CvApiErrorResponse>(call(std::make_shared<ExponentialBackoff>(zero_backoff())));
    ASSERT_FALSE(result.ok());
    const auto* user = result.error().get_if<IngestError::CvApiUserError>();
    ASSERT_NE(user, nullptr) << result.error().debug().substr(0, 2000);
    EXPECT_EQ(user->error_code, "E_BUSY");
    EXPECT_EQ(user->http_status_code, 400);
    if (!c.expected.empty()) {
      EXPECT_EQ(user->message, c.expected);
    } else {
      // 512 shown bytes plus room for the "... [N bytes cut]" suffix.
      EXPECT_LE(user->message.size(), 512u + 32u);
      EXPECT_TRUE(user->message.ends_with(" bytes cut]")) << user->message;
    }

    std::vector<std::string> texts = {result.error().display(), result.error().debug(),
                                      result.error().serialize()};
    const auto lines = capture.lines();
    // The 503 causes exactly one zero-length wait before the 400 ends the call.
    EXPECT_EQ(capture.count("Retrying after 0ns."), 1u);
    texts.insert(texts.end(), lines.begin(), lines.end());
    for (const std::string& text : texts) {
      // The error's three renderings and every log line are bounded, printable and free of the
      // tail.
      EXPECT_LT(text.size(), 4096u) << text.substr(0, 200);
      EXPECT_EQ(text.find("SECRET-TAIL"), std::string::npos);
      for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        ASSERT_TRUE(b >= 0x20 && b != 0x7F) << "control byte " << int(b) << " in: " << text;
      }
      EXPECT_EQ(text.find("\xc2\x85"), std::string::npos) << text;
      EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
    }
  }
}

// An answer the transport refuses (malformed framing, or larger than the
// client reads) would come back the same on every attempt: the call ends with
// a non-retryable error after one attempt, whatever the retry policy.
TEST_F(ExecutorTest, AnAnswerTheTransportRefusesEndsTheCallWithoutRetrying) {
  test::HttpTestServer server;
  struct Case {
    std::string label;
    std::string raw;
    std::string code;
  };
  const Case cases[] = {
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "InvalidResponse"},
      {"absurd length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n{}",
       "ResponseTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The default reply answers every request, so a retry would show up as a second request.
    server.set_default_reply(test::Reply::raw(c.raw));
    const std::size_t before = server.requests().size();
    // A backoff that would retry within its 2-second limit, which shows that the single attempt
    // comes from the error's kind and not from the policy.
    ServiceCall sc = call(std::make_shared<ExponentialBackoff>(
        Duration::zero(), 2, Duration::zero(), Duration::from_secs(2), 0.0f));
    sc.url = server.url(kPath);
    auto result = run<CvApiErrorResponse>(std::move(sc));
    ASSERT_FALSE(result.ok());
    const auto* error = result.error().get_if<IngestError::HttpClientNonRetryableError>();
    ASSERT_NE(error, nullptr) << result.error().debug();
    EXPECT_EQ(error->error_code, c.code);
    ASSERT_NE(error->source_error, nullptr);
    // Only the requests made during this case are counted.
    EXPECT_EQ(server.requests().size() - before, 1u);
  }
}

// Each call ends before a request is sent, so nothing reaches the service and only non-retryable
// errors are counted.
TEST_F(ExecutorTest, CallsThatEndBeforeAnyRequest) {
  // A body on GET or DELETE: refused before the token is fetched.
  for (HttpMethod method : {HttpMethod::Get, HttpMethod::Delete}) {
    ServiceCall c = call(std::make_shared<NoRetryPolicy>(), method);
    c.body_setter = HttpUtils::json_text_body("{}");
    auto result = run<std::string>(std::move(c));
    ASSERT_FALSE(result.ok());
    const auto* e = result.error().get_if<IngestError::HttpClientNonRetryableError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error_code, "PayloadNotAllowed");
    EXPECT_EQ(e->request_id, std::nullopt);
    EXPECT_EQ(e->retry_count, 0);
  }
  // The refusal comes before the token is fetched, so the token source is never asked.
  EXPECT_EQ(source_->cached_token_calls(), 0u);

  // A record that cannot be written: no token, no request.
  auto unwritable = run_json<CvApiErrorResponse>(call(std::make_shared<NoRetryPolicy>()),
                                                 OpenRequest{std::string("bad \xFF"), false});
  ASSERT_FALSE(unwritable.ok());
  const auto* e = unwritable.error().get_if<IngestError::HttpClientNonRetryableError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error_code, "SerializeJsonPayloadFailed");
  EXPECT_EQ(e->request_id, std::nullopt);
  ASSERT_NE(e->source_error, nullptr);
  EXPECT_EQ(source_->cached_token_calls(), 0u);

  // A token source that fails: its error, unchanged.
  const IngestError token_error = IngestError::AuthTokenError{"client", "no key"};
  // Replacing source_ takes effect through call(), which reads it afresh.
  source_ = std::make_shared<TestTokenSource>(
      TestTokenSource::Options{.cached_token_error = token_error});
  auto no_token = run<std::string>(call(std::make_shared<NoRetryPolicy>()));
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().debug(), token_error.debug());

  // A request that cannot be built: the build error, unchanged, no retry.
  source_ = std::make_shared<TestTokenSource>(TestTokenSource::Options{});
  ServiceCall bad_session = call(std::make_shared<ExponentialBackoff>(zero_backoff()));
  // A newline cannot go in a header, so building the request fails. The backoff policy does not
  // retry it.
  bad_session.session_header = "line\nbreak";
  auto unbuilt = run<std::string>(std::move(bad_session));
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().get_if<IngestError::HttpClientNonRetryableError>()->error_code,
            "RequestBuilderBuildFailed");

  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_EQ(count("cv_api_total_count"), 0u);
  // The five failed calls here count five non-retryable errors and no attempts.
  EXPECT_EQ(count("cv_api_non_retryable_error_count"), 5u);
}

// A failed refresh ends the call at once. Four of the five scripted 401s are never used.
TEST_F(ExecutorTest, RefreshFailureEndsTheCallWithItsOwnError) {
  const IngestError refresh_error = IngestError::AuthTokenError{"client", "refresh refused"};
  source_ =
      std::make_shared<TestTokenSource>(TestTokenSource::Options{.refresh_error = refresh_error});
  script(Answer::respond(401), 5);
  auto result = run<std::string>(call(std::make_shared<NoRetryPolicy>()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().debug(), refresh_error.debug());
  EXPECT_EQ(service_.request_count(), 1u);
  // The refresh error is passed through without counting as non-retryable.
  EXPECT_EQ(count("cv_api_non_retryable_error_count"), 0u);
}

TEST_F(ExecutorTest, SuccessfulAnswersDecodeOrEndTheCallWithoutRetry) {
  const auto policy = std::make_shared<ExponentialBackoff>(zero_backoff());
  script(Answer::respond(200, "acct-1.corvane.test"));
  // A string result is the answer body read as the contents of a JSON string.
  auto host = run<std::string>(call(policy, HttpMethod::Get, "get_subdomain_name"));
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(std::move(host).value().take_result(), "acct-1.corvane.test");
  // A GET sends no body.
  EXPECT_TRUE(requests().back().body.empty());

  // An unescaped quote and a broken UTF-8 sequence each fail the conversion, with no retry despite
  // the backoff policy.
  const std::pair<std::string, const char*> failures[] = {
      {"a\"b", "ResponseBodyStringConversionFailed"},
      {"bad \xC3", "ResponseBodyUtf8ConversionFailed"},
  };
  for (const auto& [body, code] : failures) {
    service_.clear_requests();
    script(Answer::respond(200, body));
    auto text = run<std::string>(call(policy, HttpMethod::Get, "refresh_scoped_token"));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().get_if<IngestError::HttpClientNonRetryableError>()->error_code, code);
    EXPECT_EQ(service_.request_count(), 1u);
  }

  // An empty body, non-JSON text and a code of the wrong type all fail decoding. The error still
  // carries the request id and the URL with its query.
  for (const char* body : {"", "not json", R"({"code":1})"}) {
    service_.clear_requests();
    script(Answer::respond(200, body));
    auto record = run<CvApiErrorResponse>(call(policy, HttpMethod::Delete, "drop_channel"));
    ASSERT_FALSE(record.ok());
    const auto* e = record.error().get_if<IngestError::HttpClientNonRetryableError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error_code, "ResponseBodyDeserializationFailed");
    EXPECT_EQ(e->retry_count, 0);
    ASSERT_TRUE(e->request_id.has_value());
    EXPECT_EQ(e->url, url() + "?requestId=" + *e->request_id + "&retryCount=0");
    EXPECT_EQ(service_.request_count(), 1u);
  }
}

TEST_F(ExecutorTest, ZeroTimeoutFailsTheAttemptInsteadOfWaitingForever) {
  script(Answer::hang());
  ServiceCall c = call(std::make_shared<NoRetryPolicy>());
  // A zero timeout fails the attempt against the hanging answer instead of waiting for it.
  c.timeout = Duration::zero();
  auto result = run<std::string>(std::move(c));
  ASSERT_FALSE(result.ok());
  const auto* exhausted = result.error().get_if<IngestError::HttpRetriesExhaustedError>();
  ASSERT_NE(exhausted, nullptr) << result.error().debug();
  // The send failure is retryable, but NoRetryPolicy wraps it as exhausted.
  const auto* send = exhausted->original_error->get_if<IngestError::HttpRetryableClientError>();
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->error_code, "RequestSendFailed");
}

// The backoff waits on the clock given to the call, so advancing the manual clock is what releases
// the retry.
TEST_F(ExecutorTest, BackoffSleepsOnTheCallsClock) {
  platform::ManualClock clock;
  script(Answer::respond(503));
  script(Answer::respond(200, "{}"));
  // First delay 5 seconds, no jitter.
  ServiceCall c = call(std::make_shared<ExponentialBackoff>(
      Duration::from_secs(5), 2, Duration::from_secs(60), Duration::from_secs(3600), 0.0f));
  c.clock = clock;
  CaptureForTest capture(platform::logging::Level::Warn);
  auto handle =
      runtime_->handle().spawn(HttpUtils::execute_with_retries<CvApiErrorResponse>(std::move(c)));

  // Waits until the backoff timer is registered, which happens after the first request.
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  EXPECT_EQ(service_.request_count(), 1u);
  EXPECT_EQ(capture.count("Retrying after 5s."), 1u);
  clock.advance(4s);
  // After 4 of the 5 seconds the timer is still pending. The next second fires it.
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(1s);
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined.value().is_completed());
  auto& result = joined.value().value();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result.value().retry_count, 1);
  EXPECT_EQ(service_.request_count(), 2u);
}

// Aborting a call with a request still open must release its transfer, without logging or queueing
// an error.
TEST_F(ExecutorTest, AbortedCallLeavesNoTransferBehind) {
  script(Answer::hang());
  auto handle = runtime_->handle().spawn(
      HttpUtils::execute_with_retries<std::string>(call(std::make_shared<NoRetryPolicy>())));
  ASSERT_TRUE(service_.wait_for_requests(1, 10s));
  EXPECT_EQ(http_->transfers_in_flight_ForTest(), 1u);
  CaptureForTest capture;
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined.value().is_aborted());
  (void)test::eventually([&] { return http_->transfers_in_flight_ForTest() == 0; }, 1s, 2ms);
  EXPECT_EQ(http_->transfers_in_flight_ForTest(), 0u);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(error_rx_->len(), 0u);
}

TEST_F(ExecutorTest, RowsRetrySendsTheSamePayloadFromItsFirstByte) {
  // The override header is added to the data request next to the rows headers.
  config_.data_header_overrides = {{"x-override", "1"}};
  const auto chunks = std::make_shared<const util::ByteArrays>(
      util::ByteArrays{{'c', 'o', 'm', 'p'}, {'r', 'e', 's', 's', 'e', 'd'}});
  script(Answer::respond(503));
  script(Answer::respond(200, R"({"code":"next-token"})", {{"x-corvane-session", "s-next"}}));
  ServiceCall c =
      call(std::make_shared<Misclassified404RetryPolicy>(zero_backoff(), zero_backoff()),
           HttpMethod::Post, "insert_rows");
  // The assertions below expect these arguments to yield zstd encoding, an uncompressed length of
  // 4096 and the minimum append timestamp header.
  c.request_customizer = HttpUtils::rows_headers(true, 4096, 1700000000000ull, config_);
  // The two chunks join into the 10-byte "compressed", and each attempt resends them from the
  // first byte.
  c.body_setter = HttpUtils::stream_body(chunks, config_.gcs_streaming_chunk_size_bytes);
  auto result = run<CvApiErrorResponse>(std::move(c));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(util::extract_session_header(result.value().response_headers), "s-next");
  // After the call ends, the test holds the only reference to the chunks.
  EXPECT_EQ(chunks.use_count(), 1);  // the call kept no reference

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.body, "compressed");
    EXPECT_EQ(r.content_length, "10");
    EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"application/x-ndjson"});
    EXPECT_EQ(r.header("content-encoding"), "zstd");
    EXPECT_EQ(r.header("x-corvane-uncompressed-content-length"), "4096");
    EXPECT_EQ(r.header("x-corvane-min-append-timestamp-ms"), "1700000000000");
    EXPECT_EQ(r.header("x-override"), "1");
  }
}

// Empty ApiMetrics means nothing is counted. A 401 is still refreshed and retried under
// NoRetryPolicy, but a 503 ends at once with no wait.
TEST_F(ExecutorTest, TelemetryNeverWaitsAndIsCountedNowhere) {
  const auto policy = std::make_shared<NoRetryPolicy>();
  script(Answer::respond(401));
  script(Answer::respond(200, "{}"));
  ServiceCall c = call(policy, HttpMethod::Post, "send_telemetry");
  c.api_metrics = metrics::ApiMetrics{};
  c.body_setter = HttpUtils::json_text_body(R"({"reports":[]})");
  CaptureForTest capture(platform::logging::Level::Warn);
  auto ok = run<CvApiErrorResponse>(std::move(c));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok.value().retry_count, 1);
  EXPECT_EQ(capture.count("Refreshing the auth token and retrying."), 1u);
  for (const auto& r : requests()) EXPECT_EQ(r.body, R"({"reports":[]})");

  script(Answer::respond(503));
  ServiceCall failing = call(policy, HttpMethod::Post, "send_telemetry");
  failing.api_metrics = metrics::ApiMetrics{};
  auto exhausted = run<CvApiErrorResponse>(std::move(failing));
  EXPECT_TRUE(exhausted.error().is<IngestError::HttpRetriesExhaustedError>());
  EXPECT_EQ(capture.count("Retrying after"), 0u);
  EXPECT_EQ(count("cv_api_total_count"), 0u);
}

TEST_F(ExecutorTest, FormCallEncodesItsFormOnEveryAttemptAndAnswersText) {
  script(Answer::respond(500));
  script(Answer::respond(200, "scoped\\u002dtoken"));
  ServiceCall c = call(std::make_shared<ExponentialBackoff>(zero_backoff()), HttpMethod::Post,
                       "refresh_scoped_token");
  // Each attempt form-encodes the pairs anew: ':' becomes %3A and a space becomes '+'.
  c.body_setter =
      HttpUtils::form_body({{"grant_type", "urn:exchange"}, {"scope", "session:role a"}});
  auto result = run<std::string>(std::move(c));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(std::move(result).value().take_result(), "scoped-token");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.body, "grant_type=urn%3Aexchange&scope=session%3Arole+a");
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  }
}

// The two counts add up and stop at 65535. Since the inputs are treated as unsigned, adding
// UINT32_MAX and 65535 still gives 65535.
TEST(RetryCountTest, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(retry_count_for_attempt(0, 0), 0);
  EXPECT_EQ(retry_count_for_attempt(3, 4), 7);
  EXPECT_EQ(retry_count_for_attempt(70000, 0), 65535);
  EXPECT_EQ(retry_count_for_attempt(65535, 1), 65535);
  EXPECT_EQ(retry_count_for_attempt(1, 65535), 65535);
  EXPECT_EQ(retry_count_for_attempt(UINT32_MAX, 65535), 65535);
}

}  // namespace
}  // namespace orrery::prod::cv_client
