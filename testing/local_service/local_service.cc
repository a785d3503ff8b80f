// The local service's HTTP server: Boost.Beast on the service's own
// io_context and threads (a test peer, not the product, so it may own
// threads), plain HTTP/1.1 or HTTPS, keep-alive, one coroutine per
// connection on its own strand. Requests go to ServiceState, which decides
// the answer; the server only carries it out (delay, hang, drop, respond).

#include "local_service.h"

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "codec.h"
#include "gcs_store.h"
#include "service_state.h"
#include "test_ca.h"

namespace orrery::local_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Coroutines get (error_code, results...) tuples instead of exceptions, so every failed read or
// write is handled by checking ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An admin wait polls the request count at this interval. The poll runs on the connection's timer,
// so stop() can cut it short.
constexpr std::chrono::milliseconds kAdminPollInterval{2};

// What stop() needs to reach in a live connection. Touched only on the
// connection's strand (by its coroutine and by the closer stop() posts there).
struct Connection {
  // The timer takes the connection's strand executor, so close_later, which posts to that
  // executor, runs serialised with the connection's coroutine.
  explicit Connection(const asio::any_io_executor& executor) : timer(executor) {}
  tcp::socket* socket = nullptr;  // owned by the coroutine's stream; null once it ends
  asio::steady_timer timer;       // delays and admin waits
};

using ReadWriteHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

// A connection's byte stream behind a small virtual interface, so that Beast's
// HTTP reading and writing are compiled once for plain and TLS connections.
// Used only on the connection's strand.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = tcp::socket;  // for TLS on top (a CONNECT tunnel)

  // Beast needs these members (get_executor, the two async_*_some templates), and ssl::stream
  // needs lowest_layer() when TLS is layered over a ByteStream.
  virtual ~ByteStream() = default;
  virtual executor_type get_executor() = 0;
  virtual tcp::socket& socket() = 0;
  tcp::socket& lowest_layer() { return socket(); }

  // The templated handler is type-erased into ReadWriteHandler so that it can cross the virtual
  // read_some. If every buffer is empty, an empty buffer is passed on, which reads zero bytes.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& sequence) {
          // Reading into the first non-empty buffer is a valid partial read.
          asio::mutable_buffer target;
          for (auto it = asio::buffer_sequence_begin(sequence);
               it != asio::buffer_sequence_end(sequence); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
              target = *it;
              break;
            }
          }
          read_some(target, ReadWriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Only the buffer descriptors are copied into the vector, not the bytes they point to. The
  // caller's data must stay alive until the handler runs, as Asio requires.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& sequence) {
          write_some(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(sequence),
                                                     asio::buffer_sequence_end(sequence)),
                     ReadWriteHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  virtual void read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) = 0;
  virtual void write_some(std::vector<asio::const_buffer> buffers, ReadWriteHandler handler) = 0;
};

// The bare TCP socket, used for plain HTTP and for CONNECT-only connections.
class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  tcp::socket& socket() override { return socket_; }

 private:
  void read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, ReadWriteHandler handler) override {
    socket_.async_write_some(std::move(buffers), std::move(handler));
  }
  tcp::socket socket_;
};

// The caller must complete the server handshake through tls() before any request is read through
// this stream.
class TlsStream final : public ByteStream {
 public:
  TlsStream(tcp::socket socket, ssl::context& context) : stream_(std::move(socket), context) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  tcp::socket& socket() override { return stream_.next_layer(); }
  ssl::stream<tcp::socket>& tls() { return stream_; }

 private:
  void read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, ReadWriteHandler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }
  ssl::stream<tcp::socket> stream_;
};

// TLS inside a connection's byte stream: the tunnel a client opens with
// CONNECT through this service as its proxy (plain or TLS itself).
class TunnelStream final : public ByteStream {
 public:
  // stream_ keeps a reference to *outer_. outer_ is declared first, so it is built before stream_
  // and destroyed after it.
  TunnelStream(std::unique_ptr<ByteStream> outer, ssl::context& context)
      : outer_(std::move(outer)), stream_(*outer_, context) {}
  executor_type get_executor() override { return outer_->get_executor(); }
  // close and shutdown on a tunnel reach the real TCP socket under both TLS layers.
  tcp::socket& socket() override { return outer_->socket(); }
  ssl::stream<ByteStream&>& tls() { return stream_; }

 private:
  void read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, ReadWriteHandler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }
  std::unique_ptr<ByteStream> outer_;
  ssl::stream<ByteStream&> stream_;
};

// A request's head as the service sees it; the body comes separately.
IncomingRequest to_incoming(const http::request_header<>& request, uint64_t connection_id,
                            bool tls) {
  IncomingRequest in;
  in.connection_id = connection_id;
  in.tls = tls;
  in.method = std::string(request.method_string());
  in.target = std::string(request.target());
  // Every field is copied in arrival order, duplicates included. The three optional fields below
  // take the first occurrence only.
  for (const auto& field : request) {
    in.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  const auto optional_field = [&](http::field name) -> std::optional<std::string> {
    const auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    return std::string(it->value());
  };
  in.content_length = optional_field(http::field::content_length);
  in.transfer_encoding = optional_field(http::field::transfer_encoding);
  in.expect = optional_field(http::field::expect);
  return in;
}

// Reads a body of known length straight into its string, in large reads
// rather than through the parser's buffer (bytes already read past the head
// first), and digests an upload's piece by piece as it arrives, while each
// piece is still in the cache. False when the connection fails.
asio::awaitable<bool> read_body(ByteStream& stream, beast::flat_buffer& buffer, uint64_t length,
                                IncomingRequest& in) {
  // Each read is capped at 1 MiB.
  constexpr size_t kLargestRead = 1 << 20;
  std::optional<codec::Md5> md5;
  uint32_t crc32c = 0;
  // Only targets that may be uploads pay for MD5 and CRC32C. For other targets, digest() returns
  // at once.
  if (GcsStore::is_upload_target(in.target)) md5.emplace();
  const auto digest = [&](std::string_view piece) {
    if (!md5) return;
    md5->update(piece);
    crc32c = codec::crc32c(piece, crc32c);
  };
  // The string is sized to the declared length once, so each read writes straight into place.
  in.body.resize(length);
  // Bytes the header read pulled in are used first. buffer_copy stops at the body's length, so
  // pipelined bytes of the next request stay in `buffer` for the next header read.
  size_t have = asio::buffer_copy(asio::buffer(in.body), buffer.data());
  buffer.consume(have);
  digest(std::string_view(in.body.data(), have));
  while (have < length) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(in.body.data() + have, std::min<uint64_t>(kLargestRead, length - have)),
        kTuple);
    // On failure the body is left partly filled and has no digests. The caller then ends the
    // connection.
    if (ec) co_return false;
    digest(std::string_view(in.body.data() + have, n));
    have += n;
  }
  // CRC32C is chained over the pieces, starting from 0, so it equals the CRC of the whole body.
  if (md5) in.digests = BodyDigests{md5->digest(), crc32c};
  co_return true;
}

}  // namespace

class LocalService::Server {
 public:
  Server(ServiceState& state, const Options& options) : state_(state), options_(options) {}

  // The destructor stops the server, so it joins the threads before any member they use is
  // destroyed.
  ~Server() { stop(); }

  bool start(std::string* error) {
    beast::error_code ec;
    // The listener's certificate covers localhost and both loopback addresses.
    if (options_.tls) {
      ssl_ = make_tls_context({"localhost"}, {"127.0.0.1", "::1"}, error);
      if (!ssl_) return false;
    }
    if (options_.own_stage) {
      const std::string_view authority = kOwnStageAuthority;
      // The tunnel certificate names the host part of kOwnStageAuthority, cut at the last ':'. For
      // example, "host:443" gives "host".
      tunnel_ssl_ =
          make_tls_context({std::string(authority.substr(0, authority.rfind(':')))}, {}, error);
      if (!tunnel_ssl_) return false;
    }
    // The server binds to loopback only. The port actually bound is read back at 595, so a port
    // option of 0 yields a system-chosen port.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (error != nullptr) *error = "cannot listen on 127.0.0.1: " + ec.message();
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    // The accept loop is queued before any thread runs the io_context. It starts when the first
    // thread calls run().
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    // The work guard keeps each run() from returning while the service is idle. Only stop()
    // releases it.
    for (uint32_t i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return true;
  }

  // Closes the listener and every connection, lets the coroutines end and
  // joins the threads.
  void stop() {
    {
      // Setting stopping_ under the same mutex that enroll takes closes a race. A connection that
      // enrolls concurrently is either already in the map, where close_later reaches it, or sees
      // stopping_ and closes itself. A second stop() returns here.
      std::lock_guard lock(connections_mutex_);
      if (stopping_.exchange(true)) return;
      for (const auto& [id, connection] : connections_) close_later(connection);
    }
    // The acceptor lives on its own strand and is not thread-safe, so it is closed there. Its
    // pending accept then fails and accept_loop ends.
    asio::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    // Once the guard is gone, each run() returns after every coroutine has finished, so the joins
    // below do not hang while connections are closing.
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  uint16_t port() const { return port_; }

 private:
  // A server context with a certificate of the CA for these names.
  std::unique_ptr<ssl::context> make_tls_context(const std::vector<std::string>& dns_names,
                                                 const std::vector<std::string>& ip_addresses,
                                                 std::string* error) const {
    // The CA from the options is used first, then the process-wide one. Without either, TLS cannot
    // be set up.
    const auto ca = options_.ca ? options_.ca : TestCa::process_wide();
    if (!ca) {
      if (error != nullptr) *error = "no test CA";
      return nullptr;
    }
    auto issued = ca->issue(dns_names, ip_addresses, error);
    if (!issued) return nullptr;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off, which leaves TLS 1.2 and later.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain(asio::buffer(issued->certificate_pem), ec);
    if (!ec) {
      context->use_private_key(asio::buffer(issued->private_key_pem), ssl::context::pem, ec);
    }
    if (ec) {
      if (error != nullptr) *error = "TLS set-up failed: " + ec.message();
      return nullptr;
    }
    return context;
  }

  // Posted to the connection's strand, so the socket pointer is read where the coroutine alone
  // writes it. Cancelling the timer wakes a pending delay or admin wait. The captured shared_ptr
  // keeps the Connection alive until the closer has run.
  static void close_later(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->timer.get_executor(), [connection] {
      beast::error_code ignored;
      connection->timer.cancel();
      if (connection->socket != nullptr) connection->socket->close(ignored);
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each accepted socket gets a strand of its own, on which its coroutine and its closer are
      // serialised.
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::any_io_executor(asio::make_strand(ioc_)), kTuple);
      // Stopping is checked before ec, so the error from the closed acceptor ends the loop. Other
      // accept errors are skipped.
      if (stopping_ || !acceptor_.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(socket.get_executor(), serve_connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    // Ids start at 1 and are unique across strands because the counter is atomic.
    const uint64_t id = ++next_connection_id_;
    auto connection = std::make_shared<Connection>(socket.get_executor());
    // enroll may run twice for one connection, first for the raw socket and again once the socket
    // has moved into its stream. The second call only repoints the socket pointer, because emplace
    // leaves the existing entry, which is the same Connection.
    const auto enroll = [&](tcp::socket& s) {
      std::lock_guard lock(connections_mutex_);
      connection->socket = &s;
      if (stopping_) {
        beast::error_code ignored;
        s.close(ignored);
      }
      connections_.emplace(id, connection);
    };
    std::unique_ptr<ByteStream> stream;
    bool handshake_done = true;
    // With its own stage, an HTTPS service also takes plain connections that
    // only ask for the tunnel to it: a client names its proxy as http://.
    bool connect_only = false;
    if (ssl_ && tunnel_ssl_) {
      enroll(socket);
      // message_peek looks at the first byte without consuming it, so a TLS handshake that follows
      // still sees its whole record. 0x16 is the TLS handshake record type. Anything else is taken
      // as plain HTTP, which may only ask for the tunnel. A failed peek falls through to the TLS
      // branch.
      uint8_t first = 0;
      auto [ec, n] =
          co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, kTuple);
      constexpr uint8_t kTlsHandshakeRecord = 0x16;
      connect_only = !ec && n == 1 && first != kTlsHandshakeRecord;
    }
    if (connect_only) {
      stream = std::make_unique<PlainStream>(std::move(socket));
      enroll(stream->socket());
    } else if (ssl_) {
      auto tls = std::make_unique<TlsStream>(std::move(socket), *ssl_);
      enroll(tls->socket());
      // A failed handshake skips serving entirely, and the connection is cleaned up below.
      auto [ec] = co_await tls->tls().async_handshake(ssl::stream_base::server, kTuple);
      handshake_done = !ec;
      stream = std::move(tls);
    } else {
      stream = std::make_unique<PlainStream>(std::move(socket));
      enroll(stream->socket());
    }
    // serve_requests returns true only after it has granted a CONNECT to the own stage. Only then
    // is TLS started inside the existing stream. Requests through a tunnel are marked as TLS.
    if (handshake_done &&
        co_await serve_requests(*stream, *connection, id, ssl_ != nullptr && !connect_only,
                                connect_only) &&
        tunnel_ssl_) {
      // The client asked for a tunnel to the own stage: TLS as that host,
      // then its requests as any other.
      auto tunnel = std::make_unique<TunnelStream>(std::move(stream), *tunnel_ssl_);
      auto [ec] = co_await tunnel->tls().async_handshake(ssl::stream_base::server, kTuple);
      if (!ec && !stopping_) co_await serve_requests(*tunnel, *connection, id, true);
    }
    // The socket pointer is cleared under the lock before the stream that owns the socket is
    // destroyed at the coroutine's end. From then on, a close_later from stop() finds null and
    // leaves the socket alone.
    std::lock_guard lock(connections_mutex_);
    connection->socket = nullptr;
    connections_.erase(id);
  }

  // Answers `status` with a text body and closes the connection.
  static asio::awaitable<void> refuse(ByteStream& stream, unsigned version, http::status status,
                                      std::string text) {
    http::response<http::string_body> refused{status, version};
    refused.set(http::field::content_type, "text/plain");
    refused.body() = std::move(text);
    // keep_alive(false) sends "Connection: close", and prepare_payload sets Content-Length. Every
    // caller ends the connection after this write.
    refused.keep_alive(false);
    refused.prepare_payload();
    co_await http::async_write(stream, refused, kTuple);
  }

  // Serves requests until the connection ends (false) or the client has
  // been granted a tunnel to the own stage (true). `connect_only`: a plain
  // connection to an HTTPS service, which may ask for that tunnel only.
  asio::awaitable<bool> serve_requests(ByteStream& stream, Connection& connection, uint64_t id,
                                       bool tls, bool connect_only = false) {
    // The buffer outlives each request, so bytes that arrive pipelined after one request become
    // the start of the next.
    beast::flat_buffer buffer;
    for (;;) {
      // Beast parsers serve one message each, so a fresh parser is made per request. Headers are
      // capped at 1 MiB, and bodies are not capped at all.
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
        co_return false;
      }
      if (parser.get().method() == http::verb::connect) {
        // A proxy for the own stage only; the client sends nothing more
        // before it reads the answer.
        if (tunnel_ssl_ && parser.get().target() == kOwnStageAuthority && buffer.size() == 0) {
          static constexpr std::string_view kEstablished =
              "HTTP/1.1 200 Connection established\r\n\r\n";
          // The answer is written raw instead of through Beast. Success returns true, which tells
          // serve_connection to start the tunnel.
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kEstablished), kTuple);
          co_return !ec;
        }
        // Named first: GCC 12 may copy a temporary argument of a coroutine
        // shallowly.
        std::string why = "this service tunnels only to " + std::string(kOwnStageAuthority) +
                          (tunnel_ssl_ ? "\n" : ", and only with its own stage\n");
        co_await refuse(stream, parser.get().version(), http::status::forbidden, std::move(why));
        co_return false;
      }
      // On a connection that peeked as plain HTTP to an HTTPS service, anything but CONNECT is
      // answered 400 and the connection is closed.
      if (connect_only) {
        std::string why =
            "this service speaks HTTPS; a plain connection may only ask for the tunnel to " +
            std::string(kOwnStageAuthority) + "\n";
        co_await refuse(stream, parser.get().version(), http::status::bad_request, std::move(why));
        co_return false;
      }
      // Clients that announce a body with "Expect: 100-continue" wait for
      // this interim answer before sending it.
      const auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        // The 100 Continue is sent before the service decides anything, even when the request will
        // be refused.
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        if (auto [ec, n] = co_await http::async_write(stream, go_on, kTuple); ec) co_return false;
      }
      // Keep-alive and version are taken from the head now, before the parser's body is moved out.
      const bool keep_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();
      IncomingRequest incoming = to_incoming(parser.get(), id, tls);
      // Only a declared, unchunked, unfinished body goes through read_body. A chunked body, or one
      // with no length, is read by Beast into the parser. A request with no body skips both.
      if (!parser.is_done() && parser.content_length() && !parser.chunked()) {
        if (!co_await read_body(stream, buffer, *parser.content_length(), incoming)) {
          co_return false;
        }
      } else if (!parser.is_done()) {
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) {
          co_return false;
        }
        incoming.body = std::move(parser.get().body());
      }

      Outcome outcome;
      if (ServiceState::is_admin_target(incoming.target)) {
        auto admin = state_.handle_admin(incoming);
        // An admin wait polls request_count on the connection's timer until the count is reached,
        // the deadline passes or the service stops. A cancel from close_later ends the sleep
        // early, and the loop's stopping_ test then ends the wait.
        if (auto* wait = std::get_if<AdminWait>(&admin)) {
          while (!stopping_ && std::chrono::steady_clock::now() < wait->deadline &&
                 state_.request_count(wait->endpoint) < wait->count) {
            connection.timer.expires_after(kAdminPollInterval);
            co_await connection.timer.async_wait(kTuple);
          }
          outcome = state_.admin_wait_result(*wait);
        } else {
          outcome = std::get<Outcome>(std::move(admin));
        }
      } else {
        outcome = state_.handle(std::move(incoming));
      }
      // When stopping, nothing is sent, even if the service has already decided an answer.
      if (stopping_) co_return false;

      // The delay runs on the connection's timer, so stop() can cancel it. The stopping_ check
      // afterwards drops the answer in that case.
      if (outcome.delay_ms > 0) {
        connection.timer.expires_after(std::chrono::milliseconds(outcome.delay_ms));
        co_await connection.timer.async_wait(kTuple);
        if (stopping_) co_return false;
      }
      // A hang reads and discards until the client closes or stop() closes the socket. Both make
      // the read fail.
      if (outcome.action == AnswerAction::Hang) {
        // Never answer; read (and discard) until the client gives up.
        char sink[512];
        for (;;) {
          if (auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple); ec) {
            co_return false;
          }
        }
      }
      // A drop closes both directions with no answer, so the client sees the connection end
      // mid-request.
      if (outcome.action == AnswerAction::Drop) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
        co_return false;
      }

      http::response<http::string_body> response;
      response.version(version);
      response.result(outcome.status);
      // insert adds each header, so repeated names from the outcome all stay in the answer.
      for (const auto& h : outcome.headers) response.insert(h.name, h.value);
      response.body() = std::move(outcome.body);
      response.keep_alive(keep_alive);
      response.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(stream, response, kTuple); ec) co_return false;
      // Only the sending half is shut down, so the client reads the whole answer and then EOF. The
      // socket closes when the coroutine ends.
      if (!keep_alive) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return false;
      }
    }
  }

  ServiceState& state_;
  const Options options_;
  asio::io_context ioc_;
  // This guard is what keeps the threads in run() until stop() resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  // The acceptor has its own strand, which is why stop() posts its close there.
  tcp::acceptor acceptor_{asio::make_strand(ioc_)};
  std::unique_ptr<ssl::context> ssl_;         // the listener's TLS (Options::tls)
  std::unique_ptr<ssl::context> tunnel_ssl_;  // TLS in a CONNECT tunnel (Options::own_stage)
  uint16_t port_ = 0;
  // The counter is incremented from coroutines on different strands, hence atomic.
  std::atomic<uint64_t> next_connection_id_{0};
  // Coroutines read stopping_ without the mutex, so it is atomic. It is set only under
  // connections_mutex_.
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;  // guards connections_ and the enrolment/stopping hand-off
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
};

namespace {

// Lean options turn off row keeping and both body limits. A thread count of 0 defaults to 8 when
// lean and 2 otherwise.
Options resolved(Options options) {
  if (options.lean) {
    options.keep_rows = false;
    options.full_body_limit = 0;
    options.body_prefix_limit = 0;
  }
  if (options.threads == 0) options.threads = options.lean ? 8 : 2;
  return options;
}

}  // namespace

// ServiceState is built from the resolved options_, not from the caller's raw options.
LocalService::LocalService(Options options)
    : options_(resolved(std::move(options))), state_(std::make_unique<ServiceState>(options_)) {}

LocalService::~LocalService() { stop(); }

// server_ is set only after a successful start, so a failed start can be tried again. The failed
// Server is destroyed, and its destructor has no threads to join.
bool LocalService::start(std::string* error) {
  if (server_) {
    if (error != nullptr) *error = "already started";
    return false;
  }
  auto server = std::make_unique<Server>(*state_, options_);
  if (!server->start(error)) return false;
  server_ = std::move(server);
  return true;
}

// server_ is kept after stopping, so a later start() reports "already started".
void LocalService::stop() {
  if (server_) server_->stop();
}

// Before start() the port, and so the port in base_url, is 0.
uint16_t LocalService::port() const { return server_ ? server_->port() : 0; }
std::string LocalService::scheme() const { return options_.tls ? "https" : "http"; }
std::string LocalService::base_url() const {
  return scheme() + "://127.0.0.1:" + std::to_string(port());
}

// The CA certificate is returned only for a TLS service. It is empty when no CA is available.
std::string LocalService::ca_certificate_pem() const {
  if (!options_.tls) return {};
  const auto ca = options_.ca ? options_.ca : TestCa::process_wide();
  return ca ? ca->certificate_pem() : std::string();
}

// The script, request and settings calls below forward to ServiceState, which owns all state and
// its locking.
void LocalService::script(const Route& route, Answer answer, uint32_t times) {
  state_->script(route, std::move(answer), times);
}
void LocalService::script(Endpoint endpoint, Answer answer, uint32_t times) {
  state_->script(Route::of(endpoint), std::move(answer), times);
}
void LocalService::clear_scripts() { state_->clear_scripts(); }
size_t LocalService::pending_answers() const { return state_->pending_answers(); }

// nullopt stands for every endpoint in the request queries and waits.
std::vector<RecordedRequest> LocalService::requests() const {
  return state_->requests(std::nullopt);
}
std::vector<RecordedRequest> LocalService::requests(Endpoint endpoint) const {
  return state_->requests(endpoint);
}
size_t LocalService::request_count() const { return state_->request_count(std::nullopt); }
size_t LocalService::request_count(Endpoint endpoint) const {
  return state_->request_count(endpoint);
}
bool LocalService::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait_for_requests(std::nullopt, count, timeout);
}
bool LocalService::wait_for_requests(Endpoint endpoint, size_t count,
                                     std::chrono::milliseconds timeout) const {
  return state_->wait_for_requests(endpoint, count, timeout);
}
void LocalService::clear_requests() { state_->clear_requests(); }

ServiceSettings LocalService::settings() const { return state_->settings(); }
void LocalService::update_settings(const std::function<void(ServiceSettings&)>& edit) {
  state_->update_settings(edit);
}
void LocalService::reset() { state_->reset(); }

std::string LocalService::issue_scoped_token() { return state_->issue_scoped_token(); }
void LocalService::revoke_scoped_tokens() { state_->revoke_scoped_tokens(); }
// The GcsStore belongs to the ServiceState, so the reference lives as long as this LocalService.
GcsStore& LocalService::gcs() { return state_->gcs(); }

void LocalService::create_channel(const ChannelKey& key, std::optional<std::string> offset_token) {
  state_->create_channel(key, std::move(offset_token));
}
bool LocalService::set_uncommitted_data(const ChannelKey& key, bool uncommitted) {
  return state_->set_uncommitted_data(key, uncommitted);
}

bool LocalService::update_channel_status(const ChannelKey& key,
                                         const std::function<void(ChannelStatus&)>& edit) {
  return state_->update_channel_status(key, edit);
}
std::optional<ChannelSnapshot> LocalService::channel(const ChannelKey& key) const {
  return state_->channel(key);
}
std::vector<ChannelSnapshot> LocalService::channels() const { return state_->channels(); }

// The path comes from a macro that must be defined when this file is compiled.
std::string standalone_program_path() { return ORRERY_LOCAL_SERVICE_PROGRAM; }

}  // namespace orrery::local_service
