/*
 * Builds a CA and one server certificate through TestCa, keeps their PEM text in memory and writes
 * it into a fresh mkdtemp directory, which the destructor removes with everything in it.
 */
#include "support/test_pki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/tls_test_server.h"

namespace orrery::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open or write throws, naming the path.
  if (!out) throw std::runtime_error("test PKI: writing " + path.string());
}

bool is_ip_literal(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

}  // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` then names the created directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test PKI: temporary directory");
  return pattern;
}

TestPki::TestPki(std::vector<std::string> server_names) : dir_(make_temp_dir("orrery-pki")) {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  for (const auto& name : server_names) {
    (is_ip_literal(name) ? ip_addresses : dns_names).push_back(name);
  }
  const test_support::TestCa ca("orrery test CA");
  const test_support::PemPair server =
      ca.issue(server_names.empty() ? "server" : server_names.front(), dns_names, ip_addresses);
  ca_pem_ = ca.cert_pem();
  server_cert_pem_ = server.cert_pem;
  server_key_pem_ = server.key_pem;
  write_file(dir_ / "ca.pem", ca_pem_);
  write_file(dir_ / "server.pem", server_cert_pem_);
  write_file(dir_ / "server.key", server_key_pem_);
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace orrery::test
