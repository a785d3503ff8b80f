#pragma once

// A certificate authority made at run time for the tests' TLS peers. Nothing
// of it is ever written to the repository: keys live in memory, and only the
// CA certificate (public) is written where a test asks for it, so that clients
// can trust it through SSL_CERT_FILE.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orrery::local_service {

struct CertifiedKey {
  std::string certificate_pem;  // leaf certificate followed by the CA certificate
  std::string private_key_pem;  // PKCS#8, unencrypted
};

class TestCa {
 public:
  // A fresh CA (ECDSA P-256, valid from an hour ago for two days). Returns
  // nullptr and sets `error` when OpenSSL fails.
  static std::shared_ptr<TestCa> create(std::string* error = nullptr);
  // One CA per process, made on first use, so that every TLS peer of a test
  // process is trusted through one CA file.
  static std::shared_ptr<const TestCa> process_wide();

  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate for the given DNS names and IP addresses (text form),
  // with a new key. Thread-safe.
  std::optional<CertifiedKey> issue(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses,
                                    std::string* error = nullptr) const;

  // Writes the CA certificate to `path` (mode 0644). False and `error` on failure.
  bool write_certificate(const std::string& path, std::string* error = nullptr) const;

 private:
  struct Keys;
  TestCa();
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace orrery::local_service
