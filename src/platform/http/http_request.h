#pragma once

// Requests of the HTTP transport: a builder that records the first failing
// step, and the immutable request it builds.
//
// Header rules: names are HTTP tokens and compare without regard to case;
// values hold no control byte other than tab (bytes 0x80-0xFF are allowed).
// A request that breaks them is refused before anything is sent, and no error
// or log text repeats a header value.
//
// Thread contract: a builder is used by one task at a time; a built request is
// an immutable value that may be copied (a stream body shares its bytes).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes/stream.h"
#include "platform/http/header_map.h"
#include "platform/http/http_error.h"

namespace orrery::platform::http {

enum class HttpMethod : uint8_t { Get, Head, Post, Put, Delete, Patch, Options };

// "GET", "HEAD", ...
std::string_view to_string(HttpMethod method);

struct HeaderField {
  std::string name;
  std::string value;
  // Kept out of every debug form (credentials).
  bool sensitive = false;
};

using HeaderFields = std::vector<HeaderField>;
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// An RFC 9110 field name: one or more token characters.
bool is_valid_header_name(std::string_view name);
// No byte below 0x20 other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);
// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// A URL as an error or a log line shows it: scheme, host, port and path,
// escaped and cut like any outside text. The user and password, the query
// and the fragment are left out (they may carry credentials); a text that
// does not parse as a URL shows as "(not a URL)".
std::string loggable_url(std::string_view url);

// application/x-www-form-urlencoded serialisation: letters, digits and
// "*-._" stay, a blank becomes "+", every other byte is percent-encoded.
std::string form_urlencode(const FormPairs& pairs);

// What a request sends as its body.
using RequestBody = std::variant<std::monostate, std::string, bytes::Stream>;

class HttpRequest {
 public:
  HttpMethod method() const { return method_; }
  // The full URL as sent: scheme and host as given, the query pairs appended.
  const std::string& url() const { return url_; }
  const HeaderFields& headers() const { return headers_; }
  // First value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  const RequestBody& body() const { return body_; }
  // Bytes the body sends (0 without a body); sent as Content-Length.
  uint64_t body_length() const;
  // The whole-request limit, from the start of sending to the end of the
  // body. None: no limit. Zero: the request fails as timed out at once.
  std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }

  // `HttpRequest { method: POST, url: "https://h/p?<query omitted>", headers: ["accept", ...],
  // body_length: 12 }`: header names only, never values, and no query (it may
  // hold a signature).
  std::string debug() const;

 private:
  friend class HttpRequestBuilder;
  HttpMethod method_ = HttpMethod::Get;
  std::string url_;
  HeaderFields headers_;
  RequestBody body_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

class HttpRequestBuilder {
 public:
  // The URL must be absolute, http or https, with a host; its fragment is dropped.
  HttpRequestBuilder(HttpMethod method, std::string_view url);

  // Sets each entry, replacing every earlier value of that name.
  HttpRequestBuilder& headers(const HeaderMap& map);
  // Appends one value; an earlier value of the same name stays and comes first.
  HttpRequestBuilder& header(std::string_view name, std::string_view value);
  // Appends one value marked sensitive: kept out of every debug form.
  HttpRequestBuilder& sensitive_header(std::string_view name, std::string_view value);
  // Appends Authorization "Bearer <token>", marked sensitive.
  HttpRequestBuilder& bearer_auth(std::string_view token);
  // Appends Authorization "Basic base64(user:password)", marked sensitive; an
  // absent password encodes as "user:".
  HttpRequestBuilder& basic_auth(std::string_view user, std::optional<std::string_view> password);
  // Appends the pairs, form-encoded, after any query already in the URL.
  HttpRequestBuilder& query(const FormPairs& pairs);
  HttpRequestBuilder& timeout(std::chrono::nanoseconds limit);
  // Body sent as given, with its exact length.
  HttpRequestBuilder& body(std::string bytes);
  // The stream's HTTP body: its arrays from the current one on, whole (a
  // body is handed a stream at its start), with their exact total length,
  // read without joining them. The arrays stay shared until the transfer ends.
  HttpRequestBuilder& body(bytes::Stream stream);
  // Form-encoded body; sets Content-Type "application/x-www-form-urlencoded"
  // when the request has no Content-Type yet.
  HttpRequestBuilder& form(const FormPairs& pairs);

  // The request, or the error of the first step that failed. Consumes the
  // builder's content.
  HttpResult<HttpRequest> build();

 private:
  bool failed() const { return error_ != nullptr; }
  void fail(std::string detail);
  void append_checked(std::string_view name, std::string_view value, bool sensitive);

  HttpRequest request_;
  SharedHttpError error_;
};

}  // namespace orrery::platform::http
