#pragma once

// The S3 peer of the storage tests (testing/s3_peer/s3_peer.js) started as a
// child Node process on a free loopback port, with the credentials it checks
// every request's signature against. Stopped (SIGTERM, then waited for) by
// the destructor. A missing node or missing npm packages fail the test.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace orrery::test {

struct S3PeerCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string region = "us-west-2";
};

class S3Peer {
 public:
  explicit S3Peer(const S3PeerCredentials& credentials);
  ~S3Peer();
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  uint16_t port() const { return port_; }

  // The answers of the next PutObject requests, a JSON array (see the peer).
  void script(std::string_view json_actions);
  // The stored bytes of an object; none when it was never stored.
  std::optional<std::string> object(std::string_view bucket, std::string_view key);
  // Every S3 request seen, as the peer's JSON array.
  std::string requests_json();
  // Blocks until the peer has seen at least `count` S3 requests (a scripted
  // answer belongs to whichever request arrives first, so a test moves
  // virtual time only once the request it stalls has arrived). False after
  // `limit` (real time).
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer admin(std::string_view method, std::string_view path, std::string_view body = {});

  uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace orrery::test
