#pragma once

// An HTTP/2-over-TLS peer for transport tests: nghttpd started as a child
// process on a free loopback port with a test PKI's server certificate. It
// serves the files of its document root, echoes request bodies back
// (--echo-upload) and logs its frames, from which the number of connections
// it accepted is counted. Stopped (SIGTERM, then waited for) by the
// destructor. A missing nghttpd fails the test that needs it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace orrery::test {

class TestPki;

class NghttpdServer {
 public:
  explicit NghttpdServer(const TestPki& pki);
  ~NghttpdServer();
  NghttpdServer(const NghttpdServer&) = delete;
  NghttpdServer& operator=(const NghttpdServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "localhost") const;
  // Files placed here are served under "/".
  const std::filesystem::path& docroot() const { return docroot_; }
  // Distinct HTTP/2 connections (those that sent SETTINGS) in the server's log so far.
  std::size_t connections_seen() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path docroot_;
  std::filesystem::path log_;
  uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace orrery::test
