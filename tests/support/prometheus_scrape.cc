/*
 * Gives tests raw HTTP and Prometheus tooling. http_exchange sends a request to a literal IPv4 or
 * IPv6 address and reads until the peer closes. scrape sends a one-shot GET through it and splits
 * the answer into status, headers and body. promtool_check writes text to a temporary file and
 * feeds it to `promtool check metrics`, keeping its output and exit code.
 * PromtoolVerdict::parsed() turns those into a yes or no.
 */
#include "support/prometheus_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace orrery::test_support {

std::string http_exchange(const std::string& ip, uint16_t port, const std::string& request) {
  const bool v6 = ip.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return {};
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return {};
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The 10-second send and receive timeouts stop a silent peer from blocking the loops forever.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
    std::size_t sent = 0;
    // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
    // SIGPIPE.
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[8192];
    // Reads until the peer closes, an error occurs or the timeout expires. Whatever arrived is
    // returned, and the result is empty if connect failed.
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::string ScrapeResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Names are compared case-insensitively and the first match wins. An absent header and an
    // empty value both return "".
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return {};
}

ScrapeResponse scrape(const std::string& ip, uint16_t port, const std::string& path) {
  const std::string raw = http_exchange(
      ip, port, "GET " + path + " HTTP/1.1\r\nHost: scraper\r\nConnection: close\r\n\r\n");
  ScrapeResponse r;
  const auto head_end = raw.find("\r\n\r\n");
  // An answer without a complete head, or not starting with an HTTP/1.1 status line, returns a
  // default ScrapeResponse.
  if (head_end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return r;
  // Offset 9 is the length of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(raw.c_str() + 9);
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);  // status line
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // The body is every byte after the blank line, with no chunked decoding or Content-Length check.
  r.body = raw.substr(head_end + 4);
  return r;
}

bool PromtoolVerdict::parsed() const {
  // 0: clean; 3: parsed, with lint remarks only ("<metric> no help text",
  // naming advice the fixed metric names cannot follow); 1: a parse error
  // ("error while linting: text format parsing error ...").
  return exit_code == 0 || (exit_code == 3 && output.find("error") == std::string::npos);
}

PromtoolVerdict promtool_check(const std::string& text) {
  // mkstemp replaces the XXXXXX and creates the file. It is then written by name, and the
  // descriptor is closed afterwards.
  char path[] = "/tmp/orrery-promtool-XXXXXX";
  const int fd = ::mkstemp(path);
  PromtoolVerdict verdict;
  if (fd < 0) return verdict;
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  ::close(fd);
  // 2>&1 captures promtool's diagnostics in the output that parsed() searches.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) verdict.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // -1 when promtool did not exit normally, for example when a signal killed it.
    verdict.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return verdict;
}

}  // namespace orrery::test_support
