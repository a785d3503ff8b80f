#pragma once

// The one executor of every service call, and the pieces it is made of:
// request building, the reading of answers and the mapping of failed answers
// to errors.
//
// Thread contract: everything here is stateless or works on values owned by
// the call. A call (`HttpUtils::execute_with_retries` and its relatives) runs
// inside the caller's task and starts none; any number of calls may run at
// once on any runtime workers. What they share is shared by `CallSender`:
// the HTTP client and the token source, both safe for concurrent use, and the
// borrowed configuration, which is only read.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/http_request.h"
#include "platform/http/http_response.h"
#include "platform/json/json_record.h"
#include "platform/json/json_writer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "prod/cv_client/retry_policy.h"
#include "prod/cv_client/token_source.h"
#include "prod/metrics/api_metrics.h"
#include "util/client_error_sender.h"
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

// The default headers of a request as (name, value) pairs, in sending order.
using DefaultHeaders = std::array<std::pair<std::string, std::string>, 4>;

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

// The value of a successful service call: the answer, the status and service
// error code of every earlier answer outside 200-299 (at the same positions),
// the call's request id, the kept headers of the successful answer and the
// retry count its attempt sent (token refreshes plus backoff waits, at most
// 65535).
template <class T>
struct ExecuteResult {
  T result;
  std::vector<uint16_t> status_codes;
  std::vector<std::string> error_codes;
  std::string request_id;
  util::HeaderMap response_headers;
  uint16_t retry_count = 0;

  // Moves the answer out; the rest is released with the result.
  T take_result() && { return std::move(result); }
};

// What a successful call learned besides its answer.
struct CallHistory {
  std::vector<uint16_t> status_codes;
  std::vector<std::string> error_codes;
  std::string request_id;
  util::HeaderMap response_headers;
  uint16_t retry_count = 0;
};

// Decodes a 2xx body into the caller's answer; the failure ends the call.
using AnswerSink = std::function<std::optional<AnswerDecodeError>(std::string_view body)>;

// Who sends a service call: what every call of one client shares. `config`
// is borrowed and must outlive every call made with it (the caller awaits
// them); it supplies `auth_refresh_max_retry_count`,
// `treat_misclassified_404_as_500` and the stream chunk size of JSON bodies.
struct CallSender {
  std::shared_ptr<const platform::http::HttpClient> http_client;
  std::shared_ptr<AuthManager> auth_manager;
  const util::Config* config = nullptr;
  util::ClientErrorSender client_error_tx;
  std::string user_agent;
  // Whole-request limit of every attempt; zero fails the attempt at once.
  util::Duration timeout;
  // Instants and backoff waits (must outlive every call).
  std::reference_wrapper<platform::Clock> clock;

  // A sender whose user agent names `config.application`; `config` is
  // borrowed as above.
  static CallSender make(const util::Config& config,
                         std::shared_ptr<const platform::http::HttpClient> http_client,
                         std::shared_ptr<AuthManager> auth_manager,
                         util::ClientErrorSender client_error_tx, util::Duration timeout,
                         platform::Clock& clock);
};

// The arguments of one service call: its sender, and what the call itself
// is. The call only reads them; everything but `config` is owned or shared.
//
// Build it as a named value, not as a braced temporary inside a `co_await`
// expression: GCC 12 passes such aggregate temporaries to a coroutine as a
// shallow copy whose short strings still point into the caller's frame.
struct ServiceCall : CallSender {
  // Names the call in errors, logs and the refresh request ("get_pipe_info").
  std::string api_name;
  platform::http::HttpMethod method = platform::http::HttpMethod::Get;
  // The endpoint; the query pairs of each attempt are appended to it.
  std::string url;
  RequestModifier request_customizer;  // empty: none
  RequestModifier body_setter;         // empty: no body
  std::shared_ptr<const RetryPolicy> retry_policy;
  metrics::ApiMetrics api_metrics;
  // The "x-corvane-session" value of the first attempt.
  std::optional<std::string> session_header;

  // A call from `sender` with no customizer, no body and no session header;
  // the caller sets those its API needs.
  static ServiceCall make(CallSender sender, std::string api_name,
                          platform::http::HttpMethod method, std::string url,
                          std::shared_ptr<const RetryPolicy> retry_policy,
                          metrics::ApiMetrics api_metrics);
};

// What one attempt's request is made of. Views and pointers borrow from the
// caller for the length of `HttpUtils::build_request`.
struct RequestParts {
  std::string_view url;
  std::string_view api_name;
  platform::http::HttpMethod method = platform::http::HttpMethod::Get;
  std::string_view token;
  const RequestModifier* request_customizer = nullptr;  // null or empty: none
  const RequestModifier* body_setter = nullptr;         // null or empty: no body
  util::Duration timeout;
  std::optional<std::string> session_header;
  std::string_view user_agent;
  std::string_view request_id;
  uint16_t retry_count = 0;
};

// The retry count an attempt sends: token refreshes (taken as at most 65535)
// plus backoff waits, saturating at 65535.
uint16_t retry_count_for_attempt(uint32_t auth_retry_count, uint16_t backoff_retry_count);

// A request record that `HttpUtils::execute_json` can send: it writes itself
// as one compact JSON value and returns null, or returns why it cannot be
// written (for instance a text that is not UTF-8).
template <class R>
concept JsonRequestRecord = requires(const R& record, platform::json::JsonWriter& writer) {
  { record.write_json(writer) } -> std::convertible_to<util::SharedError>;
};

struct HttpUtils {
  // Runs one service call: one attempt after another until one succeeds, a
  // failure is final or the retry policy gives up. A 401 or 403 answer leads
  // to a token refresh and an immediate new attempt, at most
  // `auth_refresh_max_retry_count` times; a pipe-failed-over answer is also
  // put on `client_error_tx` and never retried. Runs in the caller's task
  // and starts none; dropping the call cancels what it waits for.
  template <class T>
  static platform::Task<util::Result<ExecuteResult<T>>> execute_with_retries(ServiceCall call) {
    std::optional<T> answer;
    auto outcome = co_await execute_with_retries_erased(
        std::move(call), [&answer](std::string_view body) -> std::optional<AnswerDecodeError> {
          auto decoded = decode_answer<T>(body);
          if (auto* failure = std::get_if<AnswerDecodeError>(&decoded)) return std::move(*failure);
          answer.emplace(std::get<T>(std::move(decoded)));
          return std::nullopt;
        });
    if (!outcome.ok()) co_return std::move(outcome).error();
    CallHistory& history = outcome.value();
    co_return ExecuteResult<T>{
        .result = std::move(*answer),
        .status_codes = std::move(history.status_codes),
        .error_codes = std::move(history.error_codes),
        .request_id = std::move(history.request_id),
        .response_headers = std::move(history.response_headers),
        .retry_count = history.retry_count,
    };
  }

  // The executor for a JSON request record: writes `record` once, before any
  // token is fetched ("SerializeJsonPayloadFailed" when it cannot be
  // written), and sends those same bytes with Content-Type
  // "application/json" on every attempt. `call.body_setter` is replaced.
  template <class T, JsonRequestRecord R>
  static platform::Task<util::Result<ExecuteResult<T>>> execute_json(ServiceCall call, R record) {
    platform::json::JsonWriter writer(128);
    if (util::SharedError failure = record.write_json(writer)) {
      co_return json_write_failed(call, std::move(failure));
    }
    call.body_setter = json_body_once(std::move(writer).str(), *call.config);
    co_return co_await execute_with_retries<T>(std::move(call));
  }

  // The executor with the answer decoding left to `decode`.
  static platform::Task<util::Result<CallHistory>> execute_with_retries_erased(ServiceCall call,
                                                                               AnswerSink decode);

  // One attempt: sends the request, keeps the answer's headers, decodes a
  // 2xx answer through `decode`, and turns a transport failure or any other
  // status into the attempt's error (appending to both lists for the
  // latter). Every error carries the request's full URL. A transport
  // failure is retryable ("RequestSendFailed", "ResponseBodyReadFailed")
  // unless the transport refused the answer itself: a malformed head or one
  // too large, or a 2xx body too large, is non-retryable ("InvalidResponse",
  // "ResponseTooLarge").
  static platform::Task<util::Result<util::HeaderMap>> execute_request(
      const platform::http::HttpClient& http_client, platform::http::HttpRequest request,
      std::string_view api_name, std::vector<uint16_t>& status_codes,
      std::vector<std::string>& error_codes, std::string_view request_id, uint16_t retry_count,
      const AnswerSink& decode);

  // The four default headers of every request, in the order they are sent:
  // User-Agent (the fixed unknown agent when `user_agent` is no valid header
  // value), Accept, Accept-Charset and the token-type header of the source's
  // kind.
  static DefaultHeaders get_header_map(const AuthManager& auth_manager,
                                       std::string_view user_agent);

  // Builds one attempt's request: default headers, timeout, bearer token,
  // the "requestId" and "retryCount" query pairs, the customizer, the session
  // header, the source's own headers, the body. Only GET, POST, PUT and
  // DELETE are accepted ("UnsupportedMethod"); any refused step fails the
  // build ("RequestBuilderBuildFailed" with the transport's error). Neither
  // failure carries a request id.
  static util::Result<platform::http::HttpRequest> build_request(const RequestParts& parts,
                                                                 AuthManager& auth_manager);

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
  // when it does not read, except for "send_telemetry": escaped (control and
  // other non-printable characters as escapes) and cut after 512 bytes of log
  // text, with the number of bytes cut.
  static util::IngestError handle_failed_http_request(
      platform::http::HttpResponse response, std::string_view api_name,
      std::string_view content_type, std::string_view content_length, std::string_view url,
      std::string_view request_id, std::vector<std::string>& error_codes,
      util::HeaderMap response_headers, uint16_t status, uint16_t retry_count);

 private:
  static util::IngestError json_write_failed(const ServiceCall& call, util::SharedError failure);
  static RequestModifier json_body_once(std::string json, const util::Config& config);
};

}  // namespace orrery::prod::cv_client
