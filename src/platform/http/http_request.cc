/*
 * Checks and assembles outgoing requests. HttpRequestBuilder parses the URL once in its
 * constructor, then each setter validates its input and writes into the private HttpRequest it
 * holds; the first failure is stored and turns every later setter into a no-op. build hands out
 * either that error or the request, by moving it. The free helpers supply the header rules, Basic
 * credential encoding, form encoding and a credential-free rendering of URLs.
 */
#include "platform/http/http_request.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/text/ascii.h"
#include "platform/text/debug_quote.h"

namespace orrery::platform::http {
namespace {

// The tchar set of RFC 9110: ASCII letters, digits and fifteen symbols; ':', '/', '@' and space
// are refused.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Tab, printable ASCII and every byte from 0x80 up pass; CR and LF fail, so a value cannot start a
// second header line.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Where the first offending byte is and what it is, never the text itself:
// names and values may carry credentials.
std::string describe_bad_byte(std::string_view text, bool (*allowed)(unsigned char)) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // For example, the value "a\nb" gives "byte 0x0A at position 1".
    if (!allowed(c)) return fmt::format("byte 0x{:02X} at position {}", c, i);
  }
  // Reached only when every byte passes, which for a header name means the name was empty.
  return "empty";
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters per started group of three input bytes: 5 bytes reserve (5 + 2) / 3 * 4
  // = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                       uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two leftover bytes are padded: "ab" gives n = 0x616200, the indices 24, 22 and 8, and
  // so "YWI=".
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: "a b/c" becomes "a+b%2Fc"; '~' is escaped too, as %7E.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string_view to_string(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Options: return "OPTIONS";
  }
  return "GET";
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    if (!is_value_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return text::ascii_iequals(a, b);
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Pairs are joined with '&' in their given order; an empty list gives an empty string.
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

std::string loggable_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "(not a URL)";
  std::string shown(parsed->scheme());
  shown += ':';
  if (parsed->has_authority()) {
    shown += "//";
    shown += std::string_view(parsed->encoded_host_and_port());
  }
  shown += std::string_view(parsed->encoded_path());
  return text::loggable_text(shown);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& field : headers_) {
    // Linear scan in insertion order, so with a repeated name the value appended first wins.
    if (header_name_equals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

uint64_t HttpRequest::body_length() const {
  if (const auto* text = std::get_if<std::string>(&body_)) return text->size();
  if (const auto* stream = std::get_if<bytes::Stream>(&body_)) return stream->size_hint();
  return 0;
}

std::string HttpRequest::debug() const {
  std::string names;
  for (const auto& field : headers_) {
    if (!names.empty()) names += ", ";
    names += text::debug_quote(field.name);
  }
  // The query is left out: object-store URLs carry their signature there.
  const auto query = url_.find('?');
  const std::string shown =
      query == std::string::npos ? url_ : url_.substr(0, query) + "?<query omitted>";
  return fmt::format("HttpRequest {{ method: {}, url: {}, headers: [{}], body_length: {} }}",
                     to_string(method_), text::debug_quote(shown), names, body_length());
}

HttpRequestBuilder::HttpRequestBuilder(HttpMethod method, std::string_view url) {
  request_.method_ = method;
  auto parsed = boost::urls::parse_uri(url);
  // On any failure here url_ stays empty and the error is recorded, so every later setter is
  // skipped and build returns that error.
  if (!parsed) {
    // The URL itself is not repeated: it may carry a signature in its query.
    fail(fmt::format("invalid URL: {}", parsed.error().message()));
    return;
  }
  boost::urls::url u(*parsed);
  // Lower-cases the scheme, so "HTTPS" is matched and sent as "https".
  u.normalize_scheme();
  if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::https) {
    fail("invalid URL: the scheme must be http or https");
    return;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    fail("invalid URL: no host");
    return;
  }
  u.remove_fragment();
  std::string text(u.buffer());
  if (u.encoded_path().empty()) {
    // An empty path is sent as "/". (Setting it through the url object
    // yields "/./" in this Boost version.)
    text = fmt::format("{}://{}/{}{}", u.scheme(), std::string_view(u.encoded_authority()),
                       u.has_query() ? "?" : "", std::string_view(u.encoded_query()));
  }
  request_.url_ = std::move(text);
}

void HttpRequestBuilder::fail(std::string detail) {
  // Keeps only the first failure, so build reports the step that failed first.
  if (!error_) error_ = make_http_error(HttpErrorKind::Builder, std::move(detail));
}

void HttpRequestBuilder::append_checked(std::string_view name, std::string_view value,
                                        bool sensitive) {
  // The name is checked before the value; the value error may quote the name because the name has
  // already passed, and it names the offending byte but never echoes the value.
  if (!is_valid_header_name(name)) {
    fail(fmt::format("invalid HTTP header name ({}, length {})",
                     describe_bad_byte(name, is_token_char), name.size()));
    return;
  }
  if (!is_valid_header_value(value)) {
    fail(fmt::format("invalid HTTP header value for {} ({})", text::debug_quote(name),
                     describe_bad_byte(value, is_value_byte)));
    return;
  }
  request_.headers_.push_back(HeaderField{std::string(name), std::string(value), sensitive});
}

HttpRequestBuilder& HttpRequestBuilder::headers(const HeaderMap& map) {
  for (const auto& [name, value] : map) {
    if (failed()) break;
    // Every earlier field of that name, in any letter case, is removed first; because std::map
    // orders case-sensitively, {"Accept": a, "accept": b} leaves only "accept: b". A failing entry
    // stops the loop after its older fields were already removed.
    std::erase_if(request_.headers_, [&name = name](const HeaderField& field) {
      return header_name_equals(field.name, name);
    });
    append_checked(name, value, false);
  }
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::header(std::string_view name, std::string_view value) {
  if (!failed()) append_checked(name, value, false);
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::sensitive_header(std::string_view name,
                                                         std::string_view value) {
  if (!failed()) append_checked(name, value, true);
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::bearer_auth(std::string_view token) {
  // The token is checked as part of the value "Bearer <token>", so a token holding a control byte
  // fails the builder.
  if (!failed()) append_checked("Authorization", fmt::format("Bearer {}", token), true);
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::basic_auth(std::string_view user,
                                                   std::optional<std::string_view> password) {
  if (failed()) return *this;
  std::string credentials(user);
  credentials += ':';
  if (password) credentials += *password;
  // Base64 output and the fixed name always pass the checks; a ':' inside user is encoded as
  // given.
  append_checked("Authorization", "Basic " + base64(credentials), true);
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::query(const FormPairs& pairs) {
  if (failed() || pairs.empty()) return *this;
  boost::urls::url u(request_.url_);
  std::string query(u.encoded_query());
  if (!query.empty()) query += '&';
  query += form_urlencode(pairs);
  u.set_encoded_query(query);
  request_.url_ = std::string(u.buffer());
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::timeout(std::chrono::nanoseconds limit) {
  if (!failed())
    request_.timeout_ =
        limit < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : limit;
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::body(std::string bytes) {
  // Each body setter, form included, replaces whatever body was set before.
  if (!failed()) request_.body_ = std::move(bytes);
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::body(bytes::Stream stream) {
  if (!failed()) request_.body_ = std::move(stream);
  return *this;
}

HttpRequestBuilder& HttpRequestBuilder::form(const FormPairs& pairs) {
  if (failed()) return *this;
  // The lookup ignores case, so an earlier "content-type" header is kept and no second one is
  // added.
  if (!request_.header("Content-Type")) {
    request_.headers_.push_back(
        HeaderField{"Content-Type", "application/x-www-form-urlencoded", false});
  }
  request_.body_ = form_urlencode(pairs);
  return *this;
}

HttpResult<HttpRequest> HttpRequestBuilder::build() {
  if (error_) return error_;
  return std::move(request_);
}

}  // namespace orrery::platform::http
