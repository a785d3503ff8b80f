#pragma once

// The HTTP client: HTTP/1.1 and HTTP/2 over TLS (negotiated by ALPN), plain
// HTTP/1.1, one connection pool per client, driven by the runtime.
//
//   auto client = HttpClient::create(runtime, {}).value();
//   auto request = HttpRequestBuilder(HttpMethod::Post, "https://host/v1/rows")
//                      .bearer_auth(token)
//                      .query({{"requestId", id}})
//                      .timeout(std::chrono::seconds(30))
//                      .body(std::move(stream))
//                      .build();
//   if (!request) return request.error();               // refused before sending
//   HttpResult<HttpResponse> answer = co_await client->send(std::move(request).value());
//   if (!answer) ...answer.error()->is_timeout()...       // no answer head
//   auto body = answer->bytes();                          // or text()
//
// Redirects are never followed, bodies are never decompressed, request bodies
// always carry an exact Content-Length. Peer and host-name verification are
// always on.
//
// Thread contract: a client is safe to share between tasks and threads; send
// may run concurrently from any number of tasks. Destroying the client does
// not cut sends already in flight: they finish (or are aborted) on their own,
// and the pool closes when the last of them ends.

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/base/result.h"
#include "platform/http/http_error.h"
#include "platform/http/http_request.h"
#include "platform/http/http_response.h"
#include "platform/http/tls_options.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace orrery::platform::http {

namespace detail {
class CurlEngine;
}

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // Pooled connections idle for longer are closed.
  std::chrono::seconds pool_idle_timeout{90};
  // TCP keep-alive idle time and probe interval; 0 turns keep-alive off.
  std::chrono::seconds tcp_keepalive{60};
  // HTTP/1.1 only, a new connection per request, no TCP keep-alive.
  bool http11_disable_connection_reuse = false;
  // Longer response bodies fail as ResponseTooLarge.
  std::size_t max_response_body_bytes = kDefaultMaxResponseBodyBytes;
  TlsOptions tls;
};

class HttpClient {
 public:
  // The client's I/O runs on `runtime`, which it keeps referenced. Fails
  // only when the transport library cannot start.
  static Result<std::unique_ptr<HttpClient>> create(RuntimeHandle runtime,
                                                    HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A builder for `method` and `url` (the URL is checked at build).
  HttpRequestBuilder request(HttpMethod method, std::string_view url) const {
    return HttpRequestBuilder(method, url);
  }

  // Sends the request and reads the whole answer. Resolves with the answer
  // once its body has been read or has failed after the head arrived (see
  // HttpResponse); with an HttpError when no complete answer head arrived
  // (kind Connect or Send, is_timeout() when the request's time limit ended
  // it) or the head was refused (kind InvalidResponse for conflicting
  // Content-Length headers, ResponseTooLarge for a head over
  // kMaxResponseHeadBytes). A zero time limit fails as a timeout without
  // sending anything.
  //
  // Aborting the awaiting task cancels the transfer: an HTTP/1.1 connection
  // in use is closed, an HTTP/2 stream is reset. The returned Task does not
  // refer to this client object.
  Task<HttpResult<HttpResponse>> send(HttpRequest request) const;

  // Transfers held by the pool now (started and not yet finished or cancelled).
  std::size_t transfers_in_flight_ForTest() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::CurlEngine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::CurlEngine> engine_;
};

}  // namespace orrery::platform::http
