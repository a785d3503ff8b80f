#include "platform/http/http_client.h"

#include "platform/http/curl_engine.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/oneshot.h"

namespace orrery::platform::http {
namespace {

using Outcome = HttpResult<HttpResponse>;

// Lives in the send coroutine's frame: when the awaiting task is aborted the
// frame is destroyed at its suspension point and this takes the transfer out
// of the pool.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<detail::CurlEngine> engine, uint64_t id)
      : engine_(std::move(engine)), id_(id) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    if (!finished_) detail::cancel_transfer(engine_, id_);
  }
  void finished() { finished_ = true; }

 private:
  std::shared_ptr<detail::CurlEngine> engine_;
  uint64_t id_;
  bool finished_ = false;
};

// A coroutine of its own, with the engine as a parameter, so that the Task
// holds the pool alive and never touches the HttpClient object.
Task<Outcome> send_on(std::shared_ptr<detail::CurlEngine> engine, HttpRequest request) {
  if (const auto limit = request.timeout(); limit && *limit <= std::chrono::nanoseconds::zero()) {
    co_return make_http_error(HttpErrorKind::Send, "the request's time limit is zero", true);
  }
  auto [tx, rx] = oneshot<Outcome>();
  auto sender = std::make_shared<OneshotSender<Outcome>>(std::move(tx));
  const uint64_t id = detail::start_transfer(
      engine, std::move(request), [sender](Outcome outcome) { sender->send(std::move(outcome)); });
  TransferGuard guard(engine, id);
  std::optional<Outcome> outcome = co_await rx.recv();
  guard.finished();
  if (!outcome) {
    co_return make_http_error(HttpErrorKind::Send, "the transfer ended without an outcome");
  }
  co_return std::move(*outcome);
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create(RuntimeHandle runtime,
                                                       HttpClientOptions options) {
  detail::EngineSettings settings;
  settings.connect_timeout = options.connect_timeout;
  settings.pool_idle_timeout = options.pool_idle_timeout;
  settings.tcp_keepalive = options.tcp_keepalive;
  settings.http11_disable_connection_reuse = options.http11_disable_connection_reuse;
  settings.max_response_body_bytes = options.max_response_body_bytes;
  settings.tls = std::move(options.tls);
  auto engine = detail::make_curl_engine(std::move(runtime), std::move(settings));
  if (!engine.ok()) return std::move(engine).error();
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(engine).value()));
}

HttpClient::~HttpClient() = default;

Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  return send_on(engine_, std::move(request));
}

std::size_t HttpClient::transfers_in_flight_ForTest() const {
  return detail::transfers_in_flight(*engine_);
}

}  // namespace orrery::platform::http
