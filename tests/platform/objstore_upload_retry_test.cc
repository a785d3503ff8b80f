// The decisions of the object-store clients' one retry loop: the backoff
// schedule (saturating, never overflowing), the attempt and time limits, and
// the warn line of each transiently failed attempt.
#include "platform/objstore/upload_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/logging/log.h"

namespace orrery::platform::objstore {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

UploadRetryPolicy policy(uint32_t max_attempts, nanoseconds initial, nanoseconds max,
                         std::optional<nanoseconds> total = std::nullopt) {
  UploadRetryPolicy p;
  p.store = Store::Azure;
  p.max_attempts = max_attempts;
  p.initial_backoff = initial;
  p.max_backoff = max;
  p.total_limit = total;
  return p;
}

TEST(UploadRetryPolicy, BackoffDoublesUpToTheLongestDelayWithoutOverflow) {
  const auto p = policy(60, seconds(1), seconds(30));
  const std::vector<std::pair<uint32_t, nanoseconds>> cases = {
      {1, seconds(1)},  {2, seconds(2)},  {3, seconds(4)},  {4, seconds(8)},
      {5, seconds(16)}, {6, seconds(30)}, {7, seconds(30)}, {100000, seconds(30)}};
  for (const auto& [retry, want] : cases) EXPECT_EQ(p.backoff_bound(retry), want) << retry;
  EXPECT_EQ(policy(5, nanoseconds(0), seconds(30)).backoff_bound(4), nanoseconds(0));
  EXPECT_EQ(policy(5, seconds(10), seconds(5)).backoff_bound(1), seconds(5));

  const nanoseconds huge = nanoseconds::max() / 3;
  const auto wide = policy(60, huge, nanoseconds::max());
  EXPECT_EQ(wide.backoff_bound(2), huge * 2);
  EXPECT_EQ(wide.backoff_bound(3), nanoseconds::max());
  EXPECT_EQ(wide.backoff_bound(64), nanoseconds::max());
}

TEST(UploadRetryPolicy, FullJitterStaysBelowTheBound) {
  auto p = policy(60, milliseconds(100), seconds(1));
  p.jitter = Jitter::Full;
  const AttemptFailure failure{.transient = true, .kind = "Dispatch"};
  logging::CaptureForTest quiet(logging::Level::Warn);
  for (uint32_t retry = 1; retry <= 5; ++retry) {
    for (int draw = 0; draw < 20; ++draw) {
      const auto wait = detail::after_failed_attempt(p, retry, failure, nanoseconds(0));
      ASSERT_TRUE(wait.has_value());
      EXPECT_GE(wait->count(), 0);
      EXPECT_LT(*wait, p.backoff_bound(retry));
    }
  }
}

TEST(UploadRetryPolicy, LimitsEndTheRetriesAndEveryTransientFailureIsOneWarnLine) {
  logging::CaptureForTest capture(logging::Level::Warn);
  const AttemptFailure busy{
      .transient = true, .kind = "Status", .status = 503, .code = "ServerBusy"};
  const auto p = policy(3, seconds(2), seconds(30), seconds(10));

  EXPECT_EQ(detail::after_failed_attempt(p, 1, busy, seconds(0)), seconds(2));
  // 8 s spent and a 4 s wait would pass the 10 s limit; 6 s would not.
  EXPECT_EQ(detail::after_failed_attempt(p, 2, busy, seconds(6)), seconds(4));
  EXPECT_EQ(detail::after_failed_attempt(p, 2, busy, seconds(7)), std::nullopt);
  EXPECT_EQ(detail::after_failed_attempt(p, 3, busy, seconds(0)), std::nullopt);
  // Not transient: the outcome at once, and no line (the caller reports it).
  const AttemptFailure refused{.transient = false, .kind = "Status", .status = 403};
  EXPECT_EQ(detail::after_failed_attempt(p, 1, refused, seconds(0)), std::nullopt);
  // An attempt limit of 0 means one attempt.
  EXPECT_EQ(detail::after_failed_attempt(policy(0, seconds(1), seconds(1)), 1, busy, seconds(0)),
            std::nullopt);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("| WARN | core::platform::objstore"));
  EXPECT_THAT(lines[0], HasSubstr("Stage upload to Azure Blob Storage failed on attempt 1 of 3 "
                                  "(kind=Status, status=503, code=ServerBusy); retrying in 2s"));
  EXPECT_THAT(lines[1], HasSubstr("on attempt 2 of 3 (kind=Status, status=503, code=ServerBusy); "
                                  "retrying in 4s"));
  EXPECT_THAT(lines[2], HasSubstr("on attempt 2 of 3 (kind=Status, status=503, code=ServerBusy); "
                                  "no retry within the 10s limit of the retries"));
  EXPECT_THAT(lines[3], HasSubstr("on attempt 3 of 3 (kind=Status, status=503, code=ServerBusy); "
                                  "no attempt left"));
  EXPECT_THAT(lines[4], HasSubstr("on attempt 1 of 1 "));
}

TEST(UploadRetryPolicy, CodeThatIsNotAShortTokenIsNotShown) {
  logging::CaptureForTest capture(logging::Level::Warn);
  const auto p = policy(2, seconds(1), seconds(1));
  const std::string too_long(65, 'A');
  for (std::string_view code :
       {std::string_view("sig=c2VjcmV0"), std::string_view("a b"), std::string_view(too_long)}) {
    const AttemptFailure failure{.transient = true, .kind = "Service", .status = 500, .code = code};
    EXPECT_EQ(detail::after_failed_attempt(p, 1, failure, seconds(0)), seconds(1));
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("(kind=Service, status=500, code=none)"));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("c2VjcmV0")));
  }
}

}  // namespace
}  // namespace orrery::platform::objstore
