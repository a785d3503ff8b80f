#pragma once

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
