/*
 * Runs nghttpd as a child process for HTTP/2 tests. The constructor creates a temporary directory
 * holding a document root and a log file. It then hands start_peer_on_free_port a function that
 * builds the child's command line for a given port, and keeps the resulting process and port. The
 * destructor ends the child before deleting the directory. connections_seen() counts connections
 * by scanning the log.
 */
#include "support/nghttpd_server.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "support/test_pki.h"

namespace orrery::test {

NghttpdServer::NghttpdServer(const TestPki& pki)
    : dir_(make_temp_dir("orrery-nghttpd")), docroot_(dir_ / "htdocs"), log_(dir_ / "nghttpd.log") {
  std::filesystem::create_directories(docroot_);
  // Uses the absolute path when that file is executable, otherwise passes the bare name.
  const char* binary = access("/usr/sbin/nghttpd", X_OK) == 0 ? "/usr/sbin/nghttpd" : "nghttpd";
  StartedPeer started = start_peer_on_free_port(
      [&](uint16_t port) {
        // nghttpd takes the port, key file and certificate file as positional arguments, in that
        // order.
        return ChildProcess::Options{
            .name = "nghttpd",
            .argv = {binary, "--verbose", "--address=127.0.0.1", "--htdocs=" + docroot_.string(),
                     "--echo-upload", std::to_string(port), pki.server_key_file(),
                     pki.server_cert_file()},
            .log_file = log_,
            .hint = "is nghttp2-server installed?"};
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  process_ = std::move(started.process);
  port_ = started.port;
}

NghttpdServer::~NghttpdServer() {
  process_ = ChildProcess();  // stopped before its directory goes
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NghttpdServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::size_t NghttpdServer::connections_seen() const {
  // Each accepted connection logs its frames as "[id=N] ..."; connections
  // that never spoke HTTP/2 (the start-up probe) are not counted.
  std::ifstream in(log_);
  std::set<std::string> ids;
  // For a line such as "[id=3] [  0.004] recv SETTINGS frame", group 1 captures "3". The set
  // removes duplicates, because one connection can log more than one such line.
  const std::regex id(R"(^\[id=(\d+)\] .* recv SETTINGS frame)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, id)) ids.insert(m[1]);
  }
  return ids.size();
}

}  // namespace orrery::test
