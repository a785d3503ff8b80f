#pragma once

// Errors of the HTTP transport. An HttpError is an immutable ErrorObject, so a
// caller can keep it as the `source_error` of its own error without copying.
// Display and debug texts never repeat a header value, a body or a URL: they
// say what failed and why.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace orrery::platform::http {

enum class HttpErrorKind : uint8_t {
  // The request was refused before anything was sent: an unparsable URL, an
  // invalid header name or value, a query or form that cannot be encoded, a
  // zero timeout.
  Builder,
  // No usable connection: name resolution, TCP connect, TLS handshake or
  // certificate verification failed (or the time limit passed meanwhile).
  Connect,
  // The connection was established but failed before the head of the answer
  // (status line and headers) had fully arrived.
  Send,
  // The answer's head arrived but its body could not be read to the end.
  Body,
  // The answer is malformed in a way that makes it unreadable: conflicting
  // Content-Length headers. Sending again would not mend it.
  InvalidResponse,
  // The answer's head or body is larger than the client accepts (or its
  // declared length is), so reading stopped. Sending again would not mend it.
  ResponseTooLarge,
};

// "Builder", "Connect", "Send", "Body", "InvalidResponse", "ResponseTooLarge".
std::string_view to_string(HttpErrorKind kind);

class HttpError final : public ErrorObject {
 public:
  // `detail` must not hold a header value, a body or a URL.
  HttpError(HttpErrorKind kind, std::string detail, bool timeout = false, int32_t library_code = 0);

  HttpErrorKind kind() const { return kind_; }
  // Whether the whole-request time limit ended the request.
  bool is_timeout() const { return timeout_; }
  bool is_builder() const { return kind_ == HttpErrorKind::Builder; }
  bool is_connect() const { return kind_ == HttpErrorKind::Connect; }
  bool is_body() const { return kind_ == HttpErrorKind::Body; }
  // The transport library's own code (0 when none), for logs and tests.
  int32_t library_code() const { return library_code_; }
  const std::string& detail() const { return detail_; }

  // "error sending request: ...", "error reading response body: ...", ...
  std::string display() const override;
  // `HttpError { kind: Send, timeout: false, code: 7, detail: "..." }`
  std::string debug() const override;

 private:
  HttpErrorKind kind_;
  bool timeout_;
  int32_t library_code_;
  std::string detail_;
};

using SharedHttpError = std::shared_ptr<const HttpError>;

SharedHttpError make_http_error(HttpErrorKind kind, std::string detail, bool timeout = false,
                                int32_t library_code = 0);

// A value or a shared HttpError.
template <class T>
using HttpResult = Result<T, SharedHttpError>;

}  // namespace orrery::platform::http
