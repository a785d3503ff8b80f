#pragma once

// The answer of a sent request: status, head and the whole body, which the
// transfer has read into memory by the time the answer is handed out. When the
// head arrived but the body failed (a cut connection, the time limit), the
// answer still carries its status and headers and the body accessors report
// the failure.
//
// Thread contract: a plain value owned by one task at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_error.h"
#include "platform/http/http_request.h"

namespace orrery::platform::http {

enum class HttpVersion : uint8_t { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1", "HTTP/2".
std::string_view to_string(HttpVersion version);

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
