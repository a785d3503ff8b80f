#pragma once

// Certificates made at test time (never committed) and a one-connection TLS
// server on loopback, both on OpenSSL.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orrery::test_support {

enum class KeyKind { EcP256, Rsa2048 };

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate authority that issues server certificates.
class TestCa {
 public:
  explicit TestCa(const std::string& common_name, KeyKind kind = KeyKind::EcP256);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const;
  // A server certificate for `dns_names` and `ip_addresses` (subject
  // alternative names), valid from an hour ago for a day.
  PemPair issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses, KeyKind kind = KeyKind::EcP256) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `content` to a new file under the test's temporary directory and
// returns its path.
std::string write_temp_file(const std::string& name, const std::string& content);

struct TlsServerOptions {
  PemPair identity;
  // OpenSSL protocol version numbers (e.g. TLS1_1_VERSION); 0 = library default.
  int min_version = 0;
  int max_version = 0;
  std::string tls13_suites;   // empty: library default
  std::string tls12_ciphers;  // empty: library default
};

// Accepts one connection on 127.0.0.1 (port chosen by the system), runs the
// server side of the handshake and, when it succeeds, writes "ok" and closes.
// Every wait is bounded (10 s), so a failed client never hangs the test.
class LoopbackTlsServer {
 public:
  explicit LoopbackTlsServer(TlsServerOptions options);
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the connection to end; whether the server's handshake succeeded.
  bool handshake_succeeded();

 private:
  void serve(void* ctx);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool handshake_ok_ = false;
  std::thread thread_;
};

}  // namespace orrery::test_support
