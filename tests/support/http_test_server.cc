#include "support/http_test_server.h"

// Blocking sockets, one thread per connection plus one accepting thread, and
// a small HTTP/1.1 request reader of its own: this file is compiled into every
// sanitizer build, and composed asynchronous operations cost minutes there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <thread>

#include "support/test_pki.h"

namespace orrery::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first, so strncasecmp compares exactly the view's bytes and never reads
  // past either end.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token`.
bool has_token(std::string_view value, std::string_view token) {
  // Compares each trimmed, comma-separated element without regard to case, so "keep-alive, Close"
  // holds "close".
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view last_token(std::string_view value) {
  // Gives the trimmed element after the last comma: "gzip, chunked" gives "chunked".
  const auto comma = value.rfind(',');
  return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

const char* reason(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "<unknown-status>";
  }
}

// The head, terminating blank line included, may take 8 KiB, and a body 256 MiB (1 << 28 bytes),
// chunked or not.
constexpr std::size_t kHeadLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = std::size_t{256} << 20;

// One accepted connection, plain or TLS. Used only by its own thread.
class Conn {
 public:
  // Owns the SSL object but not the descriptor, which the session thread closes after taking it
  // out of `live`.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read into `out` (appended); false once the peer closed or failed.
  bool read_some(std::string& out) {
    // A failed TLS read has its errors cleared from this thread's OpenSSL queue, so they do not
    // show up in later calls. A plain recv retries on EINTR. Zero bytes means the peer closed.
    char chunk[16384];
    long n = 0;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) ERR_clear_error();
    } else {
      do {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Loops over partial writes. SSL_write takes an int, so each call is capped at 1 GiB.
  // MSG_NOSIGNAL keeps a plain send to a closed peer from raising SIGPIPE.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(),
                      static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        if (n <= 0) ERR_clear_error();
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the client closes the connection.
  void wait_for_close() {
    std::string sink;
    while (read_some(sink)) sink.clear();
  }

  // Shuts the socket down in both directions without closing the descriptor, which still belongs
  // to the session.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  SSL* ssl_;
};

struct ParsedRequest {
  RecordedRequest record;
  // Holds 11 for HTTP/1.1 and 10 for HTTP/1.0, as set by parse_head.
  int version = 11;
  bool keep_alive = true;
};

// Reads one request from `conn`; `in` carries bytes read past the previous
// request. Nothing when the connection ends or the request is malformed.
class RequestReader {
 public:
  // A new reader is made for each request. `in_` outlives it and keeps bytes already received for
  // the next request. `pos_` marks how far this request has been consumed in `in_`.
  RequestReader(Conn& conn, std::string& in) : conn_(conn), in_(in) {}

  std::optional<ParsedRequest> read() {
    std::size_t head_end = 0;
    for (;;) {
      head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      // Gives up once more than kHeadLimit bytes are buffered without a blank line, or when the
      // peer closes.
      if (in_.size() > kHeadLimit || !conn_.read_some(in_)) return std::nullopt;
    }
    // The head with its CRLFCRLF must fit: a head_end of 8189 gives 8193 bytes, which is over the
    // 8192-byte limit.
    if (head_end + 4 > kHeadLimit) return std::nullopt;
    ParsedRequest out;
    // The head is passed up to and including the last header's CRLF, so parse_head finds an end on
    // every line.
    if (!parse_head(std::string_view(in_).substr(0, head_end + 2), out)) return std::nullopt;
    pos_ = head_end + 4;

    std::optional<std::string> te;
    std::optional<uint64_t> length;
    for (const auto& [name, value] : out.record.headers) {
      if (iequals(name, "transfer-encoding")) {
        // Several Transfer-Encoding fields are joined into one list, so the chunked check below
        // sees the last coding overall.
        te = te ? *te + ", " + value : value;
      } else if (iequals(name, "content-length")) {
        uint64_t n = 0;
        // At most 18 digits, so the value stays below 10^18 and cannot overflow. A repeated
        // Content-Length is accepted only with the same value.
        if (value.empty() || value.size() > 18) return std::nullopt;
        for (const char c : value) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (length && *length != n) return std::nullopt;
        length = n;
      } else if (iequals(name, "expect")) {
        // Any Expect field sets the flag whatever its value. No interim response is written, and
        // the body is read as usual.
        out.record.expect = true;
      } else if (iequals(name, "connection")) {
        // HTTP/1.1 keeps the connection unless "close" is listed, and HTTP/1.0 closes it unless
        // "keep-alive" is listed. parse_head has already set the version.
        if (out.version >= 11 && has_token(value, "close")) out.keep_alive = false;
        if (out.version < 11 && has_token(value, "keep-alive")) out.keep_alive = true;
      }
    }
    out.record.transfer_encoding = te.has_value();
    if (te) {
      // Transfer-Encoding together with Content-Length, or with any last coding other than
      // chunked, is refused.
      if (length || !iequals(last_token(*te), "chunked")) return std::nullopt;
      if (!read_chunked(out)) return std::nullopt;
    } else if (length) {
      if (*length > kBodyLimit || !fill(pos_ + *length)) return std::nullopt;
      out.record.body = in_.substr(pos_, *length);
      pos_ += *length;
    }
    // Drops the consumed bytes, so bytes of a following request stay at the front of `in_` for the
    // next reader.
    in_.erase(0, pos_);
    return out;
  }

 private:
  bool fill(std::size_t size) {
    while (in_.size() < size) {
      if (!conn_.read_some(in_)) return false;
    }
    return true;
  }

  // The position of the next CRLF at or after `from`, reading as needed.
  std::optional<std::size_t> line_end(std::size_t from) {
    // Gives up once more than kHeadLimit bytes past `from` arrive with no CRLF.
    for (;;) {
      const auto at = in_.find("\r\n", from);
      if (at != std::string::npos) return at;
      if (in_.size() - from > kHeadLimit || !conn_.read_some(in_)) return std::nullopt;
    }
  }

  static bool parse_header_line(std::string_view line, RecordedRequest& record) {
    const auto colon = line.find(':');
    // The name must be non-empty and free of spaces and tabs, so a folded line such as " x: y"
    // fails. The value is trimmed.
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    record.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    return true;
  }

  // Splits the request line at its first and last space, so "GET /a b HTTP/1.1" gives target "/a
  // b". Equal positions mean a single space, and adjacent ones an empty target. The version must
  // match exactly.
  static bool parse_head(std::string_view head, ParsedRequest& out) {
    auto eol = head.find("\r\n");
    const auto start = head.substr(0, eol);
    const auto sp1 = start.find(' ');
    const auto sp2 = start.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1 || sp2 == sp1 + 1) return false;
    const auto version = start.substr(sp2 + 1);
    if (version == "HTTP/1.1") {
      out.version = 11;
    } else if (version == "HTTP/1.0") {
      out.version = 10;
      out.keep_alive = false;
    } else {
      return false;
    }
    out.record.method = std::string(start.substr(0, sp1));
    out.record.target = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
      eol = head.find("\r\n");
      if (!parse_header_line(head.substr(0, eol), out.record)) return false;
      head.remove_prefix(eol + 2);
    }
    return true;
  }

  // Each size line is hex of at most 15 digits, so it stays below 2^60, and extensions after ';'
  // are ignored: "1a;x=y" is 26 bytes. Each chunk's data must be followed by CRLF. A zero-size
  // chunk ends the data.
  bool read_chunked(ParsedRequest& out) {
    for (;;) {
      const auto eol = line_end(pos_);
      if (!eol) return false;
      std::string_view size_line = std::string_view(in_).substr(pos_, *eol - pos_);
      size_line = trim(size_line.substr(0, size_line.find(';')));
      if (size_line.empty() || size_line.size() > 15) return false;
      uint64_t size = 0;
      for (const char c : size_line) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        size = size * 16 + static_cast<uint64_t>(digit);
      }
      pos_ = *eol + 2;
      if (size == 0) break;
      // Reads the chunk and its CRLF in full before checking them, and keeps the running body
      // within kBodyLimit.
      if (out.record.body.size() + size > kBodyLimit || !fill(pos_ + size + 2)) return false;
      if (in_.compare(pos_ + size, 2, "\r\n") != 0) return false;
      out.record.body.append(in_, pos_, size);
      pos_ += size + 2;
    }
    // Trailer fields, then the empty line.
    for (;;) {
      const auto eol = line_end(pos_);
      if (!eol) return false;
      const auto line = std::string_view(in_).substr(pos_, *eol - pos_);
      pos_ = *eol + 2;
      if (line.empty()) return true;
      if (!parse_header_line(line, out.record)) return false;
    }
  }

  Conn& conn_;
  std::string& in_;
  std::size_t pos_ = 0;
};

// The status line and headers of an answer to `request` carrying `body_size`
// bytes: the reply's headers, then the length, then the connection's fate.
std::string response_head(const Reply& reply, const ParsedRequest& request, std::size_t body_size) {
  // Content-Length and a chunked Transfer-Encoding from the reply are dropped, because the body
  // goes out whole with a length computed here. For 1xx, 204 and 304 the length is sent only with
  // a non-empty body: 204 with no body gets none, while 200 with no body gets "Content-Length: 0".
  // The Connection field mirrors the keep-alive decision.
  std::string head = request.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(reply.status);
  head += ' ';
  head += reason(reply.status);
  head += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    if (iequals(name, "content-length")) continue;
    if (iequals(name, "transfer-encoding") && iequals(trim(value), "chunked")) continue;
    head += name + ": " + value + "\r\n";
  }
  const bool no_body = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (!no_body || body_size > 0) head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (request.version >= 11 && !request.keep_alive) head += "Connection: close\r\n";
  if (request.version < 11 && request.keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Returns the first match, ignoring case.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

struct HttpTestServer::Impl {
  // Guarded by `mu`.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Raised by every note(). wait_for wakes on any change of this count.
  uint64_t events = 0;
  // One-shot replies, taken in order by whichever connection asks next.
  std::deque<Reply> script;
  Reply default_reply = Reply::with(200, "ok");
  std::function<Reply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t abandoned = 0;
  std::size_t handshake_failures = 0;
  // Set once by the destructor; wakes delays through `stop_cv`. Sockets in
  // `live` are shut down by the destructor; a connection's thread removes its
  // socket from `live` before closing it, so no closed number is reused here.
  bool stopping = false;
  std::condition_variable stop_cv;
  std::list<int> live;

  // Handlers run one at a time, whichever connection asks.
  std::mutex handler_mu;

  SSL_CTX* ssl = nullptr;  // Immutable after construction; null for plain HTTP.
  int listen_fd = -1;
  std::thread acceptor;
  // Only the accepting thread adds to it; joined once that thread has ended.
  std::vector<std::thread> sessions;

  // A null pki means plain HTTP. With TLS, protocols older than TLS 1.2 are switched off.
  explicit Impl(const TestPki* pki) {
    if (pki == nullptr) return;
    ssl = SSL_CTX_new(TLS_server_method());
    if (ssl == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_options(ssl, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (!load_identity(pki->server_cert_pem(), pki->server_key_pem())) {
      SSL_CTX_free(ssl);
      throw std::runtime_error("cannot load the test server's certificate");
    }
  }

  ~Impl() {
    if (ssl != nullptr) SSL_CTX_free(ssl);
  }

  // The first PEM certificate is the leaf, and any further ones form the chain. add0 takes
  // ownership on success, so an extra is freed only when it is refused. The error queue is cleared
  // either way, which also drops the error left by reading past the last certificate.
  bool load_identity(const std::string& cert_pem, const std::string& key_pem) {
    BIO* certs = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* leaf = PEM_read_bio_X509_AUX(certs, nullptr, nullptr, nullptr);
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(ssl, leaf) == 1;
    X509_free(leaf);
    while (ok) {
      X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
      if (extra == nullptr) break;
      if (SSL_CTX_add0_chain_cert(ssl, extra) != 1) {
        X509_free(extra);
        ok = false;
      }
    }
    BIO_free(certs);
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ssl, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(key_bio);
    ERR_clear_error();
    return ok;
  }

  // Applies the change under `mu` and counts it as an event. Waiters are woken after the lock is
  // released.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
      ++events;
    }
    cv.notify_all();
  }

  // Counts a request the client walked away from, unless the server itself
  // is closing the connection.
  void note_abandoned() {
    // The destructor's shutdowns also end these waits, so a request cut off while stopping is not
    // counted.
    note([&] {
      if (!stopping) ++abandoned;
    });
  }

  // The handler is copied under `mu` and called outside it, under handler_mu alone. A handler can
  // therefore call push_reply or the counters without deadlocking, and it runs before its request
  // appears in requests().
  Reply next_reply(const RecordedRequest& request) {
    std::function<Reply(const RecordedRequest&)> by_request;
    {
      std::lock_guard lock(mu);
      if (!script.empty()) {
        Reply r = std::move(script.front());
        script.pop_front();
        return r;
      }
      if (!handler) return default_reply;
      by_request = handler;
    }
    std::lock_guard one_at_a_time(handler_mu);
    return by_request(request);
  }

  // False when the server is stopping before `delay` has passed.
  bool pause(std::chrono::milliseconds delay) {
    // wait_for returns the predicate's value, true when stopping, so the result is negated.
    std::unique_lock lock(mu);
    return !stop_cv.wait_for(lock, delay, [&] { return stopping; });
  }

  void serve(Conn& conn, uint64_t connection_id) {
    std::string in;
    for (;;) {
      auto parsed = RequestReader(conn, in).read();
      if (!parsed) return;
      parsed->record.connection_id = connection_id;
      // Copied so the reply can be chosen from the request before the copy is moved into
      // `requests`.
      RecordedRequest record = parsed->record;
      Reply reply = next_reply(record);
      note([&] { requests.push_back(std::move(record)); });

      // Hang sends nothing and waits for the client to give up, which counts as an abandoned
      // request.
      if (reply.action == Reply::Action::Hang) {
        conn.wait_for_close();
        note_abandoned();
        return;
      }
      if (reply.action == Reply::Action::DropBeforeHead) return;
      // The delay comes before anything is written. If the server stops during it, the connection
      // ends at once.
      if (reply.delay.count() > 0 && !pause(reply.delay)) return;

      // Raw actions write the body verbatim with no status line or headers.
      if (reply.action == Reply::Action::RawThenClose ||
          reply.action == Reply::Action::RawThenHold) {
        const bool written = conn.write_all(reply.body);
        if (reply.action == Reply::Action::RawThenHold) {
          // A client that stops reading and closes mid-write abandons it too.
          if (written) conn.wait_for_close();
          note_abandoned();
        }
        return;
      }

      if (reply.action == Reply::Action::DropMidBody ||
          reply.action == Reply::Action::StallMidBody) {
        // The head announces the full length but only half the body follows: a 10-byte body gives
        // "Content-Length: 10" and 5 bytes.
        std::string partial = response_head(reply, *parsed, reply.body.size());
        partial.append(reply.body, 0, reply.body.size() / 2);
        const bool written = conn.write_all(partial);
        if (reply.action == Reply::Action::StallMidBody) {
          if (written) conn.wait_for_close();
          note_abandoned();
        }
        return;
      }

      std::string answer = response_head(reply, *parsed, reply.body.size());
      answer += reply.body;
      if (!conn.write_all(answer)) {
        // A failed write counts as abandoned only for a delayed reply.
        if (reply.delay.count() > 0) note_abandoned();
        return;
      }
      if (!parsed->keep_alive) return;
    }
  }

  void session(int fd, uint64_t connection_id) {
    // A write to a connection the client has closed fails instead of
    // raising SIGPIPE (TLS writes go through OpenSSL's own write()).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Affects only this thread's signal mask, so the process's SIGPIPE handling is left as it was.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    SSL* tls = nullptr;
    bool ready = true;
    if (ssl != nullptr) {
      tls = SSL_new(ssl);
      ready = tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_accept(tls) == 1;
      ERR_clear_error();
      if (!ready) {
        note([&] {
          // A failure while stopping is not counted, since the destructor's shutdown can break a
          // handshake in progress.
          if (!stopping) ++handshake_failures;
        });
      }
    }
    {
      Conn conn(fd, tls);
      if (ready) serve(conn, connection_id);
      // Runs before the SSL object is freed at the end of this block, and wakes a client still
      // waiting on the socket.
      conn.shutdown();
    }
    note([&] { live.remove(fd); });
    ::close(fd);
  }

  void accept_loop() {
    // Connection ids start at 1 for each server, in the order of acceptance.
    uint64_t next_id = 1;
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Any other error, such as the one after the destructor shuts down the listening socket,
        // ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      {
        std::lock_guard lock(mu);
        // Checked under the lock that guards `live`, so a socket accepted after the stop is closed
        // here instead of getting a session.
        if (stopping) {
          ::close(fd);
          return;
        }
        live.push_back(fd);
      }
      const uint64_t id = next_id++;
      note([&] { ++connections; });
      // Only this thread grows `sessions`, and the destructor reads it after joining this thread.
      sessions.emplace_back([this, fd, id] { session(fd, id); });
    }
  }
};

HttpTestServer::HttpTestServer(const TestPki* tls)
    : tls_(tls != nullptr), impl_(std::make_unique<Impl>(tls)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding port 0 lets the system pick a free port, which getsockname then reports. errno is
  // saved before close can change it.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("test HTTP server cannot listen: ") +
                             std::strerror(error));
  }
  port_ = ntohs(address.sin_port);
  impl_->listen_fd = fd;
  // The thread holds the raw Impl pointer. The destructor joins it before `impl_` is released.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Wakes sessions sleeping in pause() so they return at once.
  impl_->stop_cv.notify_all();
  // Wakes the blocked accept().
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // After this join no new socket enters `live`, so the sweep below reaches every open session.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  {
    // Wakes every connection blocked in a read or a write.
    std::lock_guard lock(impl_->mu);
    for (const int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& session : impl_->sessions) session.join();
}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void HttpTestServer::push_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void HttpTestServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpTestServer::set_default_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can inspect it while sessions keep recording.
  return impl_->requests;
}

std::size_t HttpTestServer::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t HttpTestServer::requests_abandoned_by_client() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}

std::size_t HttpTestServer::connections_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live.size();
}

std::size_t HttpTestServer::tls_handshake_failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake_failures;
}

bool HttpTestServer::wait_for(const std::function<bool(const HttpTestServer&)>& done,
                              std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The event count is read before `done` runs, so a change made between that call and the wait
    // wakes it at once instead of being missed. `done` runs without `mu` held and may call the
    // locked getters. At the deadline it gets one last call.
    uint64_t seen = 0;
    {
      std::lock_guard lock(impl_->mu);
      seen = impl_->events;
    }
    if (done(*this)) return true;
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_until(lock, deadline, [&] { return impl_->events != seen; })) {
      lock.unlock();
      return done(*this);
    }
  }
}

}  // namespace orrery::test
