#include "platform/logging/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace orrery::platform::logging {
namespace {

constexpr const char* kLogTarget = "core::test::log";

TEST(LogTest, LineLayoutNamesTargetLineAndThread) {
  CaptureForTest capture;
  ORRERY_LOG_INFO("hello {}", 42);
  const int line = __LINE__ - 1;
  std::thread([] {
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
  EXPECT_FALSE(enabled(Level::Error));
  CaptureForTest capture(Level::Warn);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
  ORRERY_LOG_INFO("dropped");
  ORRERY_LOG_ERROR("kept");
  EXPECT_EQ(capture.count("dropped"), 0u);
  EXPECT_EQ(capture.count("| ERROR |"), 1u);
}

}  // namespace
}  // namespace orrery::platform::logging
