#include "platform/metrics/prometheus_exporter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/runtime/asio_runtime.h"

namespace orrery::platform::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdleConnectionTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = std::uint64_t{16} * 1024;
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Pause after an accept failed for want of descriptors or memory: it doubles
// from the first to the longest while the failures go on.
constexpr std::chrono::milliseconds kFirstAcceptPause{100};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Failures that leave the pending connection queued, so accepting again at
// once fails the same way, for as long as the process lacks the resource.
bool is_resource_shortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == beast::error_code(ENFILE, beast::system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// One accepted connection: reads requests one after the other and answers
// each. Lives as long as an operation of it is pending; all its work runs on
// its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<PrometheusRecorder> recorder)
      : stream_(std::move(socket)), recorder_(std::move(recorder)) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleConnectionTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // The peer closed, went quiet or sent something that is not HTTP/1.1:
      // drop the connection.
      close();
      return;
    }
    const auto& request = parser_->get();
    response_ = {};
    response_.version(request.version());
    response_.keep_alive(request.keep_alive());
    if (request.method() == http::verb::get || request.method() == http::verb::head) {
      std::string body = recorder_->render();
      response_.result(http::status::ok);
      response_.set(http::field::content_type, kContentType);
      if (request.method() == http::verb::head) {
        response_.content_length(body.size());
      } else {
        response_.body() = std::move(body);
        response_.prepare_payload();
      }
    } else {
      response_.result(http::status::method_not_allowed);
      response_.set(http::field::allow, "GET, HEAD");
      response_.prepare_payload();
    }
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                        if (write_ec || !self->response_.keep_alive()) {
                          self->close();
                          return;
                        }
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  const std::shared_ptr<PrometheusRecorder> recorder_;
};

// The listening socket. Accepting, and the pause after an accept failed for
// want of resources, run on its strand; `close` may be called from any thread
// and is carried out there too.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<PrometheusRecorder> recorder)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        pause_timer_(strand_),
        recorder_(std::move(recorder)) {}

  // Opens, binds and listens. The reason on failure.
  std::optional<std::string> bind(const SocketAddress& address) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return "invalid address " + address.to_string() + ": " + ec.message();
    const tcp::endpoint endpoint(ip, address.port);
    const auto fail = [&](std::string_view step) -> std::optional<std::string> {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return std::string(step) + " " + address.to_string() + ": " + ec.message();
    };
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("cannot open a socket for");
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec); ec) {
      return fail("cannot set SO_REUSEADDR on");
    }
    if (acceptor_.bind(endpoint, ec); ec) return fail("cannot bind");
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return fail("cannot listen on");
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return std::nullopt;
  }

  uint16_t port() const { return port_; }

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->accept(); });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_timer_.cancel();
    });
  }

 private:
  void accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec,
                                                                               tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) {
        return;
      }
      if (is_resource_shortage(ec)) {
        self->pause_then_accept();
        return;
      }
      self->next_pause_ = kFirstAcceptPause;
      if (!ec) {
        std::make_shared<Session>(std::move(socket), self->recorder_)->start();
      }
      // Any other failure concerns that one connection
      // (reset while queued): on to the next at once.
      self->accept();
    });
  }

  // Waits, without holding a worker, before accepting again.
  void pause_then_accept() {
    pause_timer_.expires_after(next_pause_);
    next_pause_ = std::min<std::chrono::milliseconds>(next_pause_ * 2, kLongestAcceptPause);
    pause_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->accept();
    });
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;          // used on strand_ only (and by bind, before sharing)
  asio::steady_timer pause_timer_;  // used on strand_ only
  std::chrono::milliseconds next_pause_ = kFirstAcceptPause;  // used on strand_ only
  const std::shared_ptr<PrometheusRecorder> recorder_;
  uint16_t port_ = 0;
};

// Closes the listener when the serving task's frame goes away (abort).
struct CloseOnExit {
  std::shared_ptr<Listener> listener;
  ~CloseOnExit() { listener->close(); }
};

Task<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<PrometheusRecorder> recorder,
                 Clock& clock, Duration upkeep_interval) {
  CloseOnExit guard{listener};
  listener->start();
  for (;;) {
    co_await clock.sleep(upkeep_interval);
    recorder->run_upkeep();
  }
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string SocketAddress::to_string() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error syntax("invalid socket address syntax");
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return syntax;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits, so the value fits before the range check.
  if (!all_digits(port) || port.size() > 5) return syntax;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return syntax;
  out.port = static_cast<uint16_t>(value);
  out.ip = std::string(host);
  // inet_pton takes exactly the textual forms of an address (no host names,
  // no zone index, no shortened IPv4 forms).
  unsigned char buffer[16];
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, out.ip.c_str(), buffer) != 1) return syntax;
  return out;
}

Result<PrometheusExporter::Built> PrometheusExporter::build(const RuntimeHandle& runtime,
                                                            PrometheusExporterSettings settings,
                                                            QuantileSketchFactory make_sketch,
                                                            Clock* clock) {
  if (auto problem = settings.recorder.check_quantiles()) return Error(*problem);
  Clock& used_clock = clock != nullptr ? *clock : runtime.clock();
  auto recorder = std::make_shared<PrometheusRecorder>(std::move(settings.recorder),
                                                       std::move(make_sketch), used_clock);
  auto listener = std::make_shared<Listener>(asio_context(runtime), recorder);
  if (auto problem = listener->bind(settings.address)) return Error(*problem);
  const uint16_t port = listener->port();
  return Built{recorder, serve(std::move(listener), recorder, used_clock, settings.upkeep_interval),
               port};
}

}  // namespace orrery::platform::metrics
