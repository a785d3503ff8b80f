#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace orrery::platform {
namespace {

Task<int> add(int a, int b) { co_return a + b; }
Task<int> sum_to(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total = co_await add(total, 1);
  co_return total;
}

TEST(RuntimeTask, BlockOnRunsNestedTasks) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  auto r = rt.value()->handle().block_on(sum_to(1000));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 1000);
}

}  // namespace
}  // namespace orrery::platform
