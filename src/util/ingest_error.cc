/*
 * Gives every IngestError kind its name, HTTP status, human-readable text, debug record and JSON
 * form. The name and the status come from two tables indexed by the variant's index. display and
 * debug dispatch through std::visit and an if-constexpr chain keyed on the variant type, and both
 * chains end in a static_assert, so a new kind with no branch does not compile. Debug records go
 * through the local DebugFields wrapper, which picks a dbg overload for each field's type.
 * serialize puts error_code, display and status into one JSON object.
 */
#include "util/ingest_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "platform/http/http_response.h"
#include "platform/json/json_writer.h"
#include "platform/text/debug_quote.h"
#include "util/debug_format.h"

namespace orrery::util {

namespace {

// This table is indexed by value_.index(), so entry i must name the variant's i-th alternative;
// reordering the variant without reordering the table mislabels errors. A list with fewer names
// than kErrorKindCount still compiles and leaves the missing names empty, while a list with more
// names does not compile.
constexpr std::array<std::string_view, kErrorKindCount> kNames = {
    "Fatal",
    "NonFatal",
    "MutexLockFailed",
    "ConfigError",
    "ChannelNotFound",
    "InputChannelClosed",
    "OutputChannelClosed",
    "ChannelClosedByUser",
    "ReceiverSaturated",
    "MemoryThresholdExceededInContainer",
    "MemoryThresholdExceeded",
    "InvalidRequest",
    "InvalidArgument",
    "AuthTokenError",
    "FileUploadError",
    "CvApiInternalServerError",
    "CvApiUserError",
    "CvApiPipeFailedOverError",
    "CvApiAuthError",
    "CvApiUnexpectedBehaviorError",
    "HttpRetryableClientError",
    "HttpRetriesExhaustedError",
    "HttpClientNonRetryableError",
    "InvalidChannelError",
    "ChannelAlreadyExists",
    "ClosedChannelError",
    "ElasticChannelReservedName",
    "CannotDropElasticChannel",
    "ClosedElasticChannelError",
    "ElasticChannelAlreadyCached",
    "ChannelWaitForFlushTimeout",
    "ClientWaitForFlushTimeout",
    "InvalidClientError",
    "ClosedClientError",
    "CloseAllChannelsFailedError",
    "BinaryInputFormatChanged",
    "NotImplemented",
};

// The HTTP status of each kind, indexed exactly like kNames and kept in the same order. A missing
// trailing entry still compiles and reads as 0.
constexpr std::array<uint16_t, kErrorKindCount> kStatuses = {
    500, 500, 500, 400, 404, 409, 409, 409, 429, 429, 429, 400, 400, 401, 500, 500, 400, 410, 401,
    500, 503, 500, 400, 409, 400, 409, 400, 400, 409, 409, 408, 408, 409, 409, 500, 409, 400,
};

// Debug rendering of the field values.
std::string dbg(const std::string& text) { return debug_quote(text); }
// Numbers print bare. DebugFields::field fails to compile for a field whose type matches no dbg
// overload.
std::string dbg(uint64_t n) { return fmt::format("{}", n); }
std::string dbg(uint16_t n) { return fmt::format("{}", n); }
// A null source prints as None, and any other source as its own debug text, without going through
// platform::text::debug_optional as dbg_optional does.
std::string dbg(const SharedError& e) { return e ? e->debug() : std::string("None"); }
std::string dbg_optional(const SharedError& e) {
  return platform::text::debug_optional(e, [](const ErrorObject& o) { return o.debug(); });
}
std::string dbg(const std::optional<std::string>& text) { return debug_optional_text(text); }
std::string dbg(const HeaderMap& map) { return platform::text::debug_map(map, debug_quote); }
// Each error in the map is rendered by its own debug(), so a nested CloseAllChannelsFailedError
// recurses.
std::string dbg(const std::map<std::string, IngestError>& map) {
  return platform::text::debug_map(map, [](const IngestError& e) { return e.debug(); });
}

// The shared record printer with each value rendered by `dbg`.
class DebugFields {
 public:
  // Each rendered value is passed to out_ in the order of the chained calls, so the order of the
  // chain is the order of the printed fields.
  explicit DebugFields(std::string_view name) : out_(name) {}
  template <class V>
  DebugFields& field(std::string_view name, const V& value) {
    out_.field(name, dbg(value));
    return *this;
  }
  // For sources that should print in the optional form. Calling field() with a SharedError picks
  // dbg(SharedError) instead, as the InvalidChannelError and InvalidClientError branches do.
  DebugFields& optional_source(std::string_view name, const SharedError& value) {
    out_.field(name, dbg_optional(value));
    return *this;
  }
  std::string finish() { return out_.finish(); }

 private:
  DebugStruct out_;
};

// Gives empty text for a null source, which leaves the "Inner Error:" suffix of
// InvalidChannelError and InvalidClientError blank.
std::string display_of(const SharedError& e) { return e ? e->display() : std::string(); }

using E = IngestError;

// The service's error code as an error's text shows it. The field keeps the
// code as sent, since logic compares it (the file-mode switch, the
// open-channel retries); only what is shown is escaped and cut.
std::string shown_code(std::string_view service_code) { return loggable_text(service_code); }

// Used by the internal-server, user and auth kinds, whose texts differ only in the first sentence.
// For example, sentence S with API open_channel and HTTP 500 gives "S for API open_channel. HTTP
// 500, error_code=..., message=..., url=...".
std::string cv_api_message(std::string_view first_sentence, const E::CvApiFields& f) {
  return fmt::format("{} for API {}. HTTP {}, error_code={}, message={}, url={}", first_sentence,
                     f.api_name, f.http_status_code, shown_code(f.error_code), f.message, f.url);
}

// Unlike the pipe fail-over branch of debug(), this field list includes response_headers.
std::string cv_api_debug(std::string_view name, const E::CvApiFields& f) {
  return DebugFields(name)
      .field("api_name", f.api_name)
      .field("http_status_code", f.http_status_code)
      .field("error_code", shown_code(f.error_code))
      .field("message", f.message)
      .field("url", f.url)
      .field("response_headers", f.response_headers)
      .field("request_id", f.request_id)
      .field("retry_count", f.retry_count)
      .finish();
}

}  // namespace

// Puts an error into shared, const ownership so that it can serve as another error's source.
SharedError share_error(IngestError error) {
  return std::make_shared<const IngestError>(std::move(error));
}

std::string_view http_status_reason(uint16_t status) {
  return platform::http::status_reason(status);
}

// Only a poisoned lock keeps its own kind, as MutexLockFailed holding just the resource. Every
// other platform error becomes Fatal with its message and source, and its code is not kept.
IngestError::IngestError(const platform::Error& error)
    : value_(error.code == platform::ErrorCode::LockPoisoned
                 ? Variant(MutexLockFailed{error.resource})
                 : Variant(Fatal{error.message, error.source})) {}

IngestError IngestError::fatal(std::string message, SharedError source) {
  return IngestError(Fatal{std::move(message), std::move(source)});
}

// Relies on kNames following the variant order. This name is also the record name that debug()
// prints.
std::string_view IngestError::error_code() const { return kNames[value_.index()]; }

uint16_t IngestError::status() const { return kStatuses[value_.index()]; }

// Only Fatal and InvalidArgument report a source. The source_error and original_error fields of
// other kinds are not returned here.
SharedError IngestError::source() const {
  if (const auto* f = get_if<Fatal>()) return f->source;
  if (const auto* a = get_if<InvalidArgument>()) return a->source;
  return nullptr;
}

// The requires-expression checks at compile time whether the kind has a retry_count member, and
// kinds without one report 0. The member's value is converted to uint16_t on return.
uint16_t IngestError::retry_count() const {
  return std::visit(
      [](const auto& k) -> uint16_t {
        if constexpr (requires { k.retry_count; }) {
          return k.retry_count;
        } else {
          return 0;
        }
      },
      value_);
}

// Human-readable text for each kind. In the code shown, fips_initialized's stored outcome,
// from_jni_error's message and serialize's "message" field all use it.
std::string IngestError::display() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Fatal>) {
          // The source appears in its debug form through dbg_optional, not as its display text.
          return fmt::format("Unexpected failure: {}, source: {}", k.message,
                             dbg_optional(k.source));
        } else if constexpr (std::is_same_v<K, NonFatal>) {
          return fmt::format("Unexpected failure that can be ignored: {}", k.message);
        } else if constexpr (std::is_same_v<K, MutexLockFailed>) {
          return fmt::format("Failed to acquire lock on {}", k.resource);
        } else if constexpr (std::is_same_v<K, ConfigError>) {
          return fmt::format("Failed to process configuration input for key={} with value={}. {}",
                             k.key, k.value, k.message);
        } else if constexpr (std::is_same_v<K, ChannelNotFound>) {
          return fmt::format("Channel {} not found.", k.channel_identifier);
        } else if constexpr (std::is_same_v<K, InputChannelClosed>) {
          return fmt::format("{}: Input channel {} has been closed down by its receiver.",
                             k.component, k.channel_identifier);
        } else if constexpr (std::is_same_v<K, OutputChannelClosed>) {
          return fmt::format("{}: Output channel {} has been closed down by its receiver.",
                             k.component, k.channel_identifier);
        } else if constexpr (std::is_same_v<K, ChannelClosedByUser>) {
          return fmt::format("Channel {} has been closed.", k.channel_identifier);
        } else if constexpr (std::is_same_v<K, ReceiverSaturated>) {
          return fmt::format(
              "Inflight-data buffers for channel {} are running full and more append requests "
              "cannot be accepted at this point",
              k.channel_identifier);
        } else if constexpr (std::is_same_v<K, MemoryThresholdExceededInContainer>) {
          // Ten arguments fill the placeholders in order, so the argument list must change
          // together with the text.
          return fmt::format(
              "Memory throttling limits reached. Incoming Request Size={} KB. Throttling "
              "Threshold={} MB OR {}%. Process Memory Used={} MB ({}%). Pod Memory Used={} MB "
              "({}%). System Memory Used={} MB ({}%). Channel={}",
              k.current_request_size_kb, k.mem_throttle_threshold_mb,
              k.mem_throttle_threshold_percentage, k.mem_used_mb, k.process_mem_used_percentage,
              k.pod_mem_used, k.pod_mem_used_percentage, k.system_mem_used,
              k.system_mem_used_percentage, k.channel_identifier);
        } else if constexpr (std::is_same_v<K, MemoryThresholdExceeded>) {
          // The same text without the pod figures, filled by eight arguments.
          return fmt::format(
              "Memory throttling limits reached. Incoming Request Size={} KB. Throttling "
              "Threshold={} MB OR {}%. Process Memory Used={} MB ({}%). System Memory Used={} MB "
              "({}%). Channel={}",
              k.current_request_size_kb, k.mem_throttle_threshold_mb,
              k.mem_throttle_threshold_percentage, k.mem_used_mb, k.process_mem_used_percentage,
              k.system_mem_used, k.system_mem_used_percentage, k.channel_identifier);
        } else if constexpr (std::is_same_v<K, InvalidRequest>) {
          // error_code here is the kind's own field, not the kind name that error_code() returns.
          return fmt::format("Invalid request for {}: {}", k.error_code, k.message);
        } else if constexpr (std::is_same_v<K, InvalidArgument>) {
          return fmt::format("Invalid argument for {}: {}. Source: {}", k.argument_name, k.message,
                             dbg_optional(k.source));
        } else if constexpr (std::is_same_v<K, AuthTokenError>) {
          return fmt::format("Fail to create authorization token for {} with error={}",
                             k.client_identifier, k.message);
        } else if constexpr (std::is_same_v<K, FileUploadError>) {
          return fmt::format("Fail to upload file to cloud provider: {}", k.message);
        } else if constexpr (std::is_same_v<K, CvApiInternalServerError>) {
          // The three kinds that use cv_api_message pass themselves as CvApiFields, so each must
          // convert to that type.
          return cv_api_message("HTTP request failed with a retryable error", k);
        } else if constexpr (std::is_same_v<K, CvApiUserError>) {
          return cv_api_message("HTTP request failed with a non-retryable error", k);
        } else if constexpr (std::is_same_v<K, CvApiPipeFailedOverError>) {
          // Written out in full because the first sentence carries an instruction before the HTTP
          // details; error_code still goes through shown_code.
          return fmt::format(
              "HTTP request failed with a pipe fail over error for API {}. Please recreate the "
              "client to do the fail over. HTTP {}, error_code={}, message={}, url={}",
              k.api_name, k.http_status_code, shown_code(k.error_code), k.message, k.url);
        } else if constexpr (std::is_same_v<K, CvApiAuthError>) {
          return cv_api_message("HTTP request failed with an authentication error", k);
        } else if constexpr (std::is_same_v<K, CvApiUnexpectedBehaviorError>) {
          return fmt::format(
              "HTTP response from the service had unexpected behavior for API {}. This is a fatal "
              "situation. HTTP {}, url={}, details={}",
              k.api_name, k.http_status_code, k.url, k.details);
        } else if constexpr (std::is_same_v<K, HttpRetryableClientError>) {
          // error_code is printed as stored, whereas the CvApi kinds pass theirs through
          // shown_code.
          return fmt::format(
              "Retryable HTTP client error on the client for API {}. error_code={} url={} error={}",
              k.api_name, k.error_code, k.url, dbg_optional(k.source_error));
        } else if constexpr (std::is_same_v<K, HttpRetriesExhaustedError>) {
          // A null original_error leaves that part empty. The request id is quoted with
          // debug_quote, and the original error appears as its display text.
          return fmt::format(
              "HTTP request failed after exhausting all retries: api_name: {}, url: {}, "
              "original_error: {}, requestId={}, retryCount={}",
              k.api_name, k.url, k.original_error ? k.original_error->display() : std::string(),
              debug_quote(k.request_id), k.retry_count);
        } else if constexpr (std::is_same_v<K, HttpClientNonRetryableError>) {
          return fmt::format(
              "Non-retryable HTTP client error for API {}. error_code={} url={} error={}",
              k.api_name, k.error_code, k.url, dbg_optional(k.source_error));
        } else if constexpr (std::is_same_v<K, InvalidChannelError>) {
          // The inner error appears as its display text, which is empty when there is none.
          return fmt::format(
              "Channel {} is in an invalid state. Please close and re-open the channel, and check "
              "the last committed offset token to start replaying any data that has not been "
              "committed. Inner Error: {}",
              k.channel_identifier, display_of(k.source_error));
        } else if constexpr (std::is_same_v<K, ChannelAlreadyExists>) {
          return fmt::format(
              "Channel {} has already been opened on the client. Please close the channel first "
              "before re-opening",
              k.channel_identifier);
        } else if constexpr (std::is_same_v<K, ClosedChannelError>) {
          return fmt::format(
              "Channel {} is closed. Please close and re-open the channel, and check the last "
              "committed offset token to start replaying any data that has not been committed",
              k.channel_identifier);
        } else if constexpr (std::is_same_v<K, ElasticChannelReservedName>) {
          return fmt::format(
              "Channel name '{}' is reserved for elastic channels. Use the elastic channel API "
              "instead.",
              k.channel_name);
        } else if constexpr (std::is_same_v<K, CannotDropElasticChannel>) {
          return fmt::format("Cannot drop elastic channel '{}'. Close the client instead.",
                             k.channel_name);
        } else if constexpr (std::is_same_v<K, ClosedElasticChannelError>) {
          return fmt::format("Elastic channel '{}' is closed because the client was closed.",
                             k.channel_identifier);
        } else if constexpr (std::is_same_v<K, ElasticChannelAlreadyCached>) {
          return fmt::format(
              "Elastic channel '{}' was concurrently created by another call. Retrying will "
              "return the cached instance.",
              k.channel_name);
        } else if constexpr (std::is_same_v<K, ChannelWaitForFlushTimeout>) {
          return fmt::format("Wait for flush failed with timeout={} seconds. Channel = {}",
                             k.timeout_in_seconds, k.channel_identifier);
        } else if constexpr (std::is_same_v<K, ClientWaitForFlushTimeout>) {
          return fmt::format("Wait for flush failed with timeout={} seconds. Channels = [{}]",
                             k.timeout_in_seconds, k.channel_identifiers);
        } else if constexpr (std::is_same_v<K, InvalidClientError>) {
          return fmt::format(
              "Client {} is in an invalid state. Please close and re-create the client. Then "
              "reopen all the channels belonging to the client, and check the last committed "
              "offset token to start replaying any data that has not been committed for each "
              "channel. Inner Error: {}",
              k.client_identifier, display_of(k.source_error));
        } else if constexpr (std::is_same_v<K, ClosedClientError>) {
          return fmt::format(
              "Client {} is closed. Please close and re-create the client. Then reopen all the "
              "channels belonging to the client, and check the last committed offset token to "
              "start replaying any data that has not been committed for each channel.",
              k.client_identifier);
        } else if constexpr (std::is_same_v<K, CloseAllChannelsFailedError>) {
          // The errors map is rendered in debug form, with one debug() call per entry.
          return fmt::format("Failed to close {} out of {} channels: {}", k.num_errors,
                             k.num_channels, dbg(k.errors));
        } else if constexpr (std::is_same_v<K, BinaryInputFormatChanged>) {
          return fmt::format(
              "binary_input_format changed from {} to {} for client {}. Client must be recreated.",
              k.initial_format, k.refreshed_format, k.client_identifier);
        } else {
          // Only NotImplemented reaches here. Adding a kind without a branch above makes this
          // assertion fail at compile time.
          static_assert(std::is_same_v<K, NotImplemented>);
          return "Method not implemented";
        }
      },
      value_);
}

// Record-style text named after the kind, with each field rendered by its dbg overload. Branch
// order matters below, because some later branches match by base class or by member rather than by
// exact type.
std::string IngestError::debug() const {
  const std::string_view name = error_code();
  return std::visit(
      [name](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // Fatal and InvalidArgument print their source through optional_source, unlike the
        // source_error fields of InvalidChannelError and InvalidClientError.
        if constexpr (std::is_same_v<K, Fatal>) {
          return DebugFields(name)
              .field("message", k.message)
              .optional_source("source", k.source)
              .finish();
        } else if constexpr (std::is_same_v<K, NonFatal> || std::is_same_v<K, FileUploadError>) {
          // NonFatal and FileUploadError share this branch because both print only their message.
          return DebugFields(name).field("message", k.message).finish();
        } else if constexpr (std::is_same_v<K, MutexLockFailed>) {
          return DebugFields(name).field("resource", k.resource).finish();
        } else if constexpr (std::is_same_v<K, ConfigError>) {
          return DebugFields(name)
              .field("key", k.key)
              .field("value", k.value)
              .field("message", k.message)
              .finish();
        } else if constexpr (std::is_same_v<K, InputChannelClosed> ||
                             std::is_same_v<K, OutputChannelClosed>) {
          return DebugFields(name)
              .field("component", k.component)
              .field("channel_identifier", k.channel_identifier)
              .finish();
        } else if constexpr (std::is_same_v<K, MemoryThresholdExceededInContainer>) {
          return DebugFields(name)
              .field("channel_identifier", k.channel_identifier)
              .field("mem_throttle_threshold_mb", k.mem_throttle_threshold_mb)
              .field("mem_used_mb", k.mem_used_mb)
              .field("pod_mem_used", k.pod_mem_used)
              .field("system_mem_used", k.system_mem_used)
              .field("mem_throttle_threshold_percentage", k.mem_throttle_threshold_percentage)
              .field("process_mem_used_percentage", k.process_mem_used_percentage)
              .field("pod_mem_used_percentage", k.pod_mem_used_percentage)
              .field("system_mem_used_percentage", k.system_mem_used_percentage)
              .field("current_request_size_kb", k.current_request_size_kb)
              .finish();
        } else if constexpr (std::is_same_v<K, MemoryThresholdExceeded>) {
          return DebugFields(name)
              .field("channel_identifier", k.channel_identifier)
              .field("mem_throttle_threshold_mb", k.mem_throttle_threshold_mb)
              .field("mem_used_mb", k.mem_used_mb)
              .field("system_mem_used", k.system_mem_used)
              .field("mem_throttle_threshold_percentage", k.mem_throttle_threshold_percentage)
              .field("process_mem_used_percentage", k.process_mem_used_percentage)
              .field("system_mem_used_percentage", k.system_mem_used_percentage)
              .field("current_request_size_kb", k.current_request_size_kb)
              .finish();
        } else if constexpr (std::is_same_v<K, InvalidRequest>) {
          return DebugFields(name)
              .field("error_code", k.error_code)
              .field("message", k.message)
              .finish();
        } else if constexpr (std::is_same_v<K, InvalidArgument>) {
          return DebugFields(name)
              .field("argument_name", k.argument_name)
              .field("message", k.message)
              .optional_source("source", k.source)
              .finish();
        } else if constexpr (std::is_same_v<K, AuthTokenError>) {
          return DebugFields(name)
              .field("client_identifier", k.client_identifier)
              .field("message", k.message)
              .finish();
        } else if constexpr (std::is_base_of_v<CvApiFields, K>) {
          // Every kind that derives from CvApiFields stops here, ahead of the two named CvApi
          // branches below, so those two print their own field lists only if they do not derive
          // from it.
          return cv_api_debug(name, k);
        } else if constexpr (std::is_same_v<K, CvApiPipeFailedOverError>) {
          return DebugFields(name)
              .field("api_name", k.api_name)
              .field("http_status_code", k.http_status_code)
              .field("error_code", shown_code(k.error_code))
              .field("message", k.message)
              .field("url", k.url)
              .field("request_id", k.request_id)
              .field("retry_count", k.retry_count)
              .finish();
        } else if constexpr (std::is_same_v<K, CvApiUnexpectedBehaviorError>) {
          return DebugFields(name)
              .field("api_name", k.api_name)
              .field("http_status_code", k.http_status_code)
              .field("url", k.url)
              .field("details", k.details)
              .field("request_id", k.request_id)
              .field("retry_count", k.retry_count)
              .finish();
        } else if constexpr (std::is_same_v<K, HttpRetryableClientError> ||
                             std::is_same_v<K, HttpClientNonRetryableError>) {
          // The two HTTP client kinds share one field list, and source_error goes through
          // optional_source.
          return DebugFields(name)
              .field("error_code", k.error_code)
              .field("api_name", k.api_name)
              .field("url", k.url)
              .optional_source("source_error", k.source_error)
              .field("request_id", k.request_id)
              .field("retry_count", k.retry_count)
              .finish();
        } else if constexpr (std::is_same_v<K, HttpRetriesExhaustedError>) {
          // original_error is converted to a SharedError so that it renders through
          // dbg(SharedError), as None when null.
          return DebugFields(name)
              .field("api_name", k.api_name)
              .field("url", k.url)
              .field("original_error", SharedError(k.original_error))
              .field("request_id", k.request_id)
              .field("retry_count", k.retry_count)
              .finish();
        } else if constexpr (std::is_same_v<K, InvalidChannelError>) {
          // source_error goes through field(), so it prints the nested debug text or None, without
          // the optional form.
          return DebugFields(name)
              .field("channel_identifier", k.channel_identifier)
              .field("source_error", k.source_error)
              .finish();
        } else if constexpr (std::is_same_v<K, InvalidClientError>) {
          return DebugFields(name)
              .field("client_identifier", k.client_identifier)
              .field("source_error", k.source_error)
              .finish();
        } else if constexpr (std::is_same_v<K, ChannelWaitForFlushTimeout>) {
          return DebugFields(name)
              .field("channel_identifier", k.channel_identifier)
              .field("timeout_in_seconds", k.timeout_in_seconds)
              .finish();
        } else if constexpr (std::is_same_v<K, ClientWaitForFlushTimeout>) {
          return DebugFields(name)
              .field("channel_identifiers", k.channel_identifiers)
              .field("timeout_in_seconds", k.timeout_in_seconds)
              .finish();
        } else if constexpr (std::is_same_v<K, CloseAllChannelsFailedError>) {
          return DebugFields(name)
              .field("num_errors", k.num_errors)
              .field("num_channels", k.num_channels)
              .field("errors", k.errors)
              .finish();
        } else if constexpr (std::is_same_v<K, BinaryInputFormatChanged>) {
          return DebugFields(name)
              .field("client_identifier", k.client_identifier)
              .field("initial_format", k.initial_format)
              .field("refreshed_format", k.refreshed_format)
              .finish();
        } else if constexpr (std::is_same_v<K, NotImplemented>) {
          // NotImplemented has no fields, so its record is the bare name.
          return std::string(name);
        } else if constexpr (requires { k.channel_identifier; }) {
          // ChannelNotFound, ChannelClosedByUser, ReceiverSaturated, ChannelAlreadyExists,
          // ClosedChannelError, ClosedElasticChannelError.
          return DebugFields(name).field("channel_identifier", k.channel_identifier).finish();
        } else if constexpr (requires { k.channel_name; }) {
          // This branch and the channel_identifier branch above match by member rather than by
          // type, so both must stay after every named branch. InputChannelClosed,
          // OutputChannelClosed, the memory kinds and ChannelWaitForFlushTimeout also carry
          // channel_identifier and would otherwise print only that field.
          return DebugFields(name).field("channel_name", k.channel_name).finish();
        } else {
          // Any kind still left at this point must be ClosedClientError; any other kind fails to
          // compile here.
          static_assert(std::is_same_v<K, ClosedClientError>);
          return DebugFields(name).field("client_identifier", k.client_identifier).finish();
        }
      },
      value_);
}

// Writes one JSON object with error_code, message (the display text), http_status_code and
// http_status_name, in that order.
std::string IngestError::serialize() const {
  platform::json::JsonWriter w(256);
  w.begin_object()
      .key("error_code")
      .string(error_code())
      .key("message")
      .string(display())
      .key("http_status_code")
      .number(status())
      .key("http_status_name")
      .string(status_name())
      .end_object();
  // str() is called on w as an rvalue, so w must not be used after this line.
  return std::move(w).str();
}

}  // namespace orrery::util
