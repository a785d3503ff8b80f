#pragma once

// Scraping the Prometheus exporter in tests: a raw HTTP/1.1 exchange over a
// loopback socket, and Prometheus's own parser (`promtool check metrics`) as
// the judge of the text format.

#include <cstdint>
#include <string>
#include <vector>

namespace orrery::test_support {

// Connects to `ip` (IPv4 or IPv6 text) and `port`, sends `request` as it
// stands and reads until the server closes the connection (at most 10 s).
// Empty when the connection cannot be made.
std::string http_exchange(const std::string& ip, uint16_t port, const std::string& request);

struct ScrapeResponse {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;  // first match, case-insensitive; "" if none
};

// GET `path` with "Connection: close" and parse the one answer.
ScrapeResponse scrape(const std::string& ip, uint16_t port, const std::string& path = "/metrics");

struct PromtoolVerdict {
  int exit_code = -1;
  std::string output;
  // Parsed without error. Lint remarks about naming and missing help texts do
  // not count: the metric names are fixed by the system.
  bool parsed() const;
};

// Runs `promtool check metrics` on `text`. A missing promtool gives exit code
// 127 (the test then fails: the install script provides it).
PromtoolVerdict promtool_check(const std::string& text);

}  // namespace orrery::test_support
