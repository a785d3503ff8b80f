/*
 * Exercises the retry policies. ExponentialBackoff produces jittered, capped waits limited by a
 * total budget. NoRetryPolicy gives the default judgement, and Misclassified404RetryPolicy and
 * OpenChannelRetryPolicy each choose a wrapped sub-policy from the error they are given. Helpers
 * build CvApiFields answers and wrap them as user or server errors, so each rule can be fed an
 * exact status, error code, message and set of headers. Exact checks call backoff_for_draw with a
 * chosen 32-bit draw, while get_backoff_duration is sampled many times to check bounds and spread.
 * Debug texts, the 404 and 410 error mapping and construction from util::Config are checked as
 * well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "prod/cv_client/no_retry.h"
#include "prod/cv_client/open_channel_retry.h"
#include "prod/cv_client/retry_policy.h"
#include "util/config.h"

namespace orrery::prod::cv_client {
namespace {

using util::Duration;
using util::HeaderMap;
using util::IngestError;

// 1 s initial wait, doubling each retry, 60 s cap, 36000 s total budget and jitter ratio 0.5; the
// bounds table in the first test follows from these values.
ExponentialBackoff mgmt_defaults() {
  return ExponentialBackoff(Duration::from_secs(1), 2, Duration::from_secs(60),
                            Duration::from_secs(36000), 0.5f);
}

// Multiplier 1, a cap equal to the initial wait and no jitter make every wait exactly secs until
// the budget runs out, so distinct secs show which policy answered.
ExponentialBackoff fixed(uint64_t secs, uint64_t total_secs = 36000) {
  return ExponentialBackoff(Duration::from_secs(secs), 1, Duration::from_secs(secs),
                            Duration::from_secs(total_secs), 0.0f);
}

// Fills every CvApiFields member, including a fixed URL, request id and retry count 3, so the
// mapping tests can check that each field survives.
IngestError::CvApiFields answer(uint16_t status, std::string error_code = "",
                                std::string message = "", HeaderMap headers = {},
                                std::string api = "get_pipe_info") {
  IngestError::CvApiFields f;
  f.api_name = std::move(api);
  f.http_status_code = status;
  f.error_code = std::move(error_code);
  f.message = std::move(message);
  f.url = "http://127.0.0.1:1/p?requestId=r&retryCount=3";
  f.response_headers = std::move(headers);
  f.request_id = "r";
  f.retry_count = 3;
  return f;
}

// Assigning through a base reference copies the shared fields into the derived error, which is
// then converted to IngestError.
IngestError user_error(IngestError::CvApiFields f) {
  IngestError::CvApiUserError e;
  static_cast<IngestError::CvApiFields&>(e) = std::move(f);
  return e;
}

IngestError server_error(IngestError::CvApiFields f) {
  IngestError::CvApiInternalServerError e;
  static_cast<IngestError::CvApiFields&>(e) = std::move(f);
  return e;
}

// An error kind that none of the policies treats specially.
const IngestError kAnyError = IngestError::NonFatal{"x"};

TEST(ExponentialBackoffTest, DefaultWaitsGrowDoubleAndStayUnderTheJitteredCap) {
  const auto policy = mgmt_defaults();
  // Each pair is [base, 1.5 × base] for retries 0 to 7; the base doubles 1, 2, …, 32 and is held
  // at the 60 s cap from retry 6 on, since 2^6 = 64 exceeds it.
  const std::pair<double, double> bounds[] = {{1, 1.5}, {2, 3},   {4, 6},   {8, 12},
                                              {16, 24}, {32, 48}, {60, 90}, {60, 90}};
  for (uint16_t count = 0; count < 8; ++count) {
    const auto [lo, hi] = bounds[count];
    double smallest = hi;
    double largest = lo;
    // With 4000 uniform draws, the chance of none landing in a 5% edge band is 0.95^4000, which is
    // negligible.
    for (int i = 0; i < 4000; ++i) {
      const auto wait = policy.get_backoff_duration(kAnyError, count, Duration::from_secs(10));
      ASSERT_TRUE(wait.has_value());
      const double s = wait->as_secs_f64();
      // The float rule can round the very top draw up to the bound itself.
      ASSERT_GE(s, lo) << "retry " << count;
      ASSERT_LE(s, hi) << "retry " << count;
      smallest = std::min(smallest, s);
      largest = std::max(largest, s);
    }
    // The jitter spreads over the whole range: a stuck generator fails here.
    EXPECT_LT(smallest, lo + (hi - lo) * 0.05) << "retry " << count;
    EXPECT_GT(largest, hi - (hi - lo) * 0.05) << "retry " << count;
  }
  // Past the cap the wait stays between 60 and 90 s; 65535 checks that the exponent at the largest
  // count does not overflow.
  for (uint16_t count : {uint16_t{8}, uint16_t{100}, uint16_t{65535}}) {
    const auto wait = policy.get_backoff_duration(kAnyError, count, Duration::zero());
    ASSERT_TRUE(wait.has_value());
    EXPECT_GE(wait->as_secs_f64(), 60);
    EXPECT_LE(wait->as_secs_f64(), 90);
  }
}

TEST(ExponentialBackoffTest, ThreadsDrawIndependentSequences) {
  std::vector<uint32_t> a(16);
  std::vector<uint32_t> b(16);
  // Each thread draws 16 values; identical sequences would mean the threads share one seed or one
  // state.
  std::thread([&] { std::generate(a.begin(), a.end(), next_jitter_draw); }).join();
  std::thread([&] { std::generate(b.begin(), b.end(), next_jitter_draw); }).join();
  EXPECT_NE(a, b);
}

TEST(ExponentialBackoffTest, DrawMapsToJitterInFloatArithmetic) {
  const auto policy = mgmt_defaults();
  // Draw 0 is U = 0: the plain base.
  EXPECT_EQ(policy.backoff_for_draw(0, 0, Duration::zero()), Duration::from_secs(1));
  // The low 8 bits are dropped.
  EXPECT_EQ(policy.backoff_for_draw(0xFF, 3, Duration::zero()), Duration::from_secs(8));
  // U = 0.5: 8 s * 1.25.
  EXPECT_EQ(policy.backoff_for_draw(0x80000000u, 3, Duration::zero()), Duration::from_secs(10));
  // U = 0.25 on the capped base: 60 * 1.125.
  EXPECT_EQ(policy.backoff_for_draw(0x40000000u, 9, Duration::zero()),
            Duration::from_millis(67500));
  // The largest U is 1 - 2^-24; 1 + U/2 rounds to 1.5 in float.
  EXPECT_EQ(policy.backoff_for_draw(0xFFFFFFFFu, 0, Duration::zero()), Duration::from_millis(1500));
  // A base with a fraction: 0.1 s is 0.1f seconds, rounded to the nanosecond.
  const ExponentialBackoff tenth(Duration::from_millis(100), 2, Duration::from_secs(1),
                                 Duration::from_secs(10), 0.0f);
  // 0.1f is slightly above 0.1, so converting it at nanosecond precision gives 100000001 ns rather
  // than 100000000.
  EXPECT_EQ(tenth.backoff_for_draw(0, 0, Duration::zero()), Duration::from_nanos(100'000'001));
}

TEST(ExponentialBackoffTest, BudgetCutsTheWaitAndThenEndsTheCall) {
  const auto policy = mgmt_defaults();
  // The budget is 200 ms short of spent; the 10 s wait for retry 3 at U = 0.5 is cut to that 200
  // ms.
  const Duration elapsed(35999, 800'000'000);
  EXPECT_EQ(policy.backoff_for_draw(0x80000000u, 3, elapsed), Duration::from_millis(200));
  // Once elapsed reaches the budget no wait is returned, which ends the call.
  EXPECT_EQ(policy.backoff_for_draw(0x80000000u, 4, Duration::from_secs(36000)), std::nullopt);
  EXPECT_EQ(policy.get_backoff_duration(kAnyError, 0, Duration::from_secs(40000)), std::nullopt);
  const ExponentialBackoff no_budget(Duration::from_secs(1), 2, Duration::from_secs(60),
                                     Duration::zero(), 0.5f);
  // A zero budget means not even the first retry is allowed.
  EXPECT_EQ(no_budget.get_backoff_duration(kAnyError, 0, Duration::zero()), std::nullopt);
}

TEST(ExponentialBackoffTest, UnusualSettingsNeitherFailNorOverflow) {
  const uint32_t draw = 0x80000000u;  // U = 0.5
  const Duration start = Duration::zero();
  // Multiplier 0: the first wait uses the initial backoff, every later one is zero,
  // even at the largest retry count.
  const ExponentialBackoff zero_mult(Duration::from_secs(1), 0, Duration::from_secs(60),
                                     Duration::from_secs(36000), 0.0f);
  EXPECT_EQ(zero_mult.backoff_for_draw(draw, 0, start), Duration::from_secs(1));
  EXPECT_EQ(zero_mult.backoff_for_draw(draw, 1, start), Duration::zero());
  EXPECT_EQ(zero_mult.backoff_for_draw(draw, 65535, start), Duration::zero());
  // Multiplier 1: always the initial backoff.
  const ExponentialBackoff one_mult(Duration::from_secs(3), 1, Duration::from_secs(60),
                                    Duration::from_secs(36000), 0.0f);
  EXPECT_EQ(one_mult.backoff_for_draw(draw, 65535, start), Duration::from_secs(3));
  // Initial above the cap: the cap.
  const ExponentialBackoff above_cap(Duration::from_secs(100), 2, Duration::from_secs(60),
                                     Duration::from_secs(36000), 0.0f);
  EXPECT_EQ(above_cap.backoff_for_draw(draw, 0, start), Duration::from_secs(60));
  // Growth beyond any duration with an unbounded cap: the remaining budget.
  const ExponentialBackoff huge(Duration::from_secs(UINT64_MAX / 4), 255, Duration::max(),
                                Duration::max(), 0.5f);
  EXPECT_EQ(huge.backoff_for_draw(draw, 5, Duration::from_secs(1)),
            Duration::max().saturating_sub(Duration::from_secs(1)));
  // Jitter factor below zero: no wait. A jitter that is not a number: the base.
  const ExponentialBackoff negative(Duration::from_secs(4), 2, Duration::from_secs(60),
                                    Duration::from_secs(100), -3.0f);
  EXPECT_EQ(negative.backoff_for_draw(draw, 0, start), Duration::zero());
  const ExponentialBackoff nan(Duration::from_secs(4), 2, Duration::from_secs(60),
                               Duration::from_secs(100), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan.backoff_for_draw(draw, 0, start), Duration::from_secs(4));
  // An infinite factor gives an infinite wait, clamped to the 100 − 30 = 70 s budget left.
  const ExponentialBackoff inf(Duration::from_secs(4), 2, Duration::from_secs(60),
                               Duration::from_secs(100), std::numeric_limits<float>::infinity());
  EXPECT_EQ(inf.backoff_for_draw(draw, 0, Duration::from_secs(30)), Duration::from_secs(70));
  EXPECT_EQ(inf.backoff_for_draw(0, 0, start), Duration::from_secs(4));  // 0 * inf is NaN
}

TEST(RetryPolicyTest, DebugTexts) {
  // Durations print in their largest whole unit with a decimal fraction where needed, and the
  // jitter ratio always shows a fractional part.
  EXPECT_EQ(mgmt_defaults().debug(),
            "ExponentialBackoff { initial_backoff: 1s, backoff_multiplier: 2, max_backoff: 60s, "
            "total_backoff: 36000s, jitter_ratio: 0.5 }");
  EXPECT_EQ(NoRetryPolicy().debug(), "NoRetryPolicy");
  const ExponentialBackoff odd(Duration::from_millis(1500), 0, Duration::from_millis(250),
                               Duration::zero(), 1.0f);
  EXPECT_EQ(odd.debug(),
            "ExponentialBackoff { initial_backoff: 1.5s, backoff_multiplier: 0, max_backoff: "
            "250ms, total_backoff: 0ns, jitter_ratio: 1.0 }");
  const Misclassified404RetryPolicy m(fixed(1), fixed(2, 7200));
  const std::string m_text =
      "Misclassified404RetryPolicy { transient_policy: ExponentialBackoff { initial_backoff: 1s, "
      "backoff_multiplier: 1, max_backoff: 1s, total_backoff: 36000s, jitter_ratio: 0.0 }, "
      "misclassified_404_policy: ExponentialBackoff { initial_backoff: 2s, backoff_multiplier: 1, "
      "max_backoff: 2s, total_backoff: 7200s, jitter_ratio: 0.0 } }";
  EXPECT_EQ(m.debug(), m_text);
  const OpenChannelRetryPolicy o(m, fixed(3, 120));
  EXPECT_EQ(o.debug(), "OpenChannelRetryPolicy { transient_policy: " + m_text +
                           ", open_channel_409_policy: ExponentialBackoff { initial_backoff: 3s, "
                           "backoff_multiplier: 1, max_backoff: 3s, total_backoff: 120s, "
                           "jitter_ratio: 0.0 } }");
  // A whole float keeps ".0", and a large one uses exponent form with no sign on the exponent.
  EXPECT_EQ(float_debug(0.1f), "0.1");
  EXPECT_EQ(float_debug(0.3f), "0.3");
  EXPECT_EQ(float_debug(-2.0f), "-2.0");
  EXPECT_EQ(float_debug(1e20f), "1e20");
}

TEST(RetryPolicyTest, Misclassified404Rule) {
  struct Case {
    const char* api;
    uint16_t status;
    const char* code;
    const char* message;
    HeaderMap headers;
    bool expected;
  };
  // The cases show the rule. Only a 404 from get_pipe_info counts, and an empty code and message
  // count unless a non-HTML content type is present. A text/html content type counts whatever its
  // letter case, as does one containing "html" anywhere, but "htm" does not. The header key is
  // matched exactly, so "Content-Type" is not found.
  const Case cases[] = {
      {"get_pipe_info", 404, "", "", {}, true},
      {"get_pipe_info", 404, "", "", {{"content-type", "application/json"}}, true},
      {"get_subdomain_name", 404, "", "", {{"content-type", "text/html"}}, false},
      {"get_pipe_info", 410, "", "", {}, false},
      {"get_pipe_info", 404, "E", "", {}, false},
      {"get_pipe_info", 404, "", "m", {{"x-corvane-session", "s"}}, false},
      {"get_pipe_info", 404, "E", "m", {{"content-type", "TEXT/HTML; charset=UTF-8"}}, true},
      {"get_pipe_info", 404, "E", "m", {{"content-type", "application/xhtml+xml"}}, true},
      {"get_pipe_info", 404, "E", "m", {{"content-type", "application/json"}}, false},
      {"get_pipe_info", 404, "E", "m", {{"content-type", "htm"}}, false},
      {"get_pipe_info", 404, "E", "m", {{"Content-Type", "text/html"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_misclassified_404(c.api, c.status, c.code, c.message, c.headers), c.expected)
        << c.api << " " << c.status << " " << c.code << " " << c.message;
  }
}

TEST(RetryPolicyTest, DefaultMappingTurns410IntoPipeFailedOverAndMisclassified404IntoServerError) {
  const HeaderMap headers{{"content-type", "text/html"}, {"x-corvane-session", "s"}};
  // 410, whatever the 404 setting.
  for (bool treat : {true, false}) {
    const IngestError mapped =
        transform_error_default(user_error(answer(410, "GONE", "moved", headers)), treat);
    const auto* failed_over = mapped.get_if<IngestError::CvApiPipeFailedOverError>();
    ASSERT_NE(failed_over, nullptr);
    EXPECT_EQ(failed_over->http_status_code, 410);
    EXPECT_EQ(failed_over->api_name, "get_pipe_info");
    EXPECT_EQ(failed_over->error_code, "GONE");
    EXPECT_EQ(failed_over->message, "moved");
    EXPECT_EQ(failed_over->request_id, "r");
    EXPECT_EQ(failed_over->retry_count, 3);
    const std::string json = mapped.serialize();
    // The serialized form names the status, so 410 is written as "Gone".
    EXPECT_TRUE(json.ends_with("\"http_status_code\":410,\"http_status_name\":\"Gone\"}")) << json;
  }
  // A misclassified 404 becomes a server error with every field kept.
  const IngestError as_server =
      transform_error_default(user_error(answer(404, "E", "m", headers)), true);
  const auto* server = as_server.get_if<IngestError::CvApiInternalServerError>();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->http_status_code, 404);
  EXPECT_EQ(server->response_headers, headers);
  EXPECT_EQ(server->url, "http://127.0.0.1:1/p?requestId=r&retryCount=3");
  EXPECT_TRUE(transform_error_default(user_error(answer(404, "E", "m", headers)), false)
                  .is<IngestError::CvApiUserError>());
  // A real 404 and other kinds pass unchanged.
  EXPECT_TRUE(transform_error_default(user_error(answer(404, "E", "m")), true)
                  .is<IngestError::CvApiUserError>());
  // Mapping applies only to user errors: a server error with status 410 stays a server error.
  EXPECT_TRUE(transform_error_default(server_error(answer(410)), true)
                  .is<IngestError::CvApiInternalServerError>());
  EXPECT_TRUE(transform_error_default(kAnyError, true).is<IngestError::NonFatal>());
}

TEST(RetryPolicyTest, DefaultJudgementEndsOnlyUserPipeAndNonRetryableClientErrors) {
  const NoRetryPolicy policy;
  // Client-side user errors, failed-over pipes and non-retryable client errors end the call;
  // server, auth, retryable client and other errors do not.
  EXPECT_TRUE(policy.is_non_retryable(user_error(answer(400))));
  EXPECT_TRUE(policy.is_non_retryable(IngestError::CvApiPipeFailedOverError{}));
  EXPECT_TRUE(policy.is_non_retryable(IngestError::HttpClientNonRetryableError{}));
  EXPECT_FALSE(policy.is_non_retryable(server_error(answer(503))));
  EXPECT_FALSE(policy.is_non_retryable(IngestError::CvApiAuthError{}));
  EXPECT_FALSE(policy.is_non_retryable(IngestError::HttpRetryableClientError{}));
  EXPECT_FALSE(policy.is_non_retryable(kAnyError));
  // Even a retryable 503 gets no wait from NoRetryPolicy, so it is never retried.
  EXPECT_EQ(policy.get_backoff_duration(server_error(answer(503)), 0, Duration::zero()),
            std::nullopt);
}

TEST(RetryPolicyTest, SubPoliciesAreChosenByTheError) {
  // Distinct fixed waits show which sub-policy answered.
  const Misclassified404RetryPolicy m404(fixed(1), fixed(2));
  const OpenChannelRetryPolicy open(m404, fixed(3, 120));
  const Duration t = Duration::from_secs(5);

  // A server error carrying 404 with an empty code, message and headers is routed to the 2 s
  // misclassified policy; anything else uses the 1 s transient one.
  const IngestError misclassified = server_error(answer(404));
  const IngestError plain_503 = server_error(answer(503));
  const IngestError send_failed =
      IngestError::HttpRetryableClientError{.error_code = "RequestSendFailed"};
  EXPECT_EQ(m404.get_backoff_duration(misclassified, 0, t), Duration::from_secs(2));
  EXPECT_EQ(m404.get_backoff_duration(plain_503, 0, t), Duration::from_secs(1));
  EXPECT_EQ(m404.get_backoff_duration(send_failed, 0, t), Duration::from_secs(1));
  // OpenChannelRetryPolicy hands errors that are not 409s to its wrapped 404 policy.
  EXPECT_EQ(open.get_backoff_duration(misclassified, 0, t), Duration::from_secs(2));
  EXPECT_EQ(open.get_backoff_duration(plain_503, 0, t), Duration::from_secs(1));

  // The 409 codes are matched ignoring letter case but otherwise exactly: a trailing X, another
  // code or another status makes the error non-retryable.
  const IngestError in_progress = user_error(answer(409, "err_open_channel_in_progress"));
  const IngestError uncommitted = user_error(answer(409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"));
  const IngestError longer = user_error(answer(409, "ERR_OPEN_CHANNEL_IN_PROGRESSX"));
  const IngestError other = user_error(answer(409, "ERR_SOMETHING"));
  const IngestError wrong_status = user_error(answer(400, "ERR_OPEN_CHANNEL_IN_PROGRESS"));
  EXPECT_FALSE(open.is_non_retryable(in_progress));
  EXPECT_FALSE(open.is_non_retryable(uncommitted));
  EXPECT_EQ(open.get_backoff_duration(in_progress, 0, t), Duration::from_secs(3));
  EXPECT_EQ(open.get_backoff_duration(uncommitted, 0, t), Duration::from_secs(3));
  EXPECT_TRUE(open.is_non_retryable(longer));
  EXPECT_TRUE(open.is_non_retryable(other));
  EXPECT_TRUE(open.is_non_retryable(wrong_status));
  EXPECT_FALSE(open.is_non_retryable(plain_503));
  // The 409 budget counts from the start of the call.
  EXPECT_EQ(open.get_backoff_duration(in_progress, 0, Duration::from_secs(120)), std::nullopt);
  EXPECT_EQ(open.get_backoff_duration(in_progress, 0, Duration::from_secs(118)),
            Duration::from_secs(2));
}

TEST(RetryPolicyTest, PoliciesFromConfigUseTheirOwnGroupAndMappingReadsTheConfig) {
  util::Config config;
  // Each setting belongs to a different group, so each factory must read only its own group to see
  // the value set here.
  config.mgmt_retry_initial_backoff_seconds = Duration::from_secs(11);
  config.data_retry_backoff_multiplier = 7;
  config.open_channel_409_retry_total_backoff_seconds = Duration::from_secs(13);
  config.misclassified_404_retry_jitter_ratio = 0.25f;
  EXPECT_EQ(ExponentialBackoff::from_mgmt_config(config).initial_backoff(),
            Duration::from_secs(11));
  EXPECT_EQ(ExponentialBackoff::from_data_config(config).backoff_multiplier(), 7);
  EXPECT_EQ(ExponentialBackoff::from_open_channel_409_config(config).total_backoff(),
            Duration::from_secs(13));
  // No 409 maximum is set here, yet the 409 policy's cap is 20 s and the misclassified-404 budget
  // is 7200 s.
  EXPECT_EQ(ExponentialBackoff::from_open_channel_409_config(config).max_backoff(),
            Duration::from_secs(20));
  EXPECT_EQ(ExponentialBackoff::from_misclassified_404_config(config).jitter_ratio(), 0.25f);
  EXPECT_EQ(ExponentialBackoff::from_misclassified_404_config(config).total_backoff(),
            Duration::from_secs(7200));

  // Constructors given a config build their extra sub-policy from the matching config group.
  const Misclassified404RetryPolicy m404(ExponentialBackoff::from_mgmt_config(config), config);
  EXPECT_EQ(m404.misclassified_404_policy().jitter_ratio(), 0.25f);
  const OpenChannelRetryPolicy open(m404, config);
  EXPECT_EQ(open.open_channel_409_policy().total_backoff(), Duration::from_secs(13));

  // Every policy maps through the default rule with the config's 404 setting.
  const NoRetryPolicy no_retry;
  // transform_error applies the default mapping using the config's treat_misclassified_404_as_500
  // flag; as constructed, the flag maps the 404 to a server error.
  EXPECT_TRUE(no_retry.transform_error(user_error(answer(410)), config)
                  .is<IngestError::CvApiPipeFailedOverError>());
  EXPECT_TRUE(open.transform_error(user_error(answer(404)), config)
                  .is<IngestError::CvApiInternalServerError>());
  // Clearing the flag leaves the 404 a user error, while the 410 mapping does not depend on it.
  config.treat_misclassified_404_as_500 = false;
  EXPECT_TRUE(
      open.transform_error(user_error(answer(404)), config).is<IngestError::CvApiUserError>());
  EXPECT_TRUE(no_retry.transform_error(user_error(answer(410)), config)
                  .is<IngestError::CvApiPipeFailedOverError>());
}

}  // namespace
}  // namespace orrery::prod::cv_client
