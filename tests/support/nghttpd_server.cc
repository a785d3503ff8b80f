#include "support/nghttpd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_pki.h"

extern char** environ;

namespace orrery::test {
namespace {

uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("nghttpd: no free port");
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

}  // namespace

NghttpdServer::NghttpdServer(const TestPki& pki)
    : dir_(make_temp_dir("orrery-nghttpd")), docroot_(dir_ / "htdocs"), log_(dir_ / "nghttpd.log") {
  std::filesystem::create_directories(docroot_);
  const char* binary = access("/usr/sbin/nghttpd", X_OK) == 0 ? "/usr/sbin/nghttpd" : "nghttpd";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    const std::string port_text = std::to_string(port_);
    const std::string docroot_arg = "--htdocs=" + docroot_.string();
    const std::string key = pki.server_key_file();
    const std::string cert = pki.server_cert_file();
    std::vector<const char*> argv = {binary,          "--verbose",        "--address=127.0.0.1",
                                     docroot_arg.c_str(), "--echo-upload", port_text.c_str(),
                                     key.c_str(),      cert.c_str(),       nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawnp(&pid_, binary, &actions, nullptr,
                                const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("nghttpd: cannot start (is nghttp2-server installed?)");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited: most likely the port was taken meanwhile
        break;
      }
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("nghttpd: did not start");
}

NghttpdServer::~NghttpdServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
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
  const std::regex id(R"(^\[id=(\d+)\] .* recv SETTINGS frame)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, id)) ids.insert(m[1]);
  }
  return ids.size();
}

}  // namespace orrery::test
