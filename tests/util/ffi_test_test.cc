/*
 * Checks that the exported test log reads back as a non-null, empty C string before and after
 * clearing, and that free_string accepts null.
 */
#include "util/ffi_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orrery::util::ffi_test {
namespace {

TEST(TestLogExports, ReadEmptyBeforeAndAfterClearing) {
  for (int round = 0; round < 2; ++round) {
    char* text = get_test_log();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 0u);
    free_string(text);
    EXPECT_EQ(joined_log(), "");
    clear_test_log();
  }
  free_string(nullptr);  // ignored
}

}  // namespace
}  // namespace orrery::util::ffi_test
