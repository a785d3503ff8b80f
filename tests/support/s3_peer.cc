#include "support/s3_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace orrery::test {
namespace {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

S3Peer::S3Peer(const S3PeerCredentials& credentials) {
  const std::string script = std::string(ORRERY_TESTING_DIR) + "/s3_peer/s3_peer.js";
  std::vector<std::string> args = {"node",
                                   script,
                                   "--access-key-id",
                                   credentials.access_key_id,
                                   "--secret-access-key",
                                   credentials.secret_access_key,
                                   "--region",
                                   credentials.region};
  if (credentials.session_token) {
    args.push_back("--session-token");
    args.push_back(*credentials.session_token);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("s3 peer: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("s3 peer: cannot start node (is nodejs installed?)");
  }

  // "listening <port>\n", or end of output when the peer failed to start.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[128];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (line.rfind("listening ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(
        "s3 peer: did not start (run scripts/install-deps.sh for testing/node_modules)");
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
}

S3Peer::~S3Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

S3Peer::Answer S3Peer::admin(std::string_view method, std::string_view path, std::string_view body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("s3 peer: admin connect failed");
  }
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) throw std::runtime_error("s3 peer: bad admin answer");
  return Answer{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

void S3Peer::script(std::string_view json_actions) {
  if (admin("POST", "/__admin/script", json_actions).status != 200) {
    throw std::runtime_error("s3 peer: script refused");
  }
}

std::optional<std::string> S3Peer::object(std::string_view bucket, std::string_view key) {
  std::string path = "/__admin/object/" + percent_encode(bucket);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    path += "/" + percent_encode(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  Answer answer = admin("GET", path);
  if (answer.status != 200) return std::nullopt;
  return std::move(answer.body);
}

std::string S3Peer::requests_json() { return admin("GET", "/__admin/requests").body; }

bool S3Peer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string json = requests_json();
    std::size_t seen = 0;
    for (std::size_t at = 0; (at = json.find("\"method\":", at)) != std::string::npos; ++at) ++seen;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orrery::test
