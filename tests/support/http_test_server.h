#pragma once

// An in-process HTTP/1.1 server on loopback, plain or TLS, for transport tests.
// It records every request (method, target, headers, body, whether
// Transfer-Encoding or Expect was sent) and answers from a script: status,
// headers, body, a delay, a hang until the client goes away, a dropped
// connection before the head or in the middle of the body, or raw bytes.
//
// Runs on its own thread; every method is safe from any thread. The
// destructor stops the server and closes every connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::test {

class TestPki;

struct RecordedRequest {
  uint64_t connection_id = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool transfer_encoding = false;
  bool expect = false;

  // First value, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

struct Reply {
  enum class Action {
    Respond,         // after `delay`, the status, headers and body (with Content-Length)
    Hang,            // never answer; wait for the client to close the connection
    DropBeforeHead,  // close the connection without answering
    DropMidBody,     // send the head and half of the declared body, then close
    StallMidBody,  // send the head and half of the declared body, then wait for the client to close
    RawThenClose,  // send `body` as the whole answer, byte for byte, then close
    RawThenHold,   // send `body` as the whole answer, byte for byte, then wait for the client to
                   // close
  };
  Action action = Action::Respond;
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};

  static Reply with(uint16_t status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply hang() {
    Reply r;
    r.action = Action::Hang;
    return r;
  }
  static Reply drop_before_head() {
    Reply r;
    r.action = Action::DropBeforeHead;
    return r;
  }
  static Reply drop_mid_body(std::string body) {
    Reply r;
    r.action = Action::DropMidBody;
    r.body = std::move(body);
    return r;
  }
  // Raw bytes (status line, headers and body as they are), for malformed answers.
  static Reply raw(std::string bytes, bool hold = false) {
    Reply r;
    r.action = hold ? Action::RawThenHold : Action::RawThenClose;
    r.body = std::move(bytes);
    return r;
  }
  static Reply stall_mid_body(std::string body) {
    Reply r;
    r.action = Action::StallMidBody;
    r.body = std::move(body);
    return r;
  }
};

class HttpTestServer {
 public:
  // TLS with the PKI's server certificate when `tls` is given (it must
  // outlive the server), plain HTTP otherwise.
  explicit HttpTestServer(const TestPki* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/path" (https with TLS); `host` replaces 127.0.0.1.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Replies used one per request, in order; then the handler when one is
  // set (it runs on the server's thread), else the default (200, "ok").
  void push_reply(Reply reply);
  void set_default_reply(Reply reply);
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Requests whose connection the client closed while the server was still
  // holding the answer back (Hang, StallMidBody, RawThenHold, or a delay that
  // had not passed).
  std::size_t requests_abandoned_by_client() const;
  std::size_t tls_handshake_failures() const;
  // Connections whose session has not ended (the client has not closed it).
  std::size_t connections_open() const;

  // Waits, at most `limit`, for `done` to hold; it is evaluated again after
  // each server event (request, connection, drop). Returns whether it held.
  bool wait_for(const std::function<bool(const HttpTestServer&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  struct Impl;

 private:
  friend struct Impl;
  bool tls_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrery::test
