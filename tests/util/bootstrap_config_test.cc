/*
 * Tests how startup settings are read from the environment. parse_refresh_period accepts an
 * optional single sign followed by ASCII decimal digits that fit a signed 64-bit value; any other
 * text gives 50. from_env takes language and version from its arguments and each variable's text
 * unchanged when it is present and UTF-8, otherwise a default. The two boolean variables lean
 * opposite ways, each turned from its default only by one exact spelling.
 */
#include "util/bootstrap_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace orrery::util::bootstrap_config {
namespace {

// Bounds: 9223372036854775807 is the largest int64 and reads as itself, while one more overflows
// to 50; a sign with no digits, two signs, spaces, units, a decimal point and a hex prefix also
// give 50.
TEST(BootstrapConfigTest, RefreshPeriodIsASignedDecimalOrFifty) {
  const struct {
    std::string text;
    int64_t period;
  } cases[] = {
      {"250", 250},
      {"+250", 250},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 50},
      {"-9223372036854775809", 50},
      {"99999999999999999999999", 50},
      {" 250", 50},
      {"250 ", 50},
      {"250ms", 50},
      {"2.5", 50},
      {"", 50},
      {"+", 50},
      {"-", 50},
      {"+-5", 50},
      {"--5", 50},
      {"0x10", 50},
      {"\xd9\xa3", 50},  // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_refresh_period(c.text), c.period);
  }
}

TEST(BootstrapConfigTest, VariablesTakeTheirDefaultsAndTheBooleansAreAsymmetric) {
  const char* const kNames[] = {"XQ_LOG_LEVEL",           "XQ_LOG_TARGET",
                                "XQ_METRICS_IP",          "XQ_METRICS_PORT",
                                "XQ_ENABLE_METRICS",      "XQ_PROCESS_INFO_REFRESH_DURATION_MS",
                                "XQ_CHECK_KUBECTL_MEMORY"};
  {
    // With all seven variables cleared, every field takes its default: logging on, metrics off, a
    // refresh period of 50 and the memory check on.
    test::ScopedEnv cleared[] = {{kNames[0], nullptr}, {kNames[1], nullptr}, {kNames[2], nullptr},
                                 {kNames[3], nullptr}, {kNames[4], nullptr}, {kNames[5], nullptr},
                                 {kNames[6], nullptr}};
    const StartupSettings s = from_env("python", "3.12.1");
    EXPECT_EQ(s.log_level, "info");
    EXPECT_EQ(s.log_target, "stdout");
    EXPECT_TRUE(s.enable_logging);
    EXPECT_EQ(s.metrics_ip, "127.0.0.1");
    EXPECT_EQ(s.metrics_port, "50000");
    EXPECT_FALSE(s.enable_metrics);
    EXPECT_EQ(s.process_info_refresh_duration_ms, 50);
    EXPECT_EQ(s.language, "python");
    EXPECT_EQ(s.version, "3.12.1");
    EXPECT_EQ(s.shaded, std::nullopt);
    EXPECT_TRUE(s.check_kubectl_memory);
  }

  // enable_metrics turns on only for exactly "true", and the memory check turns off only for
  // exactly "false"; other cases, digits, empty and padded text keep each at its default.
  const struct {
    std::optional<std::string> enable_metrics;
    std::optional<std::string> check_kubectl;
    bool metrics;
    bool kubectl;
  } booleans[] = {
      {"true", "false", true, false}, {"True", "False", false, true},
      {"1", "0", false, true},        {"TRUE", "FALSE", false, true},
      {"", "", false, true},          {" true", "false ", false, true},
  };
  for (const auto& b : booleans) {
    // value_or("-") marks a variable left unset in the trace label.
    SCOPED_TRACE(b.enable_metrics.value_or("-") + "/" + b.check_kubectl.value_or("-"));
    test::ScopedEnv metrics("XQ_ENABLE_METRICS", b.enable_metrics);
    test::ScopedEnv kubectl("XQ_CHECK_KUBECTL_MEMORY", b.check_kubectl);
    const StartupSettings s = from_env("python", "3");
    EXPECT_EQ(s.enable_metrics, b.metrics);
    EXPECT_EQ(s.check_kubectl_memory, b.kubectl);
  }

  // Texts pass unchanged; a value that is not UTF-8 takes the default.
  test::ScopedEnv level("XQ_LOG_LEVEL", "DEBUG");
  test::ScopedEnv target("XQ_LOG_TARGET", "\xff\xfe");
  test::ScopedEnv ip("XQ_METRICS_IP", "0.0.0.0");
  test::ScopedEnv port("XQ_METRICS_PORT", "not a port");
  // "-5" reaches the setting as -5, since the parser does not refuse a negative period.
  test::ScopedEnv period("XQ_PROCESS_INFO_REFRESH_DURATION_MS", "-5");
  const StartupSettings s = from_env("python", "3");
  EXPECT_EQ(s.log_level, "DEBUG");
  EXPECT_EQ(s.log_target, "stdout");
  EXPECT_EQ(s.metrics_ip, "0.0.0.0");
  EXPECT_EQ(s.metrics_port, "not a port");
  EXPECT_EQ(s.process_info_refresh_duration_ms, -5);
}

}  // namespace
}  // namespace orrery::util::bootstrap_config
