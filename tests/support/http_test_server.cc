#include "support/http_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <strings.h>

#include <thread>

#include "support/test_pki.h"

namespace orrery::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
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
  explicit Impl(const TestPki* pki) : ssl(asio::ssl::context::tls_server) {
    if (pki != nullptr) {
      ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
      ssl.use_certificate_chain(asio::buffer(pki->server_cert_pem()));
      ssl.use_private_key(asio::buffer(pki->server_key_pem()), asio::ssl::context::pem);
    }
  }

  // Guarded by `mu`.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t events = 0;
  std::deque<Reply> script;
  Reply default_reply = Reply::with(200, "ok");
  std::function<Reply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t abandoned = 0;
  std::size_t handshake_failures = 0;

  asio::ssl::context ssl;
  // Declared last: destroyed first, which destroys the sessions' frames
  // (they point into this object) while everything else is still alive.
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
      ++events;
    }
    cv.notify_all();
  }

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
    return by_request(request);
  }

  template <class Stream>
  static tcp::socket& raw_socket(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
  }

  // Reads until the client closes the connection.
  template <class Stream>
  awaitable<void> wait_for_close(Stream& stream) {
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(
          asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (ec) co_return;
    }
  }

  template <class Stream>
  awaitable<void> serve(Stream& stream, uint64_t connection_id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256ull << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      auto request = parser.release();

      RecordedRequest record;
      record.connection_id = connection_id;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.transfer_encoding = request.find(http::field::transfer_encoding) != request.end();
      record.expect = request.find(http::field::expect) != request.end();
      record.body = std::move(request.body());
      Reply reply = next_reply(record);
      note([&] { requests.push_back(std::move(record)); });

      if (reply.action == Reply::Action::Hang) {
        co_await wait_for_close(stream);
        note([&] { ++abandoned; });
        co_return;
      }
      if (reply.action == Reply::Action::DropBeforeHead) {
        beast::error_code ignored;
        raw_socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(asio::as_tuple(use_awaitable));
      }

      if (reply.action == Reply::Action::RawThenClose ||
          reply.action == Reply::Action::RawThenHold) {
        auto [rec, rn] = co_await asio::async_write(
            stream, asio::buffer(reply.body.data(), reply.body.size()), asio::as_tuple(use_awaitable));
        if (reply.action == Reply::Action::RawThenHold) {
          // A client that stops reading and closes mid-write abandons it too.
          if (!rec) co_await wait_for_close(stream);
          note([&] { ++abandoned; });
          co_return;
        }
        beast::error_code ignored;
        raw_socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }

      http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                  request.version()};
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      response.prepare_payload();
      response.keep_alive(request.keep_alive());

      if (reply.action == Reply::Action::DropMidBody ||
          reply.action == Reply::Action::StallMidBody) {
        http::response_serializer<http::string_body> serializer(response);
        auto [hec, hn] = co_await http::async_write_header(stream, serializer,
                                                          asio::as_tuple(use_awaitable));
        if (!hec) {
          co_await asio::async_write(stream, asio::buffer(reply.body.data(), reply.body.size() / 2),
                                     asio::as_tuple(use_awaitable));
        }
        if (reply.action == Reply::Action::StallMidBody) {
          co_await wait_for_close(stream);
          note([&] { ++abandoned; });
          co_return;
        }
        beast::error_code ignored;
        raw_socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }

      auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(use_awaitable));
      if (wec) {
        if (reply.delay.count() > 0) note([&] { ++abandoned; });
        co_return;
      }
      if (!request.keep_alive()) co_return;
    }
  }

  awaitable<void> session(tcp::socket socket, uint64_t connection_id, bool tls) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, connection_id);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(use_awaitable));
    if (ec) {
      note([&] { ++handshake_failures; });
      co_return;
    }
    co_await serve(stream, connection_id);
    beast::error_code ignored;
    raw_socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
  }

  awaitable<void> accept_loop(bool tls) {
    uint64_t next_id = 1;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      const uint64_t id = next_id++;
      note([&] { ++connections; });
      asio::co_spawn(io, session(std::move(socket), id, tls), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer(const TestPki* tls)
    : tls_(tls != nullptr), impl_(std::make_unique<Impl>(tls)) {
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(tls_), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  impl_->io.stop();
  impl_->thread.join();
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

std::size_t HttpTestServer::tls_handshake_failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake_failures;
}

bool HttpTestServer::wait_for(const std::function<bool(const HttpTestServer&)>& done,
                              std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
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
