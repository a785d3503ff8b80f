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


// Certificates made at test time: a fresh certificate authority and a server
// certificate it signs, written as PEM files into a temporary directory that
// is removed with the object. No key material lives in the repository.

#include <filesystem>
#include <string>
#include <vector>

namespace orrery::test {

class TestPki {
 public:
  // `server_names`: DNS names and IP literals for the server certificate's
  // subjectAltName (IP literals are recognised by their form).
  explicit TestPki(std::vector<std::string> server_names = {"localhost", "127.0.0.1"});
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string server_cert_file() const { return (dir_ / "server.pem").string(); }
  std::string server_key_file() const { return (dir_ / "server.key").string(); }

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

 private:
  std::filesystem::path dir_;
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

// A new empty directory under the system's temporary directory.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace orrery::test
