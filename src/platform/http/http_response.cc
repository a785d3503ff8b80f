/*
 * Holds a finished answer in memory and hands its body out once: header lookups and content_length
 * read the stored fields, while bytes and text either return the body error recorded at
 * construction or take the body out of the object.
 */
#include "platform/http/http_response.h"

#include <charconv>

#include "platform/text/utf8.h"

namespace orrery::platform::http {

std::string_view to_string(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http10: return "HTTP/1.0";
    case HttpVersion::Http11: return "HTTP/1.1";
    case HttpVersion::Http2: return "HTTP/2";
  }
  return "HTTP/1.1";
}

std::string_view status_reason(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

HttpResponse::HttpResponse(uint16_t status, HttpVersion version, HeaderFields headers,
                           std::vector<uint8_t> body, SharedHttpError body_error)
    : status_(status),
      version_(version),
      headers_(std::move(headers)),
      body_(std::move(body)),
      body_error_(std::move(body_error)) {}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& field : headers_) {
    if (header_name_equals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> HttpResponse::content_length() const {
  const auto value = header("Content-Length");
  // Only the first Content-Length counts; from_chars accepts plain decimal digits, so "12 ", "+12"
  // and a value past 2^64 - 1 all give none.
  if (!value || value->empty()) return std::nullopt;
  uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return length;
}

HttpResult<std::vector<uint8_t>> HttpResponse::bytes() {
  if (body_error_) return body_error_;
  // Moves the body out, so a second call returns an empty vector; with a body error the partial
  // bytes stay inside.
  return std::move(body_);
}

HttpResult<std::string> HttpResponse::text() {
  if (body_error_) return body_error_;
  auto decoded = platform::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(body_.data()), body_.size()));
  // The body is cleared and its storage released, so the bytes and the decoded text are not both
  // kept.
  body_.clear();
  body_.shrink_to_fit();
  return decoded;
}

}  // namespace orrery::platform::http
