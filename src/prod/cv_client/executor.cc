/*
 * Runs service calls over HTTP with retries. execute_with_retries_erased loops over attempts: it
 * fetches a cached token, builds a request through build_request from the call's fixed fields plus
 * per-attempt values (request id, retry count, session header), and sends it through
 * execute_request. execute_request hands a 2xx body to the caller's AnswerSink and turns any other
 * status into an IngestError through handle_failed_http_request and error_for_failed_status. Along
 * the way it appends to status and error-code lists that the loop owns and returns in CallHistory.
 * The retry policy then decides whether each error ends the call, leads to a token refresh, or
 * waits out a backoff; the RequestModifier factories here supply the closures callers use for
 * headers and bodies.
 */
#include "prod/cv_client/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "platform/json/json_reader.h"
#include "platform/logging/log.h"
#include "platform/runtime/runtime.h"
#include "prod/cv_client/cv_contracts.h"
#include "util/auth_type.h"
#include "util/helper.h"
#include "util/sdk_runtime_info.h"

namespace orrery::prod::cv_client {

using util::IngestError;

namespace {

// The executor's log lines keep the module name that operators filter on.
constexpr const char* kLogTarget = "core::prod::cv_client::client_utils";

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad_len` set to
// the length of the maximal invalid prefix (0 when the text ends inside a
// sequence that could still be valid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  // bad_len starts at 1 so that a lead byte that can begin no sequence (0x80-0xC1 or 0xF5-0xFF)
  // reports exactly one invalid byte when the else branch returns 0.
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms of ASCII
  // characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // For E0 the second byte must be at least A0, which rejects overlong three-byte forms; for ED
    // it must be at most 9F, which keeps code points out of the surrogate range D800-DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs a second byte of at least 90 to rule out overlong four-byte forms, and F4 at most
    // 8F so the code point stays at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of bytes before any mismatch yields bad_len 0: for the text E2 82 at the very
    // end, the second byte is valid and the third is missing, so the sequence counts as incomplete
    // rather than invalid.
    if (i + k >= s.size()) {
      bad_len = 0;  // cut short
      return 0;
    }
    const uint8_t b = byte(i + k);
    // Only the byte right after the lead has the narrowed bounds; every later continuation byte
    // accepts the full 80-BF range.
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // bad_len counts the lead byte plus the valid continuations before the bad one: for E2 28, k
      // is 1 at the 28, so one byte is reported invalid.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

// Default-constructs an error of kind K and assigns the shared CvApiFields part through a
// reference cast. K must therefore derive from CvApiFields and be default-constructible; K then
// converts to IngestError on return.
template <class K>
IngestError with_fields(IngestError::CvApiFields fields) {
  K kind;
  static_cast<IngestError::CvApiFields&>(kind) = std::move(fields);
  return kind;
}

// The builder is taken and returned by value so this fits a RequestModifier chain; headers are
// appended in the overrides' iteration order.
platform::http::HttpRequestBuilder append_overrides(platform::http::HttpRequestBuilder builder,
                                                    const util::HeaderOverrides& overrides) {
  for (const auto& [name, value] : overrides) builder.header(name, value);
  return builder;
}

// The error code of a transport failure that sending again would not mend:
// the answer itself was refused (malformed, or larger than the client reads),
// and the service would answer the same way again. None for the rest.
std::optional<std::string_view> refused_answer_code(const platform::http::HttpError& error) {
  switch (error.kind()) {
    case platform::http::HttpErrorKind::InvalidResponse: return "InvalidResponse";
    case platform::http::HttpErrorKind::ResponseTooLarge: return "ResponseTooLarge";
    default: return std::nullopt;
  }
}

// The error of a request the transport failed: not retried when the answer
// itself was refused, else retried under `retryable_code`.
IngestError transport_failure(const platform::http::SharedHttpError& error,
                              std::string_view retryable_code, std::string_view api_name,
                              std::string url, std::string_view request_id, uint16_t retry_count) {
  // When the transport refused the answer itself, the refused-answer code replaces retryable_code
  // and the error becomes non-retryable; the transport's error is kept as source_error in both
  // branches.
  if (const auto code = refused_answer_code(*error)) {
    return IngestError::HttpClientNonRetryableError{
        .error_code = std::string(*code),
        .api_name = std::string(api_name),
        .url = std::move(url),
        .source_error = error,
        .request_id = std::string(request_id),
        .retry_count = retry_count,
    };
  }
  // Every other kind keeps the caller's code ("RequestSendFailed" from a send,
  // "ResponseBodyReadFailed" from a body read) and stays retryable.
  return IngestError::HttpRetryableClientError{
      .error_code = std::string(retryable_code),
      .api_name = std::string(api_name),
      .url = std::move(url),
      .source_error = error,
      .request_id = std::string(request_id),
      .retry_count = retry_count,
  };
}

namespace rows_log {
// The rows headers belong to the data client's calls and log under its name.
constexpr const char* kLogTarget = "core::prod::cv_client::cv_data_client";
// Called from inside the rows customizer each time it runs, so this line appears once for every
// attempt that has no append timestamp.
void no_append_timestamp() {
  ORRERY_LOG_INFO("No valid append timestamp found to attach to the request");
}
}  // namespace rows_log

}  // namespace

// The display text is the reader's own text; the debug text adds the quoted message together with
// its line and column.
util::SharedError json_read_error(const platform::json::ReadError& error) {
  return util::make_error_object(
      error.text(), fmt::format("Error({}, line: {}, column: {})", util::debug_quote(error.message),
                                error.line, error.column));
}

DecodedAnswer<std::string> decode_text_answer(std::string_view body) {
  // UTF-8 is checked before the JSON reader sees the text, so a bad byte gets its own error code
  // and index.
  if (auto bad = check_utf8(body)) {
    return AnswerDecodeError{"ResponseBodyUtf8ConversionFailed", std::move(bad)};
  }
  // Wrapping the body in quotes makes the reader resolve escapes: a body holding backslash-n
  // becomes a line break. A body such as a"b becomes "a"b", where the string ends after a and
  // finish() fails on the bytes that remain.
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted += '"';
  quoted += body;
  quoted += '"';
  platform::json::Reader reader(quoted);
  platform::json::Kind kind{};
  std::string_view text;
  // All three steps must succeed; the first one that fails stops the chain, and reader.error()
  // then describes that failure.
  if (reader.peek_kind(kind) && reader.read_string(text) && reader.finish()) {
    return std::string(text);
  }
  return AnswerDecodeError{"ResponseBodyStringConversionFailed", json_read_error(reader.error())};
}

IngestError error_for_failed_status(IngestError::CvApiFields fields) {
  const uint16_t status = fields.http_status_code;
  if (status == 401 || status == 403)
    return with_fields<IngestError::CvApiAuthError>(std::move(fields));
  // For example, 503 and 429 become CvApiInternalServerError, the kind from which the backoff loop
  // reads a new session; 404 and 400 fall through to a user error.
  if (status == 408 || status == 429 || status == 499 || status >= 500) {
    return with_fields<IngestError::CvApiInternalServerError>(std::move(fields));
  }
  return with_fields<IngestError::CvApiUserError>(std::move(fields));
}

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<uint8_t>(c);
    // Tab is the only byte below 0x20 let through; DEL (0x7F) and every byte from 0x80 up,
    // including any UTF-8 text, make the value fail. An empty value passes.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

util::SharedError check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  // Walks one sequence at a time and stops at the first failure, so only the earliest problem is
  // reported; at that point i equals the number of valid bytes before it.
  while (i < bytes.size()) {
    std::size_t bad_len = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad_len);
    if (n == 0) {
      std::string display =
          bad_len == 0
              ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
              : fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, i);
      // For the bytes 61 E2 82 this gives valid_up_to: 1, error_len: None, since the sequence
      // starting at index 1 is cut short.
      std::string debug =
          fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", i,
                      bad_len == 0 ? std::string("None") : fmt::format("Some({})", bad_len));
      return util::make_error_object(std::move(display), std::move(debug));
    }
    i += n;
  }
  // A null error means the bytes are well-formed; an empty input never enters the loop and lands
  // here.
  return nullptr;
}

std::optional<std::pair<std::string, std::string>> read_service_error_body(std::string_view text) {
  // Any body that does not parse as CvApiErrorResponse yields none; this includes the placeholder
  // text used for an unread body.
  auto read = platform::json::parse<CvApiErrorResponse>(text);
  if (!read.ok()) return std::nullopt;
  CvApiErrorResponse& body = read.value();
  std::string code;
  // error_code wins whenever it is present, even when empty; a body with neither field still
  // succeeds, with an empty code.
  if (body.error_code) {
    code = std::move(*body.error_code);
  } else if (body.code) {
    code = std::move(*body.code);
  }
  return std::pair{std::move(code), std::move(body.message).value_or(std::string())};
}

util::HeaderMap HttpUtils::extract_response_headers(const platform::http::HeaderFields& headers) {
  util::HeaderMap kept;
  // Only the first field whose name matches is examined. If its value is not visible ASCII,
  // nothing is kept for that name and later duplicates are not tried.
  const auto keep_first = [&](std::string_view name, const char* key) {
    for (const auto& field : headers) {
      if (!platform::http::header_name_equals(field.name, name)) continue;
      if (is_visible_ascii(field.value)) kept.emplace(key, field.value);
      return;
    }
  };
  // The kept keys are fixed lower-case literals, so lookups into the map do not depend on how the
  // server spelled the header name.
  keep_first("x-corvane-session", "x-corvane-session");
  keep_first("content-type", "content-type");
  return kept;
}

std::string HttpUtils::content_type_text(const platform::http::HttpResponse& response) {
  const auto value = response.header("content-type");
  // These strings only feed log lines, so a missing or unreadable value becomes a placeholder
  // instead of an error.
  if (!value) return "<missing>";
  if (!is_visible_ascii(*value)) return "<can't read>";
  return std::string(*value);
}

std::string HttpUtils::content_length_text(const platform::http::HttpResponse& response) {
  const auto length = response.content_length();
  // The length shown is the declared one from the response, not a count of body bytes read.
  return length ? fmt::format("{}", *length) : std::string("<not found>");
}

IngestError HttpUtils::handle_failed_http_request(
    platform::http::HttpResponse response, std::string_view api_name, std::string_view content_type,
    std::string_view content_length, std::string_view url, std::string_view request_id,
    std::vector<std::string>& error_codes, util::HeaderMap response_headers, uint16_t status,
    uint16_t retry_count) {
  std::string body;
  // An unreadable body is replaced by a placeholder, which then fails to parse as a service error
  // and leaves code and message empty.
  if (auto text = response.text(); text.ok()) {
    body = std::move(text).value();
  } else {
    ORRERY_LOG_WARN("Failed to read response body: {}", text.error()->display());
    body = "<failed to read body>";
  }

  std::string error_code;
  std::string message;
  if (auto service_error = read_service_error_body(body)) {
    // Kept as sent, for the comparisons that read it; every text that shows
    // it escapes and cuts it.
    error_code = std::move(service_error->first);
    // The message travels in the error's text and in every log line that
    // shows the error: escaped and bounded like any other outside text.
    message = util::loggable_text(service_error->second);
  } else if (api_name == "send_telemetry") {
    // Telemetry bodies are not worth a log of their own.
    ORRERY_LOG_INFO(
        "Failed to get the server error code from the response body for api={} url={}. "
        "status_code={} Content-Type={} Content-Length={}",
        api_name, url, status, content_type, content_length);
  } else {
    ORRERY_LOG_INFO(
        "Failed to get the server error code from the response body for api={} url={}. "
        "status_code={} Content-Type={} Content-Length={} response_body={}",
        api_name, url, status, content_type, content_length, util::loggable_text(body));
  }
  // The code is pushed even when empty, so error_codes stays index-aligned with status_codes,
  // which execute_request appends to just before calling here.
  error_codes.push_back(error_code);

  // The error kind depends only on the status; the service code and message travel as fields of
  // whichever kind is chosen.
  return error_for_failed_status(IngestError::CvApiFields{
      .api_name = std::string(api_name),
      .http_status_code = status,
      .error_code = std::move(error_code),
      .message = std::move(message),
      .url = std::string(url),
      .response_headers = std::move(response_headers),
      .request_id = std::string(request_id),
      .retry_count = retry_count,
  });
}

DefaultHeaders HttpUtils::get_header_map(const AuthManager& auth_manager,
                                         std::string_view user_agent) {
  // A user agent that is no valid header value would fail every request.
  std::string agent = platform::http::is_valid_header_value(user_agent)
                          ? std::string(user_agent)
                          : std::string(util::kUnknownUserAgent);
  // Built anew for every request; the token-type header follows whatever auth type the manager
  // reports at that moment.
  return DefaultHeaders{{
      {"User-Agent", std::move(agent)},
      {"Accept", "application/json"},
      {"Accept-Charset", "UTF-8"},
      {"X-Corvane-Authorization-Token-Type",
       std::string(util::authorization_token_type(auth_manager.get_auth_type()))},
  }};
}

CallSender CallSender::make(const util::Config& config,
                            std::shared_ptr<const platform::http::HttpClient> http_client,
                            std::shared_ptr<AuthManager> auth_manager,
                            util::ClientErrorSender client_error_tx, util::Duration timeout,
                            platform::Clock& clock) {
  // config is stored as a pointer to the caller's object and the clock as a reference, so both
  // must outlive every call. The user agent is built once here and reused by every attempt.
  return CallSender{
      .http_client = std::move(http_client),
      .auth_manager = std::move(auth_manager),
      .config = &config,
      .client_error_tx = std::move(client_error_tx),
      .user_agent = util::build_user_agent(config.application),
      .timeout = timeout,
      .clock = clock,
  };
}

// The customizer and body setter start as empty functions, which build_request treats as absent
// until the caller assigns them.
ServiceCall ServiceCall::make(CallSender sender, std::string api_name,
                              platform::http::HttpMethod method, std::string url,
                              std::shared_ptr<const RetryPolicy> retry_policy,
                              metrics::ApiMetrics api_metrics) {
  // In declaration order: the sender first, then the call's own fields.
  return ServiceCall{
      std::move(sender),
      std::move(api_name),
      method,
      std::move(url),
      /*request_customizer=*/{},
      /*body_setter=*/{},
      std::move(retry_policy),
      std::move(api_metrics),
      /*session_header=*/std::nullopt,
  };
}

util::Result<platform::http::HttpRequest> HttpUtils::build_request(const RequestParts& parts,
                                                                   AuthManager& auth_manager) {
  using platform::http::HttpMethod;
  const HttpMethod method = parts.method;
  // Any other method value is refused before a builder is made, with no source error and no
  // request id.
  if (method != HttpMethod::Get && method != HttpMethod::Post && method != HttpMethod::Put &&
      method != HttpMethod::Delete) {
    return IngestError::HttpClientNonRetryableError{
        .error_code = "UnsupportedMethod",
        .api_name = std::string(parts.api_name),
        .url = std::string(parts.url),
        .source_error = nullptr,
        .request_id = std::nullopt,
        .retry_count = parts.retry_count,
    };
  }
  platform::http::HttpRequestBuilder builder(method, parts.url);
  const DefaultHeaders defaults = get_header_map(auth_manager, parts.user_agent);
  // The retry count goes out as a query pair: the third attempt after two backoff waits and no
  // refresh sends retryCount=2, next to the same requestId as every other attempt.
  const std::string retry_count_text = fmt::format("{}", parts.retry_count);
  // The builder holds no header yet, so appending sets each name once, and
  // the defaults go out first, in their own order.
  for (const auto& [name, value] : defaults) builder.header(name, value);
  // The timeout is set on every attempt's request, so each attempt gets the full limit rather than
  // what remains of the call.
  builder.timeout(parts.timeout.to_chrono());
  builder.bearer_auth(parts.token);
  builder.query({{"requestId", std::string(parts.request_id)}, {"retryCount", retry_count_text}});
  // The customizer runs after the defaults, token and query pairs, so its headers follow them; an
  // empty std::function counts the same as a null pointer.
  if (parts.request_customizer != nullptr && *parts.request_customizer) {
    builder = (*parts.request_customizer)(std::move(builder));
  }
  // The session header comes after the customizer and is sent only when a value is known for this
  // attempt.
  if (parts.session_header) builder.header(util::kSessionHeader, *parts.session_header);
  // The auth manager sees the builder after the caller's headers and the session, but before the
  // body is set.
  builder = auth_manager.add_custom_headers(std::move(builder));
  // The body setter runs last, so a Content-Type it sets follows every other header.
  if (parts.body_setter != nullptr && *parts.body_setter) {
    builder = (*parts.body_setter)(std::move(builder));
  }

  // build() is where a bad header or body from any earlier step surfaces; it becomes a
  // non-retryable error with the builder's error as its source.
  auto built = std::move(builder).build();
  if (!built.ok()) {
    return IngestError::HttpClientNonRetryableError{
        .error_code = "RequestBuilderBuildFailed",
        .api_name = std::string(parts.api_name),
        .url = std::string(parts.url),
        .source_error = built.error(),
        .request_id = std::nullopt,
        .retry_count = parts.retry_count,
    };
  }
  return std::move(built).value();
}

RequestModifier HttpUtils::rows_headers(bool compressed, uint64_t uncompressed_size,
                                        std::optional<uint64_t> min_append_timestamp_ms,
                                        const util::Config& config) {
  // The closure copies the flags and the override list, so it does not depend on config after this
  // returns and runs unchanged on every attempt.
  return [compressed, uncompressed_size, min_append_timestamp_ms,
          overrides = config.data_header_overrides](platform::http::HttpRequestBuilder builder) {
    builder.header("Content-Type", "application/x-ndjson");
    // The uncompressed-length header is sent only with zstd: a 4096-byte payload compressed to 900
    // bytes sends 4096 here.
    if (compressed) {
      builder.header("Content-Encoding", "zstd");
      builder.header("x-corvane-uncompressed-content-length", fmt::format("{}", uncompressed_size));
    }
    if (min_append_timestamp_ms) {
      builder.header("x-corvane-min-append-timestamp-ms",
                     fmt::format("{}", *min_append_timestamp_ms));
    } else {
      rows_log::no_append_timestamp();
    }
    // The overrides are appended after all the fixed rows headers.
    return append_overrides(std::move(builder), overrides);
  };
}

RequestModifier HttpUtils::override_headers(const util::Config& config) {
  // The override list is copied into the closure, as in rows_headers, so config may change or go
  // away afterwards.
  return [overrides = config.data_header_overrides](platform::http::HttpRequestBuilder builder) {
    return append_overrides(std::move(builder), overrides);
  };
}

RequestModifier HttpUtils::stream_body(util::SharedByteArrays chunks, uint64_t gcs_chunk_size) {
  return [chunks = std::move(chunks), gcs_chunk_size](platform::http::HttpRequestBuilder builder) {
    // Each attempt wraps the same shared chunks in a new Stream, with gcs_chunk_size as its piece
    // size.
    builder.body(util::Stream(chunks, static_cast<std::size_t>(gcs_chunk_size)));
    return builder;
  };
}

RequestModifier HttpUtils::json_stream_body(util::SharedByteArrays chunks,
                                            uint64_t gcs_chunk_size) {
  return [chunks = std::move(chunks), gcs_chunk_size](platform::http::HttpRequestBuilder builder) {
    builder.body(util::Stream(chunks, static_cast<std::size_t>(gcs_chunk_size)));
    // The same as stream_body, except that Content-Type is set after the body.
    builder.header("Content-Type", "application/json");
    return builder;
  };
}

RequestModifier HttpUtils::json_text_body(std::string json) {
  return [json = std::move(json)](platform::http::HttpRequestBuilder builder) {
    builder.header("Content-Type", "application/json");
    // The captured string stays in the closure, so every attempt takes its body from the same
    // text.
    builder.body(json);
    return builder;
  };
}

RequestModifier HttpUtils::form_body(platform::http::FormPairs pairs) {
  return [pairs = std::move(pairs)](platform::http::HttpRequestBuilder builder) {
    // The pairs are captured by value; each attempt passes them to the builder's form encoding.
    builder.form(pairs);
    return builder;
  };
}

uint16_t retry_count_for_attempt(uint32_t auth_retry_count, uint16_t backoff_retry_count) {
  // Clamping the auth count before adding keeps the uint32 sum from overflowing. For example, auth
  // 3 plus backoff 65534 gives 65537, which is clamped to 65535.
  const uint32_t sum = std::min<uint32_t>(auth_retry_count, UINT16_MAX) + backoff_retry_count;
  return static_cast<uint16_t>(std::min<uint32_t>(sum, UINT16_MAX));
}

IngestError HttpUtils::json_write_failed(const ServiceCall& call, util::SharedError failure) {
  // Counted as non-retryable although no request was sent; the error carries retry count 0 and no
  // request id because none exists yet.
  call.api_metrics.cv_api_non_retryable_error_count.increment(1);
  return IngestError::HttpClientNonRetryableError{
      .error_code = "SerializeJsonPayloadFailed",
      .api_name = call.api_name,
      .url = call.url,
      .source_error = std::move(failure),
      .request_id = std::nullopt,
      .retry_count = 0,
  };
}

RequestModifier HttpUtils::json_body_once(std::string json, const util::Config& config) {
  util::ByteArrays chunks;
  // The JSON text is copied once into a single chunk, so every attempt streams the same bytes and
  // the record is never written again.
  chunks.emplace_back(json.begin(), json.end());
  return json_stream_body(std::make_shared<const util::ByteArrays>(std::move(chunks)),
                          config.gcs_streaming_chunk_size_bytes);
}

namespace {

double seconds_since(const platform::Clock& clock, platform::TimePoint start) {
  // Fractional seconds, for the {:.3f} fields of the retry log lines.
  return std::chrono::duration<double>(clock.now() - start).count();
}

}  // namespace

platform::Task<util::Result<CallHistory>> HttpUtils::execute_with_retries_erased(
    ServiceCall call, AnswerSink decode) {
  using platform::http::HttpMethod;
  const metrics::ApiMetrics& metrics = call.api_metrics;
  // A GET or DELETE that carries a body setter is refused before any token is fetched or any
  // request is built.
  if ((call.method == HttpMethod::Get || call.method == HttpMethod::Delete) && call.body_setter) {
    metrics.cv_api_non_retryable_error_count.increment(1);
    co_return IngestError::HttpClientNonRetryableError{
        .error_code = "PayloadNotAllowed",
        .api_name = call.api_name,
        .url = call.url,
        .source_error = nullptr,
        .request_id = std::nullopt,
        .retry_count = 0,
    };
  }

  // The assert checks only in builds where asserts are active; the loop below dereferences all
  // four.
  assert(call.config != nullptr && call.retry_policy && call.http_client && call.auth_manager);
  const util::Config& config = *call.config;
  const RetryPolicy& policy = *call.retry_policy;
  platform::Clock& clock = call.clock;
  // The two counters advance independently: a token refresh raises only the first and a backoff
  // wait only the second, and both feed the retry count the next attempt sends.
  uint32_t auth_retry_count = 0;
  uint16_t backoff_retry_count = 0;
  std::vector<uint16_t> status_codes;
  std::vector<std::string> error_codes;
  // Starts from the call's value. It is replaced, possibly by none, after an auth error or a
  // server error, so later attempts send what the last failed answer carried.
  std::optional<std::string> session = call.session_header;
  const platform::TimePoint call_start = clock.now();
  // Generated once, so every attempt sends the same requestId, and errors and CallHistory report
  // it.
  const std::string request_id = util::new_uuid_v4();

  for (;;) {
    // The token is fetched before each attempt, so a refresh made after a 401 or 403 is used by
    // the next pass.
    util::Result<std::string> token = call.auth_manager->get_cached_token();
    if (!token.ok()) {
      metrics.cv_api_non_retryable_error_count.increment(1);
      co_return std::move(token).error();
    }
    const uint16_t retry_count = retry_count_for_attempt(auth_retry_count, backoff_retry_count);

    // parts borrows from call, token and request_id, all of which outlive the build_request call
    // below.
    const RequestParts parts{
        .url = call.url,
        .api_name = call.api_name,
        .method = call.method,
        .token = token.value(),
        .request_customizer = &call.request_customizer,
        .body_setter = &call.body_setter,
        .timeout = call.timeout,
        .session_header = session,
        .user_agent = call.user_agent,
        .request_id = request_id,
        .retry_count = retry_count,
    };
    auto request = build_request(parts, *call.auth_manager);
    if (!request.ok()) {
      metrics.cv_api_non_retryable_error_count.increment(1);
      co_return std::move(request).error();
    }

    const platform::TimePoint attempt_start = clock.now();
    util::Result<util::HeaderMap> answer =
        co_await execute_request(*call.http_client, std::move(request).value(), call.api_name,
                                 status_codes, error_codes, request_id, retry_count, decode);
    // Counted once per sent attempt, whatever its outcome; attempts that fail to build are not
    // counted here.
    metrics.cv_api_total_count.increment(1);

    if (answer.ok()) {
      const auto latency =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - attempt_start);
      metrics.cv_api_success_latency_ms.record(static_cast<double>(latency.count()));
      // Returns the status and error codes of all earlier failed attempts together with the
      // successful attempt's headers and retry count.
      co_return CallHistory{
          .status_codes = std::move(status_codes),
          .error_codes = std::move(error_codes),
          .request_id = request_id,
          .response_headers = std::move(answer).value(),
          .retry_count = retry_count,
      };
    }

    // The policy may turn the raw error into another kind, and every check below sees its result
    // rather than what execute_request returned.
    IngestError error = policy.transform_error(std::move(answer).error(), config);

    // Checked before is_non_retryable, so a pipe failover always reaches the client error sender.
    if (error.is<IngestError::CvApiPipeFailedOverError>()) {
      // Only a new client can follow the pipe: the client's error receiver
      // invalidates this one.
      if (auto refused = call.client_error_tx.send(error)) {
        ORRERY_LOG_WARN("Failed to send client invalidation error: {}. Original error: {}",
                        refused->display(), error.display());
      }
      metrics.cv_api_non_retryable_error_count.increment(1);
      co_return error;
    }

    if (policy.is_non_retryable(error)) {
      metrics.cv_api_non_retryable_error_count.increment(1);
      co_return error;
    }

    // Auth errors skip the backoff: after a successful refresh the loop restarts at once, without
    // sleeping. The auth count is never reset, so with auth_refresh_max_retry_count 2 the third
    // 401 or 403 of the call ends it.
    if (const auto* auth = error.get_if<IngestError::CvApiAuthError>()) {
      metrics.cv_api_auth_error_count.increment(1);
      // This return raises the auth error count but not the non-retryable count.
      if (auth_retry_count >= config.auth_refresh_max_retry_count) co_return error;
      ORRERY_LOG_WARN(
          "Failed to execute the request with {} error at retry_count={} backoff_retry_count={} "
          "for api={} url={} error_code={}. Refreshing the auth token and retrying.",
          auth->http_status_code, retry_count, backoff_retry_count, auth->api_name, auth->url,
          util::loggable_text(auth->error_code));
      // A named payload, not a braced temporary in the co_await (see ServiceCall).
      AuthRefreshTriggerPayload payload;
      payload.source = auth->api_name;
      payload.reason = fmt::format("{} error with client request", auth->http_status_code);
      // The rejected token is moved into the payload; token is not read again before the next pass
      // fetches a fresh one.
      payload.token = std::move(token).value();
      util::Result<std::string> refreshed =
          co_await call.auth_manager->refresh_token(std::move(payload));
      // A failed refresh ends the call with the refresh's own error instead of the auth error.
      if (!refreshed.ok()) co_return std::move(refreshed).error();
      ++auth_retry_count;
      // The next attempt's session comes from the failed answer's kept headers and replaces the
      // earlier value.
      session = util::extract_session_header(auth->response_headers);
      continue;
    }

    metrics.cv_api_retryable_error_count.increment(1);
    // The policy is given the time since the call began, not since this attempt.
    const util::Duration elapsed = util::Duration::from_chrono(clock.now() - call_start);
    const std::optional<util::Duration> wait =
        policy.get_backoff_duration(error, backoff_retry_count, elapsed);
    // No wait means the policy gave up. The last error is wrapped as the original error of
    // HttpRetriesExhaustedError, together with the call's request id.
    if (!wait) {
      ORRERY_LOG_INFO(
          "Failed to execute the request after exhausting retries retry_count={} "
          "backoff_retry_count={} for api={} url={} with error={}. Last attempt took {:.3f}s.",
          retry_count, backoff_retry_count, call.api_name, call.url, error.display(),
          seconds_since(clock, attempt_start));
      co_return IngestError::HttpRetriesExhaustedError{
          .api_name = call.api_name,
          .url = call.url,
          .original_error = std::make_shared<const IngestError>(std::move(error)),
          .request_id = request_id,
          .retry_count = retry_count,
      };
    }
    ORRERY_LOG_WARN(
        "Failed to execute the request at retry_count={} backoff_retry_count={} for api={} "
        "url={} with error={}. Request took {:.3f}s. Retrying after {}.",
        retry_count, backoff_retry_count, call.api_name, call.url, error.display(),
        seconds_since(clock, attempt_start), wait->debug());
    // The wait uses the call's clock, the same one that times the attempts and the call.
    co_await clock.sleep(wait->to_chrono());
    // Saturates at 65535 instead of wrapping, in line with the clamp in retry_count_for_attempt.
    if (backoff_retry_count < UINT16_MAX) ++backoff_retry_count;
    // A server error's answer may carry a new session; a transport failure
    // carries none, so the previous value is sent again.
    if (const auto* server = error.get_if<IngestError::CvApiInternalServerError>()) {
      session = util::extract_session_header(server->response_headers);
    }
  }
}

platform::Task<util::Result<util::HeaderMap>> HttpUtils::execute_request(
    const platform::http::HttpClient& http_client, platform::http::HttpRequest request,
    std::string_view api_name, std::vector<uint16_t>& status_codes,
    std::vector<std::string>& error_codes, std::string_view request_id, uint16_t retry_count,
    const AnswerSink& decode) {
  // The URL is copied before the request is moved into send, because every error built afterwards
  // reports it.
  std::string url = request.url();
  auto sent = co_await http_client.send(std::move(request));
  if (!sent.ok()) {
    co_return transport_failure(sent.error(), "RequestSendFailed", api_name, std::move(url),
                                request_id, retry_count);
  }
  platform::http::HttpResponse response = std::move(sent).value();
  // The descriptors and kept headers are taken before the body is read, so they are available on
  // both the success and the failure path.
  std::string content_type = content_type_text(response);
  std::string content_length = content_length_text(response);
  util::HeaderMap kept = extract_response_headers(response.headers());
  const uint16_t status = response.status();

  if (status >= 200 && status <= 299) {
    // The body is read as bytes rather than text, leaving UTF-8 checks and decoding to the sink.
    auto bytes = response.bytes();
    if (!bytes.ok()) {
      co_return transport_failure(bytes.error(), "ResponseBodyReadFailed", api_name, std::move(url),
                                  request_id, retry_count);
    }
    const std::string_view body(reinterpret_cast<const char*>(bytes.value().data()),
                                bytes.value().size());
    // A decode failure is final and keeps the fixed code from AnswerDecodeError, such as
    // "ResponseBodyDeserializationFailed".
    if (auto failure = decode(body)) {
      co_return IngestError::HttpClientNonRetryableError{
          .error_code = std::string(failure->error_code),
          .api_name = std::string(api_name),
          .url = std::move(url),
          .source_error = std::move(failure->source),
          .request_id = std::string(request_id),
          .retry_count = retry_count,
      };
    }
    co_return kept;
  }

  // Only failed statuses are recorded; the matching error code is appended inside
  // handle_failed_http_request.
  status_codes.push_back(status);
  co_return handle_failed_http_request(std::move(response), api_name, content_type, content_length,
                                       url, request_id, error_codes, std::move(kept), status,
                                       retry_count);
}

}  // namespace orrery::prod::cv_client
