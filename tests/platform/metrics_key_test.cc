#include "platform/metrics/key.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace orrery::platform::metrics {
namespace {

TEST(MetricsKeyTest, KeysDifferInNameOrAnyPairOrTheirOrder) {
  const Key base("m", {{"a", "1"}, {"b", "2"}});
  const Key others[] = {
      Key("n", {{"a", "1"}, {"b", "2"}}),  // name
      Key("m", {{"b", "2"}, {"a", "1"}}),  // order
      Key("m", {{"a", "1"}, {"b", "3"}}),  // one value
      Key("m", {{"a", "1"}}),              // fewer pairs
      Key("m", {{"a1", ""}, {"b", "2"}}),  // bytes moved from value to key
      Key("m", {{"a", "1b"}, {"", "2"}}),  // bytes moved across pairs
      Key("ma", {{"", "1"}, {"b", "2"}}),  // bytes moved from key to name
  };
  std::unordered_set<Key> set{base};
  for (const auto& other : others) {
    EXPECT_NE(base, other) << other.name();
    EXPECT_TRUE((base <=> other) != 0);
    EXPECT_TRUE(set.insert(other).second) << other.name();
  }
  const Key same("m", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(base, same);
  EXPECT_EQ(base.hash(), same.hash());
  EXPECT_FALSE(set.insert(same).second);
}

TEST(MetricsKeyTest, OrdersByNameThenLabels) {
  EXPECT_LT(Key("a", {{"z", "z"}}), Key("b"));
  EXPECT_LT(Key("a", {{"k", "1"}}), Key("a", {{"k", "2"}}));
  EXPECT_LT(Key("a"), Key("a", {{"k", "1"}}));
}

}  // namespace
}  // namespace orrery::platform::metrics
