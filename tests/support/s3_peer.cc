/*
 * Drives the Node S3 peer child process: the constructor launches it and learns its port from a
 * "listening <port>" line, and every other method goes through admin. admin opens a fresh loopback
 * TCP connection per call, sends one HTTP/1.1 request with Connection: close, reads until the peer
 * closes and splits off the status and body. object builds its admin path by percent-encoding the
 * bucket and each slash-separated key segment, and wait_for_requests repeatedly polls
 * requests_json.
 */
#include "support/s3_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/eventually.h"

namespace orrery::test {
namespace {

// Keeps the unreserved characters (letters, digits, "-", ".", "_", "~") and writes every other
// byte as %XX with upper-case hex: a space (0x20) becomes "%20", a slash becomes "%2F".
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
  // The session token flag is passed only when a token is set.
  if (credentials.session_token) {
    args.push_back("--session-token");
    args.push_back(*credentials.session_token);
  }
  // "listening <port>", or end of output when the peer failed to start.
  StartedPeer started = start_peer_announcing_port(
      ChildProcess::Options{
          .name = "s3 peer",
          .argv = std::move(args),
          .hint = "run scripts/install-deps.sh for nodejs and testing/node_modules"},
      "listening ", std::chrono::seconds(30));
  process_ = std::move(started.process);
  port_ = started.port;
}

S3Peer::~S3Peer() = default;

S3Peer::Answer S3Peer::admin(std::string_view method, std::string_view path,
                             std::string_view body) {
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
  // write may send only part of the request; the loop resumes from `sent` until every byte is out
  // or a write fails.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // Reads to end of stream; the peer closes after its one answer because of Connection: close.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const std::size_t head_end = raw.find("\r\n\r\n");
  // Needs at least "HTTP/1.1 " plus three status digits, and a blank line ending the headers.
  if (raw.size() < 12 || head_end == std::string::npos)
    throw std::runtime_error("s3 peer: bad admin answer");
  // The status code sits at offsets 9 to 11 of the status line, so "HTTP/1.1 200 OK" gives 200;
  // the body is everything after the first blank line.
  return Answer{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

void S3Peer::script(std::string_view json_actions) {
  // Any status other than 200 counts as refused.
  if (admin("POST", "/__admin/script", json_actions).status != 200) {
    throw std::runtime_error("s3 peer: script refused");
  }
}

std::optional<std::string> S3Peer::object(std::string_view bucket, std::string_view key) {
  std::string path = "/__admin/object/" + percent_encode(bucket);
  std::size_t start = 0;
  // Each key segment is encoded on its own and the slashes between them are kept: key "a b/c"
  // gives "/a%20b/c", and a trailing slash leaves an empty last segment.
  while (true) {
    const std::size_t slash = key.find('/', start);
    path += "/" + percent_encode(key.substr(
                      start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  Answer answer = admin("GET", path);
  // Any non-200 answer, not only a 404, reads as never stored.
  if (answer.status != 200) return std::nullopt;
  return std::move(answer.body);
}

std::string S3Peer::requests_json() { return admin("GET", "/__admin/requests").body; }

bool S3Peer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        const std::string json = requests_json();
        std::size_t seen = 0;
        // Counts occurrences of the "method" field, one per logged request; the ++at moves past
        // each match so none is counted twice. The check is polled with a 5 ms step until it holds
        // or `limit` runs out.
        for (std::size_t at = 0; (at = json.find("\"method\":", at)) != std::string::npos; ++at) {
          ++seen;
        }
        return seen >= count;
      },
      limit, std::chrono::milliseconds(5));
}

}  // namespace orrery::test
