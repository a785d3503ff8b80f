#include "platform/http/http_response.h"

#include <charconv>

namespace orrery::platform::http {

std::string_view to_string(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2";
  }
  return "HTTP/1.1";
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Length of the valid prefix of this sequence.
    std::size_t good = 1;
    while (good < len && i + good < n) {
      const unsigned char c = at(i + good);
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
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
  if (!value || value->empty()) return std::nullopt;
  uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return length;
}

HttpResult<std::vector<uint8_t>> HttpResponse::bytes() {
  if (body_error_) return body_error_;
  return std::move(body_);
}

HttpResult<std::string> HttpResponse::text() {
  if (body_error_) return body_error_;
  auto decoded = utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(body_.data()), body_.size()));
  body_.clear();
  body_.shrink_to_fit();
  return decoded;
}

}  // namespace orrery::platform::http
