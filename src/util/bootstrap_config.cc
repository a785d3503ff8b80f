/*
 * Reads start-up settings from the environment. read_var fetches one variable and drops a value
 * that is not valid UTF-8. parse_refresh_period turns the refresh text into a signed millisecond
 * count, or the default. from_env reads each variable once and fills every StartupSettings field
 * in declaration order.
 */
#include "util/bootstrap_config.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/text/utf8.h"

namespace orrery::util::bootstrap_config {

namespace {

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> read_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // utf8_lossy changes the text only when it holds invalid UTF-8, so any difference means the
  // variable is treated as unset.
  if (platform::text::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

}  // namespace

int64_t parse_refresh_period(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone "+" or "-" leaves no digits and gives the default.
  if (digits.empty()) return kDefaultProcessInfoRefreshMs;
  // Only ASCII digits may follow the sign, so blanks, units and a second sign all give the
  // default.
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultProcessInfoRefreshMs;
  }
  // from_chars takes a leading "-" (not "+"): parse the sign with the digits
  // so that the most negative value is in range.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // An out-of-range value fails here, e.g. "9223372036854775808" gives 50 while
  // "-9223372036854775808" is kept; zero and negative periods are returned as parsed.
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return kDefaultProcessInfoRefreshMs;
  }
  return value;
}

StartupSettings from_env(std::string language, std::string version) {
  std::optional<std::string> log_level = read_var("XQ_LOG_LEVEL");
  std::optional<std::string> log_target = read_var("XQ_LOG_TARGET");
  std::optional<std::string> metrics_ip = read_var("XQ_METRICS_IP");
  std::optional<std::string> metrics_port = read_var("XQ_METRICS_PORT");
  // An unset variable compares unequal to "true", so metrics stay off.
  const std::optional<std::string> enable_metrics = read_var("XQ_ENABLE_METRICS");
  const std::optional<std::string> refresh_ms = read_var("XQ_PROCESS_INFO_REFRESH_DURATION_MS");
  // Only the exact text "false" turns the check off; an unset variable or any other value keeps it
  // on.
  const std::optional<std::string> check_kubectl = read_var("XQ_CHECK_KUBECTL_MEMORY");

  return StartupSettings{
      .log_level = std::move(log_level).value_or("info"),
      .log_target = std::move(log_target).value_or("stdout"),
      .enable_logging = true,
      .metrics_ip = std::move(metrics_ip).value_or("127.0.0.1"),
      .metrics_port = std::move(metrics_port).value_or("50000"),
      .enable_metrics = enable_metrics == "true",
      .process_info_refresh_duration_ms =
          refresh_ms ? parse_refresh_period(*refresh_ms) : kDefaultProcessInfoRefreshMs,
      .language = std::move(language),
      .version = std::move(version),
      .shaded = std::nullopt,
      .check_kubectl_memory = check_kubectl != "false",
  };
}

}  // namespace orrery::util::bootstrap_config
