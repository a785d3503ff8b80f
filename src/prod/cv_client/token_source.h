#pragma once

// The token source of service calls. Every attempt of a call takes the bearer
// token to send from `get_cached_token`, names the kind of credentials with
// `get_auth_type`, and lets the source add headers of its own through
// `add_custom_headers`; when the service rejects a token (401 or 403) the
// executor asks `refresh_token` for a new one and then asks
// `get_cached_token` again.
//
// Thread contract: one source serves every call of a client; all operations
// may run at the same time on any runtime worker, and several refreshes may
// be pending at once (whether they share one fetch is up to the source).
// Only `refresh_token` may wait, inside the task it returns.

#include <string>

#include "platform/http/http_request.h"
#include "platform/runtime/task.h"
#include "util/auth_type.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client {

// Why a refresh is asked for: the API whose call was rejected, the reason
// ("401 error with client request") and the token the rejected attempt sent.
struct AuthRefreshTriggerPayload {
  std::string source;
  std::string reason;
  std::string token;
};

class AuthManager {
 public:
  virtual ~AuthManager() = default;

  // The token to send now, from what the source holds; never waits for the
  // network.
  virtual util::Result<std::string> get_cached_token() = 0;

  // Fixed for the source's lifetime; selects the token-type header.
  virtual util::AuthType get_auth_type() const = 0;

  // The request with the source's own headers added; most sources add none,
  // which is what this default does.
  virtual platform::http::HttpRequestBuilder add_custom_headers(
      platform::http::HttpRequestBuilder request) {
    return request;
  }

  // Completes with a new token, or an error. The task may resume on any
  // worker; dropping it abandons the refresh. After a success,
  // `get_cached_token` returns the new token.
  virtual platform::Task<util::Result<std::string>> refresh_token(
      AuthRefreshTriggerPayload payload) = 0;

  // Stops what the source runs in the background; success at once for a
  // source that runs nothing (this default).
  virtual util::Status shutdown() { return util::ok_status(); }

  // `shutdown`, with its result, returning only once the background work it
  // stopped has ended (so nothing of it touches the source's clock any
  // more). The source must outlive the call.
  virtual platform::Task<util::Status> shutdown_and_wait() { co_return shutdown(); }
};

}  // namespace orrery::prod::cv_client
