#include "support/azurite_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_pki.h"

extern char** environ;

namespace orrery::test {
namespace {

const std::string kTestingDir = ORRERY_TESTING_DIR;

uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("azurite: no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string base64(const unsigned char* data, int size) {
  std::string out(static_cast<size_t>(4 * ((size + 2) / 3)), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  return out;
}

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
  if (access(binary.c_str(), X_OK) != 0) {
    throw std::runtime_error("azurite: not installed (run scripts/install-deps.sh)");
  }
  const std::string accounts = "AZURITE_ACCOUNTS=" + account_ + ":" + key_;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("AZURITE_ACCOUNTS=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(accounts);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  const std::string log = (dir_ / "azurite.log").string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    const std::string port_text = std::to_string(port_);
    const std::string location = (dir_ / "data").string();
    const std::string cert = pki.server_cert_file();
    const std::string key_file = pki.server_key_file();
    std::vector<const char*> argv = {binary.c_str(), "--blobHost", "127.0.0.1", "--blobPort",
                                     port_text.c_str(), "--cert", cert.c_str(), "--key",
                                     key_file.c_str(), "--location", location.c_str(),
                                     "--disableTelemetry", "--skipApiVersionCheck", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr,
                               const_cast<char* const*>(argv.data()), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("azurite: cannot start");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("azurite: did not start");
}

AzuritePeer::~AzuritePeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string AzuritePeer::service_address() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + account_;
}

std::optional<std::string> AzuritePeer::tool(const std::string& arguments) const {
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
  if (status != 0) return std::nullopt;
  return out;
}

void AzuritePeer::create_container(const std::string& container) const {
  const auto out = tool("create-container " + shell_quote(service_address()) + " " +
                        shell_quote(account_) + " " + shell_quote(key_) + " " +
                        shell_quote(container));
  if (!out) throw std::runtime_error("azurite: cannot create the container");
}

std::string AzuritePeer::container_sas(const std::string& container,
                                       int64_t expires_in_seconds) const {
  const auto out = tool("sas " + shell_quote(account_) + " " + shell_quote(key_) + " " +
                        shell_quote(container) + " " + std::to_string(expires_in_seconds));
  if (!out) throw std::runtime_error("azurite: cannot make a SAS");
  auto lines = lines_of(*out);
  if (lines.empty()) throw std::runtime_error("azurite: empty SAS");
  return lines[0];
}

std::optional<AzuritePeer::Blob> AzuritePeer::read_blob(const std::string& container,
                                                        const std::string& blob) const {
  const auto out = tool("read " + shell_quote(service_address()) + " " + shell_quote(account_) +
                        " " + shell_quote(key_) + " " + shell_quote(container) + " " +
                        shell_quote(blob));
  if (!out) return std::nullopt;
  auto lines = lines_of(*out);
  if (lines.size() < 2) return std::nullopt;
  return Blob{decode_base64(lines[0]), lines[1], lines.size() > 2 ? lines[2] : std::string()};
}

}  // namespace orrery::test
