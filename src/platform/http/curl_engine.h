#pragma once

// Internal to the HTTP transport: one libcurl multi handle (one connection
// pool) driven by the runtime's I/O thread. Included only by the transport's
// own .cc files.
//
// Every curl call of an engine runs on the engine's strand, on the runtime's
// I/O thread: the socket and timer callbacks of the multi handle, adding and
// removing easy handles, and the per-transfer callbacks that curl makes from
// inside those calls (reading a request body, TLS set-up). No runtime worker
// is needed while a transfer is on the wire, so sends keep moving while every
// worker is busy. The public operations below are safe from any thread; they
// post to the strand.
//
// Lifetime: the owner (the HttpClient) and every send in flight hold a strong
// reference; handlers queued on the event loop hold weak ones, so the engine
// is destroyed once the client is gone and no transfer is running, whichever
// thread drops the last reference.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/http/http_error.h"
#include "platform/http/http_request.h"
#include "platform/http/http_response.h"
#include "platform/http/tls_options.h"
#include "platform/runtime/runtime.h"

namespace orrery::platform::http::detail {

struct EngineSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds pool_idle_timeout{90};
  std::chrono::seconds tcp_keepalive{60};
  bool http11_disable_connection_reuse = false;
  std::size_t max_response_body_bytes = kDefaultMaxResponseBodyBytes;
  TlsOptions tls;
};

// Receives the outcome of a transfer exactly once, on the engine's strand (the
// I/O thread), unless the transfer was cancelled first. It must not block and
// must not run task code: it hands the outcome to the waiting task, which
// resumes on a worker.
using TransferDone = std::function<void(HttpResult<HttpResponse>)>;

class CurlEngine;

// The engine's I/O runs on `runtime`'s I/O thread, whose event loop it keeps
// referenced.
Result<std::shared_ptr<CurlEngine>> make_curl_engine(RuntimeHandle runtime,
                                                     EngineSettings settings);

// Prepares the transfer on the calling thread and hands it to the strand.
// Returns the id that cancels it. A transfer that cannot be prepared reports
// its error through `done` as well.
uint64_t start_transfer(const std::shared_ptr<CurlEngine>& engine, HttpRequest request,
                        TransferDone done);

// Removes the transfer's easy handle on the strand if it is still running;
// `done` is then never called. Unknown or finished ids are ignored.
void cancel_transfer(const std::shared_ptr<CurlEngine>& engine, uint64_t id);

// Number of transfers currently held by the engine (any thread; a snapshot).
std::size_t transfers_in_flight(const CurlEngine& engine);

}  // namespace orrery::platform::http::detail
