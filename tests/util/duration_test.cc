/*
 * Checks three things about Duration: its debug text, its rounding conversion from float seconds,
 * and its checked arithmetic. The arithmetic carries nanoseconds into seconds and returns an empty
 * result on overflow or underflow instead of wrapping.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

namespace orrery::util {
namespace {

TEST(DurationTest, DebugTextUsesLargestUnitWithoutTrailingZeros) {
  // Values print in the largest fitting unit with trailing zeros cut, yet every nanosecond is
  // kept: 1 s 1 ns prints all nine decimals, and 36000 s stays in seconds.
  const std::pair<Duration, const char*> cases[] = {
      {Duration::from_secs(1), "1s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_secs(36000), "36000s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_nanos(1'500), "1.5\xC2\xB5s"},
      {Duration::zero(), "0ns"},
      {Duration(1, 1), "1.000000001s"},
      {Duration::from_nanos(999), "999ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(d.debug(), text);
}

TEST(DurationTest, FromSecsF32RoundsToNearestNanosecond) {
  EXPECT_EQ(Duration::try_from_secs_f32(1.5f), Duration::from_millis(1500));
  // 0.1f is 0.100000001490116..., which rounds to 100000001 ns.
  EXPECT_EQ(Duration::try_from_secs_f32(0.1f), Duration::from_nanos(100'000'001));
  EXPECT_EQ(Duration::try_from_secs_f32(90.0f), Duration::from_secs(90));
  EXPECT_FALSE(Duration::try_from_secs_f32(-1.0f));
  EXPECT_FALSE(Duration::try_from_secs_f32(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(Duration::try_from_secs_f32(3e38f));
}

TEST(DurationTest, ArithmeticCarriesAndRefusesOverflow) {
  EXPECT_EQ(Duration(0, 600'000'000).checked_add(Duration(0, 600'000'000)),
            Duration(1, 200'000'000));
  // 500000000 ns times 3 is 1.5e9 ns, which carries 1 s into the seconds: 3 + 1 = 4 s with
  // 500000000 ns left.
  EXPECT_EQ(Duration(1, 500'000'000).checked_mul(3), Duration(4, 500'000'000));
  EXPECT_FALSE(Duration::max().checked_add(Duration(0, 1)));
  // Doubling UINT64_MAX / 2 + 1 seconds gives 2^64 seconds, one past the largest seconds count, so
  // the multiply is refused.
  EXPECT_FALSE(Duration::from_secs(UINT64_MAX / 2 + 1).checked_mul(2));
  EXPECT_FALSE(Duration::from_secs(1).checked_sub(Duration::from_secs(2)));
  // The subtraction borrows a second: 1000000100 - 200 leaves 999999900 ns and 0 s.
  EXPECT_EQ(Duration(2, 100).checked_sub(Duration(1, 200)), Duration(0, 999'999'900));
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Duration::from_millis(2500).as_secs_f32(), 2.5f);
}

}  // namespace
}  // namespace orrery::util
