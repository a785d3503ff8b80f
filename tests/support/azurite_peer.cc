/*
 * Runs the azurite blob emulator as a child process for one account with a freshly drawn key, and
 * reaches it through a node helper script. The constructor makes the key, checks that the emulator
 * binary is executable and starts it through start_peer_on_free_port, which retries on new
 * loopback ports until the emulator accepts connections. create_container, container_sas and
 * read_blob each build a line of shell-quoted arguments and run it with tool(), which returns the
 * helper's standard output, or nothing when the helper exits nonzero. The destructor stops the
 * emulator before deleting its directory.
 */
#include "support/azurite_peer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/test_pki.h"

namespace orrery::test {
namespace {

const std::string kTestingDir = ORRERY_TESTING_DIR;

std::string base64(const unsigned char* data, int size) {
  // Base64 takes 4 characters per started group of 3 bytes, so the 32-byte key gives 4 * 11 = 44
  // characters, the last being '=' padding.
  std::string out(static_cast<size_t>(4 * ((size + 2) / 3)), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  return out;
}

// Wraps the text in single quotes and writes each embedded quote as '\'' (close, escaped quote,
// reopen), so the shell sees one literal word: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// EVP_DecodeBlock counts a zero byte for each padding character, so one byte is taken off per
// trailing '=': "QQ==" decodes to 3 bytes, cut back to 1. Invalid input gives an empty string.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace

AzuritePeer::AzuritePeer(const TestPki& pki)
    : dir_(make_temp_dir("orrery-azurite")), ca_file_(pki.ca_file()), account_("orreryacct") {
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("azurite: no random key");
  }
  key_ = base64(key.data(), static_cast<int>(key.size()));
  const std::string binary = kTestingDir + "/node_modules/.bin/azurite-blob";
  // Checked before spawning, so a missing install fails with this message rather than a spawn
  // error.
  if (access(binary.c_str(), X_OK) != 0) {
    throw std::runtime_error("azurite: not installed (run scripts/install-deps.sh)");
  }
  const std::string location = (dir_ / "data").string();
  // The lambda runs once per attempt with that attempt's port. It captures locals by reference,
  // which holds because start_peer_on_free_port calls it before returning. Each attempt waits up
  // to 30 s, looking every 20 ms. Output is appended to azurite.log, whose tail ends up in the
  // error when no attempt succeeds.
  StartedPeer started = start_peer_on_free_port(
      [&](uint16_t port) {
        return ChildProcess::Options{
            .name = "azurite",
            .argv = {binary, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port),
                     "--cert", pki.server_cert_file(), "--key", pki.server_key_file(), "--location",
                     location, "--disableTelemetry", "--skipApiVersionCheck"},
            .env = {"AZURITE_ACCOUNTS=" + account_ + ":" + key_},
            .log_file = dir_ / "azurite.log"};
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  process_ = std::move(started.process);
  port_ = started.port;
}

AzuritePeer::~AzuritePeer() {
  // Move-assigning an empty ChildProcess sends the default stop signal, SIGTERM, and blocks until
  // the emulator is reaped.
  process_ = ChildProcess();  // stopped before its directory goes
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string AzuritePeer::service_address() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + account_;
}

std::optional<std::string> AzuritePeer::tool(const std::string& arguments) const {
  // The CA file lets node trust the emulator's test certificate. `arguments` goes in unquoted, so
  // each caller quotes its own arguments. The helper's stderr is discarded.
  const std::string command = "NODE_EXTRA_CA_CERTS=" + shell_quote(ca_file_) + " node " +
                              shell_quote(kTestingDir + "/azure/blob_tool.js") + " " + arguments +
                              " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // pclose returns the wait status, so any nonzero exit, or death by a signal, counts as failure
  // and drops the output.
  if (status != 0) return std::nullopt;
  return out;
}

void AzuritePeer::create_container(const std::string& container) const {
  const auto out =
      tool("create-container " + shell_quote(service_address()) + " " + shell_quote(account_) +
           " " + shell_quote(key_) + " " + shell_quote(container));
  if (!out) throw std::runtime_error("azurite: cannot create the container");
}

std::string AzuritePeer::container_sas(const std::string& container,
                                       int64_t expires_in_seconds) const {
  const auto out = tool("sas " + shell_quote(account_) + " " + shell_quote(key_) + " " +
                        shell_quote(container) + " " + std::to_string(expires_in_seconds));
  if (!out) throw std::runtime_error("azurite: cannot make a SAS");
  // Only the first line of the helper's output is the SAS, and anything after it is ignored.
  auto lines = lines_of(*out);
  if (lines.empty()) throw std::runtime_error("azurite: empty SAS");
  return lines[0];
}

std::optional<AzuritePeer::Blob> AzuritePeer::read_blob(const std::string& container,
                                                        const std::string& blob) const {
  const auto out =
      tool("read " + shell_quote(service_address()) + " " + shell_quote(account_) + " " +
           shell_quote(key_) + " " + shell_quote(container) + " " + shell_quote(blob));
  if (!out) return std::nullopt;
  auto lines = lines_of(*out);
  if (lines.size() < 2) return std::nullopt;
  // The helper prints the content as Base64 on the first line, the ETag on the second and the
  // Content-MD5 on an optional third. Fewer than two lines means no blob.
  return Blob{decode_base64(lines[0]), lines[1], lines.size() > 2 ? lines[2] : std::string()};
}

}  // namespace orrery::test
