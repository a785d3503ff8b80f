/*
 * Tests several helpers: random version-4 UUID text and time since the Unix epoch. The time comes
 * from the wall clock or a given clock, and a reading before the epoch is fatal. Also tested are
 * exact-name session header lookup, the 32-bit size limit, and folding unsorted ids into start/end
 * pairs of consecutive runs.
 */
#include "util/helper.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "platform/runtime/clock.h"

namespace orrery::util {
namespace {

TEST(HelperTest, NewUuidV4IsLowerCaseHyphenatedVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = new_uuid_v4();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t p = 0; p < uuid.size(); ++p) {
      // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout; every other character
      // must be a lower-case hex digit.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(uuid[p], '-') << uuid;
      } else {
        ASSERT_TRUE((uuid[p] >= '0' && uuid[p] <= '9') || (uuid[p] >= 'a' && uuid[p] <= 'f'))
            << uuid;
      }
    }
    // Index 14 holds the version digit; index 19 holds the variant digit, whose top bits 10 allow
    // only 8, 9, a or b.
    ASSERT_EQ(uuid[14], '4') << uuid;
    ASSERT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  // A thousand distinct values show the generator does not repeat or return a fixed value.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(HelperTest, CurrentTimeSinceEpochFollowsTheWallClock) {
  using std::chrono::system_clock;
  const auto before = system_clock::now().time_since_epoch();
  const auto now = get_current_time_since_epoch();
  const auto after = system_clock::now().time_since_epoch();
  ASSERT_TRUE(now.ok());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);

  // The epoch maps to zero and 1.5 s after it to exactly 1500 ms, so no rounding to whole seconds
  // happens.
  EXPECT_EQ(duration_since_epoch(system_clock::time_point{}).value().count(), 0);
  EXPECT_EQ(duration_since_epoch(system_clock::time_point{std::chrono::milliseconds(1500)}).value(),
            std::chrono::milliseconds(1500));
}

TEST(HelperTest, AClockBeforeTheEpochIsFatalWithTheClockErrorAsSource) {
  const auto result =
      duration_since_epoch(std::chrono::system_clock::time_point{} - std::chrono::seconds(2));
  ASSERT_FALSE(result.ok());
  const IngestError& error = result.error();
  EXPECT_EQ(error.kind(), ErrorKind::Fatal);
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.get_if<IngestError::Fatal>()->message,
            "Failed to get current time: " + error.source()->display());
  // The source error's text gives the 2 s before the epoch as 2000000000ns.
  EXPECT_NE(error.source()->display().find("2000000000ns"), std::string::npos);
}

TEST(HelperTest, TheTimeSinceEpochOfAClockIsItsWallTime) {
  using std::chrono::system_clock;
  platform::ManualClock clock(std::chrono::steady_clock::now(),
                              system_clock::time_point{std::chrono::milliseconds(1500)});
  const auto now = get_current_time_since_epoch(clock);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now.value(), std::chrono::milliseconds(1500));
  // Advancing the manual clock moves its wall time too: 1500 ms plus 2000 ms is 3500 ms.
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(get_current_time_since_epoch(clock).value(), std::chrono::milliseconds(3500));

  // A clock that reads before the epoch gives the same error as a reading.
  clock.set_wall_now(system_clock::time_point{} - std::chrono::seconds(2));
  const auto before = get_current_time_since_epoch(clock);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(
      before.error().display(),
      duration_since_epoch(system_clock::time_point{} - std::chrono::seconds(2)).error().display());
}

TEST(HelperTest, SessionHeaderIsFoundByItsExactName) {
  const std::vector<std::pair<HeaderMap, std::optional<std::string>>> table = {
      {{}, std::nullopt},
      {{{"x-corvane-session", "abc"}}, "abc"},
      {{{"content-type", "application/json"}, {"x-corvane-session", "s-2"}}, "s-2"},
      {{{"x-corvane-session", ""}}, ""},
      {{{"X-Corvane-Session", "abc"}}, std::nullopt},
      {{{"content-type", "text/plain"}}, std::nullopt},
  };
  // Matching is case-sensitive: the capitalised name finds nothing, while an empty header value is
  // still returned as an empty string.
  for (const auto& [headers, expected] : table) {
    EXPECT_EQ(extract_session_header(headers), expected);
  }
}

TEST(HelperTest, JniSizeAcceptsUpToInt32Max) {
  // 2147483647 is the largest signed 32-bit value; one more, or the largest size_t, is refused.
  const std::vector<std::pair<std::size_t, std::optional<int32_t>>> table = {
      {0, 0},
      {1, 1},
      {2147483647, 2147483647},
      {2147483648, std::nullopt},
      {std::numeric_limits<std::size_t>::max(), std::nullopt},
  };
  for (const auto& [value, expected] : table) {
    const auto result = usize_to_jni_size(value);
    if (expected) {
      ASSERT_TRUE(result.ok()) << value;
      EXPECT_EQ(*result, *expected);
    } else {
      ASSERT_FALSE(result.ok()) << value;
      const auto* fatal = result.error().get_if<IngestError::Fatal>();
      ASSERT_NE(fatal, nullptr);
      EXPECT_EQ(fatal->message, "Value " + std::to_string(value) + " exceeds i32::MAX");
      // The refusal is Fatal and keeps the failed conversion as its source error.
      EXPECT_NE(fatal->source, nullptr);
    }
  }
}

TEST(HelperTest, FlatRangesJoinConsecutiveSortedIds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Each expected vector holds start/end pairs. {5, 3, 4, 9} sorts to 3 4 5 9, where 3..5 is one
  // run and 9 is a run of its own, giving 3 5 9 9.
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> table = {
      {{}, {}},
      {{7}, {7, 7}},
      {{5, 3, 4, 9}, {3, 5, 9, 9}},
      {{1, 2, 3, 5}, {1, 3, 5, 5}},
      {{4, 2, 3}, {2, 4}},
      {{5, 6, 6}, {5, 6, 6, 6}},  // a repeated id starts a new run
      {{-1, 1, 0}, {-1, 1}},
      {{10, 1, 3, 12, 2, 11}, {1, 3, 10, 12}},
      // The largest id has no successor: joining must not overflow.
      {{kMax - 1, kMax}, {kMax - 1, kMax}},
      {{kMax, kMax}, {kMax, kMax, kMax, kMax}},
      {{kMax, kMin}, {kMin, kMin, kMax, kMax}},
      {{kMin + 1, kMin}, {kMin, kMin + 1}},
  };
  for (const auto& [ids, expected] : table) {
    const std::vector<int64_t> input = ids;
    EXPECT_EQ(compress_to_flat_ranges(input), expected) << ::testing::PrintToString(ids);
    // The sort behind the result must not reach the caller's vector.
    EXPECT_EQ(input, ids);  // not modified
  }
}

}  // namespace
}  // namespace orrery::util
