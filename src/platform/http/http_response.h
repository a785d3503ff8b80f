#pragma once

// The answer of a sent request: status, head and the whole body, which the
// transfer has read into memory by the time the answer is handed out. When the
// head arrived but the body failed (a cut connection, the time limit, a body
// longer than the client's limit, which fails as ResponseTooLarge as soon as
// the head declares it or the bytes pass it), the answer still carries its
// status and headers and the body accessors report the failure.
//
// Thread contract: a plain value owned by one task at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_error.h"
#include "platform/http/http_request.h"

namespace orrery::platform::http {

// Largest response body a client reads unless its options say otherwise; a
// longer body, or one that declares a longer length, fails as ResponseTooLarge.
inline constexpr std::size_t kDefaultMaxResponseBodyBytes = std::size_t{64} << 20;
// Largest response head (status line and header lines, interim answers
// included) a client reads; a larger one fails as ResponseTooLarge. It is
// below libcurl's own limit on a whole head (300 KiB in newer versions); a
// single header line over libcurl's per-line limit (CURL_MAX_HTTP_HEADER,
// 100 KiB) fails as ResponseTooLarge too.
inline constexpr std::size_t kMaxResponseHeadBytes = std::size_t{256} << 10;

enum class HttpVersion : uint8_t { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1", "HTTP/2".
std::string_view to_string(HttpVersion version);

// The reason phrase of the statuses the library meets ("Not Found",
// "Service Unavailable", ...); "Unknown" for any other.
std::string_view status_reason(uint16_t status);

class HttpResponse {
 public:
  // `body_error` set: the body could not be read to its end and `body` is
  // whatever arrived before the failure (not handed out).
  HttpResponse(uint16_t status, HttpVersion version, HeaderFields headers,
               std::vector<uint8_t> body, SharedHttpError body_error = nullptr);

  uint16_t status() const { return status_; }
  HttpVersion version() const { return version_; }
  // In arrival order, names as received; none is marked sensitive.
  const HeaderFields& headers() const { return headers_; }
  // First value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the answer declares in its first Content-Length header;
  // none when it declares none or the value is not a decimal number.
  std::optional<uint64_t> content_length() const;

  // The whole body, or the error that cut it short. Consumes the body.
  HttpResult<std::vector<uint8_t>> bytes();
  // The whole body as text, invalid UTF-8 replaced by U+FFFD. Consumes the body.
  HttpResult<std::string> text();

 private:
  uint16_t status_;
  HttpVersion version_;
  HeaderFields headers_;
  std::vector<uint8_t> body_;
  SharedHttpError body_error_;
};

}  // namespace orrery::platform::http
