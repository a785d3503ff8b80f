#pragma once

// The one executor of every service call, and the pieces it is made of:
// request building, the reading of answers and the mapping of failed answers
// to errors.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/http_request.h"
#include "platform/http/http_response.h"
#include "platform/json/json_record.h"
#include "prod/security/auth_manager.h"
#include "util/config.h"
#include "util/duration.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::cv_client {

// A step applied to a request under construction: the caller's customizer
// (its own headers) or body setter (body and Content-Type). An empty function
// means none. Applied once per attempt, so it must build from data prepared
// once per call.
using RequestModifier =
    std::function<platform::http::HttpRequestBuilder(platform::http::HttpRequestBuilder)>;

// Why a 2xx body did not become the answer: one of the fixed codes
// "ResponseBodyDeserializationFailed", "ResponseBodyUtf8ConversionFailed" or
// "ResponseBodyStringConversionFailed", and the decoder's error.
struct AnswerDecodeError {
  std::string_view error_code;
  util::SharedError source;
};

template <class T>
using DecodedAnswer = std::variant<T, AnswerDecodeError>;

// A text answer: the body must be UTF-8 and is then read as the contents of
// a JSON string, so escape sequences resolve and a raw quote or control
// character fails.
DecodedAnswer<std::string> decode_text_answer(std::string_view body);

// The reading failure of the JSON reader as an error object.
util::SharedError json_read_error(const platform::json::ReadError& error);

// A record answer: the whole body read as the record; only whitespace may follow.
template <class T>
DecodedAnswer<T> decode_answer(std::string_view body) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decode_text_answer(body);
  } else {
    auto read = platform::json::parse<T>(body);
    if (!read.ok()) {
      return AnswerDecodeError{"ResponseBodyDeserializationFailed", json_read_error(read.error())};
    }
    return std::move(read).value();
  }
}

// The error of an answer whose status lies outside 200-299, by status class:
// 401 and 403 are authentication errors; 408, 429, 499 and 500 or above are
// retryable server errors; every other status is a user error.
util::IngestError error_for_failed_status(util::IngestError::CvApiFields fields);

// A header value worth keeping or showing: visible ASCII (0x20-0x7E) and tabs only.
bool is_visible_ascii(std::string_view value);

// None when `bytes` is well-formed UTF-8; otherwise the decoding error, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
util::SharedError check_utf8(std::string_view bytes);

// The service's error code and message read from a failure body: "error_code"
// when present (even empty), else "code", else empty; "message" or empty.
// None when the body is not a service error body.
std::optional<std::pair<std::string, std::string>> read_service_error_body(std::string_view text);

struct HttpUtils {
  // The four default headers of every request: User-Agent (the fixed unknown
  // agent when `user_agent` is no valid header value), Accept, Accept-Charset
  // and the token-type header of the source's kind.
  static util::HeaderMap get_header_map(const security::AuthManager& auth_manager,
                                        std::string_view user_agent);

  // Builds one attempt's request: default headers, timeout, bearer token,
  // the "requestId" and "retryCount" query pairs, the customizer, the session
  // header, the source's own headers, the body. Only GET, POST, PUT and
  // DELETE are accepted ("UnsupportedMethod"); any refused step fails the
  // build ("RequestBuilderBuildFailed" with the transport's error). Neither
  // failure carries a request id.
  static util::Result<platform::http::HttpRequest> build_request(
      std::string_view url, std::string_view api_name, std::string_view token,
      const RequestModifier& body_setter, const RequestModifier& request_customizer,
      security::AuthManager& auth_manager, platform::http::HttpMethod method,
      util::Duration timeout, std::optional<std::string> session_header,
      std::string_view user_agent, std::string_view request_id, uint16_t retry_count);

  // Customizer of the rows call: Content-Type "application/x-ndjson", for a
  // compressed payload Content-Encoding "zstd" and its uncompressed length,
  // the earliest append time (an info line when there is none), then every
  // entry of `data_header_overrides`.
  static RequestModifier rows_headers(bool compressed, uint64_t uncompressed_size,
                                      std::optional<uint64_t> min_append_timestamp_ms,
                                      const util::Config& config);
  // Customizer of the file-fragment call: every entry of `data_header_overrides`.
  static RequestModifier override_headers(const util::Config& config);

  // Body setters. A stream body starts at the first byte of the shared
  // chunks on every attempt; the chunks are never copied as a whole.
  static RequestModifier stream_body(util::SharedByteArrays chunks, uint64_t gcs_chunk_size);
  // The same, then Content-Type "application/json".
  static RequestModifier json_stream_body(util::SharedByteArrays chunks, uint64_t gcs_chunk_size);
  // Content-Type "application/json", then a copy of `json` as the body.
  static RequestModifier json_text_body(std::string json);
  // The pairs as a URL-encoded form, encoded anew on every attempt.
  static RequestModifier form_body(platform::http::FormPairs pairs);

  // The headers kept of every answer: the first "x-corvane-session" and the
  // first Content-Type value, under those lower-case keys, each only when it
  // is visible ASCII.
  static util::HeaderMap extract_response_headers(const platform::http::HeaderFields& headers);

  // The descriptors of an answer logged when its failure body does not read:
  // its Content-Type ("<missing>", "<can't read>") and its declared length
  // ("<not found>").
  static std::string content_type_text(const platform::http::HttpResponse& response);
  static std::string content_length_text(const platform::http::HttpResponse& response);

  // Turns an answer whose status lies outside 200-299 into its error and
  // appends the service's error code (possibly empty) to `error_codes`. The
  // body is read whole; a body that cannot be read or is no service error
  // body leaves code and message empty. Never fails. The body text is logged
  // when it does not read, except for "send_telemetry".
  static util::IngestError handle_failed_http_request(
      platform::http::HttpResponse response, std::string_view api_name,
      std::string_view content_type, std::string_view content_length, std::string_view url,
      std::string_view request_id, std::vector<std::string>& error_codes,
      util::HeaderMap response_headers, uint16_t status, uint16_t retry_count);
};

}  // namespace orrery::prod::cv_client
