/*
 * Runs a test body in a death-test child and fails the calling test unless that body records no
 * failure. run_and_exit intercepts results from all threads and prints each failure as file:line:
 * message. It exits 1 on any failure and 0 otherwise, and EXPECT_EXIT demands 0.
 */
#include "support/expect_in_child.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace orrery::test_support {

namespace {

[[noreturn]] void run_and_exit(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                 r.message());
  }
  std::exit(failed ? 1 : 0);
}

}  // namespace

void expect_in_child(const std::function<void()>& body) {
  // The threadsafe style re-runs the test binary up to this test instead of forking the threads of
  // the parent as they stand.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_and_exit(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace orrery::test_support
