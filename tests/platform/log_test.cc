/*
 * Tests the logging front end through CaptureForTest, which enables records up to a threshold and
 * collects each formatted line. A line carries a UTC timestamp, the level, the target with the
 * source line in parentheses, the thread name and the message, separated by " | ".
 * ORRERY_LOG_OR_HOLD also keeps records for the first console installed with install_console,
 * which the last test checks by pointing stdout at a temporary file.
 */
#include "platform/logging/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "support/expect_in_child.h"

namespace orrery::platform::logging {
namespace {

// The expected lines carry this target.
constexpr const char* kLogTarget = "core::test::log";

TEST(LogTest, LineLayoutNamesTargetLineAndThread) {
  CaptureForTest capture;
  ORRERY_LOG_INFO("hello {}", 42);
  // The line of the call just above, so the two must stay adjacent.
  const int line = __LINE__ - 1;
  std::thread([] {
    // The main thread has no name and shows as thread_unknown; this worker is named before it
    // logs.
    set_current_thread_name("cv");
    ORRERY_LOG_WARN("from worker");
  }).join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \| INFO \| core::test::log \((\d+)\) \| thread_unknown \| hello 42$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), line);
  EXPECT_NE(lines[1].find(" | WARN | "), std::string::npos);
  EXPECT_NE(lines[1].find(" | cv | from worker"), std::string::npos) << lines[1];
}

TEST(LogTest, ThresholdFiltersAndNothingIsWrittenWithoutSinks) {
  // With no sink installed even Error is disabled.
  EXPECT_FALSE(enabled(Level::Error));
  CaptureForTest capture(Level::Warn);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
  ORRERY_LOG_INFO("dropped");
  ORRERY_LOG_ERROR("kept");
  EXPECT_EQ(capture.count("dropped"), 0u);
  EXPECT_EQ(capture.count("| ERROR |"), 1u);
}

TEST(LogTest, HeldRecordsReachTheFirstConsoleOnceAtItsThreshold) {
  // The console logger is process-wide.
  test_support::expect_in_child([] {
    CaptureForTest capture;
    ORRERY_LOG_OR_HOLD(Level::Warn, "held {}", 1);
    // Below the console's Warn threshold, so the whole-file regex admits only the held Warn line
    // and the later one, in that order.
    ORRERY_LOG_OR_HOLD(Level::Debug, "held debug");
    EXPECT_EQ(capture.count("| WARN | core::test::log ("), 1u);  // captures see it at once

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Saved so stdout can be restored after being pointed at the temporary file.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file), STDOUT_FILENO);
    install_console(Level::Warn, Output::Stdout);
    ORRERY_LOG_OR_HOLD(Level::Warn, "after install");
    install_console(Level::Trace, Output::Stdout);  // nothing held any more
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    std::string text(4096, '\0');
    // Reading from offset 0 gets what the console wrote whatever file position the writes left; at
    // most 4096 bytes are read.
    const ssize_t n = ::pread(::fileno(file), text.data(), text.size(), 0);
    ASSERT_GT(n, 0);
    text.resize(static_cast<std::size_t>(n));
    const std::regex layout(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \| WARN \| core::test::log \(\d+\) \| )"
        R"(thread_unknown \| held 1\n\S+ \| WARN \| core::test::log \(\d+\) \| )"
        R"(thread_unknown \| after install\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    EXPECT_EQ(capture.count("after install"), 1u);
  });
}

}  // namespace
}  // namespace orrery::platform::logging
