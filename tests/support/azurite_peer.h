#pragma once

// The Azure Blob Storage peer of the storage tests: azurite (the emulator,
// from testing/node_modules) started as a child process on a free loopback
// port, over HTTPS with a test PKI's server certificate, for one account
// whose key is drawn at random per peer. SAS tokens are made and blobs read
// back by testing/azure/blob_tool.js on the Azure SDK, never by our code.
// Stopped (SIGTERM, then waited for) by the destructor. A missing azurite or
// node fails the test that needs it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace orrery::test {

class TestPki;

class AzuritePeer {
 public:
  struct Blob {
    std::string bytes;
    std::string etag;         // as the service reports it, quotes included
    std::string content_md5;  // Base64, empty when none
  };

  explicit AzuritePeer(const TestPki& pki);
  ~AzuritePeer();
  AzuritePeer(const AzuritePeer&) = delete;
  AzuritePeer& operator=(const AzuritePeer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& account() const { return account_; }
  // The account's blob service address (path style): https://127.0.0.1:PORT/ACCOUNT.
  std::string service_address() const;

  void create_container(const std::string& container) const;
  // A container SAS (read, create, write) valid until `expires_in_seconds`
  // from now (negative: already expired).
  std::string container_sas(const std::string& container, int64_t expires_in_seconds) const;
  // None when the blob cannot be read.
  std::optional<Blob> read_blob(const std::string& container, const std::string& blob) const;

 private:
  // Runs the blob tool; none when it fails.
  std::optional<std::string> tool(const std::string& arguments) const;

  std::filesystem::path dir_;
  std::string ca_file_;
  std::string account_;
  std::string key_;
  uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace orrery::test
