#pragma once

// The one error type of the library. Every fallible operation returns either
// its value or an IngestError (see ingest_result.h). Errors are plain values:
// copying one copies texts, numbers and maps and shares the referenced inner
// errors (`source`, `source_error`, `original_error`), which are immutable.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"
#include "platform/http/header_map.h"
#include "platform/text/debug_quote.h"

namespace orrery::util {

// Anything that can stand behind an error (a failure of another component
// or another IngestError), shared immutably; the platform's base type.
using platform::ErrorObject;
using platform::make_error_object;
using platform::SharedError;

// Ordered header map of the service-answer errors (name -> value).
using platform::http::HeaderMap;

// Kinds in their fixed order; the ordinal is the kind's position.
enum class ErrorKind : uint8_t {
  Fatal,
  NonFatal,
  MutexLockFailed,
  ConfigError,
  ChannelNotFound,
  InputChannelClosed,
  OutputChannelClosed,
  ChannelClosedByUser,
  ReceiverSaturated,
  MemoryThresholdExceededInContainer,
  MemoryThresholdExceeded,
  InvalidRequest,
  InvalidArgument,
  AuthTokenError,
  FileUploadError,
  CvApiInternalServerError,
  CvApiUserError,
  CvApiPipeFailedOverError,
  CvApiAuthError,
  CvApiUnexpectedBehaviorError,
  HttpRetryableClientError,
  HttpRetriesExhaustedError,
  HttpClientNonRetryableError,
  InvalidChannelError,
  ChannelAlreadyExists,
  ClosedChannelError,
  ElasticChannelReservedName,
  CannotDropElasticChannel,
  ClosedElasticChannelError,
  ElasticChannelAlreadyCached,
  ChannelWaitForFlushTimeout,
  ClientWaitForFlushTimeout,
  InvalidClientError,
  ClosedClientError,
  CloseAllChannelsFailedError,
  BinaryInputFormatChanged,
  NotImplemented,
};

inline constexpr std::size_t kErrorKindCount = 37;

// Canonical reason phrase of an HTTP status, "Unknown" when it has none.
std::string_view http_status_reason(uint16_t status);

class IngestError final : public ErrorObject {
 public:
  // Field sets of the kinds, in declaration order.
  struct Fatal {
    std::string message;
    SharedError source;  // optional
  };
  struct NonFatal {
    std::string message;
  };
  struct MutexLockFailed {
    std::string resource;
  };
  struct ConfigError {
    std::string key;
    std::string value;
    std::string message;
  };
  struct ChannelNotFound {
    std::string channel_identifier;
  };
  struct InputChannelClosed {
    std::string component;
    std::string channel_identifier;
  };
  struct OutputChannelClosed {
    std::string component;
    std::string channel_identifier;
  };
  struct ChannelClosedByUser {
    std::string channel_identifier;
  };
  struct ReceiverSaturated {
    std::string channel_identifier;
  };
  struct MemoryThresholdExceededInContainer {
    std::string channel_identifier;
    uint64_t mem_throttle_threshold_mb = 0;
    uint64_t mem_used_mb = 0;
    uint64_t pod_mem_used = 0;
    uint64_t system_mem_used = 0;
    uint64_t mem_throttle_threshold_percentage = 0;
    uint64_t process_mem_used_percentage = 0;
    uint64_t pod_mem_used_percentage = 0;
    uint64_t system_mem_used_percentage = 0;
    uint64_t current_request_size_kb = 0;
  };
  struct MemoryThresholdExceeded {
    std::string channel_identifier;
    uint64_t mem_throttle_threshold_mb = 0;
    uint64_t mem_used_mb = 0;
    uint64_t system_mem_used = 0;
    uint64_t mem_throttle_threshold_percentage = 0;
    uint64_t process_mem_used_percentage = 0;
    uint64_t system_mem_used_percentage = 0;
    uint64_t current_request_size_kb = 0;
  };
  struct InvalidRequest {
    std::string error_code;
    std::string message;
  };
  struct InvalidArgument {
    std::string argument_name;
    std::string message;
    SharedError source;  // optional
  };
  struct AuthTokenError {
    std::string client_identifier;
    std::string message;
  };
  struct FileUploadError {
    std::string message;
  };
  // Fields shared by the service-answer kinds 15, 16 and 18.
  struct CvApiFields {
    std::string api_name;
    uint16_t http_status_code = 0;
    // The service's code as it sent it (compared by the retry policies and
    // the file-mode switch); texts and debug forms show it escaped and cut.
    std::string error_code;
    // Shown as it is: made fit for a log line when the answer is read.
    std::string message;
    std::string url;
    HeaderMap response_headers;
    std::string request_id;
    uint16_t retry_count = 0;
  };
  struct CvApiInternalServerError : CvApiFields {};
  struct CvApiUserError : CvApiFields {};
  struct CvApiPipeFailedOverError {
    std::string api_name;
    uint16_t http_status_code = 0;
    std::string error_code;
    std::string message;
    std::string url;
    std::string request_id;
    uint16_t retry_count = 0;
  };
  struct CvApiAuthError : CvApiFields {};
  struct CvApiUnexpectedBehaviorError {
    std::string api_name;
    uint16_t http_status_code = 0;
    std::string url;
    std::string details;
    std::string request_id;
    uint16_t retry_count = 0;
  };
  struct HttpRetryableClientError {
    std::string error_code;
    std::string api_name;
    std::string url;
    SharedError source_error;  // optional
    std::string request_id;
    uint16_t retry_count = 0;
  };
  struct HttpRetriesExhaustedError {
    std::string api_name;
    std::string url;
    std::shared_ptr<const IngestError> original_error;  // always set
    std::string request_id;
    uint16_t retry_count = 0;
  };
  struct HttpClientNonRetryableError {
    std::string error_code;
    std::string api_name;
    std::string url;
    SharedError source_error;  // optional
    std::optional<std::string> request_id;
    uint16_t retry_count = 0;
  };
  struct InvalidChannelError {
    std::string channel_identifier;
    SharedError source_error;  // always set
  };
  struct ChannelAlreadyExists {
    std::string channel_identifier;
  };
  struct ClosedChannelError {
    std::string channel_identifier;
  };
  struct ElasticChannelReservedName {
    std::string channel_name;
  };
  struct CannotDropElasticChannel {
    std::string channel_name;
  };
  struct ClosedElasticChannelError {
    std::string channel_identifier;
  };
  struct ElasticChannelAlreadyCached {
    std::string channel_name;
  };
  struct ChannelWaitForFlushTimeout {
    std::string channel_identifier;
    uint64_t timeout_in_seconds = 0;
  };
  struct ClientWaitForFlushTimeout {
    std::string channel_identifiers;
    uint64_t timeout_in_seconds = 0;
  };
  struct InvalidClientError {
    std::string client_identifier;
    SharedError source_error;  // always set
  };
  struct ClosedClientError {
    std::string client_identifier;
  };
  struct CloseAllChannelsFailedError {
    uint64_t num_errors = 0;
    uint64_t num_channels = 0;
    std::map<std::string, IngestError> errors;
  };
  struct BinaryInputFormatChanged {
    std::string client_identifier;
    std::string initial_format;
    std::string refreshed_format;
  };
  struct NotImplemented {};

  // Alternatives in the order of ErrorKind.
  using Variant = std::variant<
      Fatal, NonFatal, MutexLockFailed, ConfigError, ChannelNotFound, InputChannelClosed,
      OutputChannelClosed, ChannelClosedByUser, ReceiverSaturated,
      MemoryThresholdExceededInContainer, MemoryThresholdExceeded, InvalidRequest, InvalidArgument,
      AuthTokenError, FileUploadError, CvApiInternalServerError, CvApiUserError,
      CvApiPipeFailedOverError, CvApiAuthError, CvApiUnexpectedBehaviorError,
      HttpRetryableClientError, HttpRetriesExhaustedError, HttpClientNonRetryableError,
      InvalidChannelError, ChannelAlreadyExists, ClosedChannelError, ElasticChannelReservedName,
      CannotDropElasticChannel, ClosedElasticChannelError, ElasticChannelAlreadyCached,
      ChannelWaitForFlushTimeout, ClientWaitForFlushTimeout, InvalidClientError, ClosedClientError,
      CloseAllChannelsFailedError, BinaryInputFormatChanged, NotImplemented>;

  template <class K>
  requires std::is_constructible_v<Variant, K&&> &&
      (!std::is_same_v<std::remove_cvref_t<K>, IngestError>)
          IngestError(K&& kind)  // NOLINT(bugprone-forwarding-reference-overload): constrained
      : value_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  // The one place where a platform failure becomes an IngestError: a poisoned
  // lock is `MutexLockFailed` with the lock's resource name, every other
  // failure is `Fatal` with the platform's message and source, so texts and
  // debug forms are the platform's own. Implicit, so a platform Result's
  // error returns as is from a function of this layer.
  IngestError(const platform::Error& error);  // NOLINT: implicit by design

  IngestError(const IngestError&) = default;
  IngestError(IngestError&&) noexcept = default;
  IngestError& operator=(const IngestError&) = default;
  IngestError& operator=(IngestError&&) noexcept = default;
  ~IngestError() override = default;

  // Shorthand for the most common kind.
  static IngestError fatal(std::string message, SharedError source = nullptr);

  ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
  // The kind's name.
  std::string_view error_code() const;
  // The kind's fixed status and its reason phrase.
  uint16_t status() const;
  std::string_view status_name() const { return http_status_reason(status()); }

  // The filled message template.
  std::string display() const override;
  // Structured text for logs: `Kind { field: value, ... }`.
  std::string debug() const override;
  // Only Fatal and InvalidArgument expose their source.
  SharedError source() const;
  // `retry_count` of kinds 15 to 22, 0 for every other kind.
  uint16_t retry_count() const;
  // The compact JSON form handed to the hosts.
  std::string serialize() const;

  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }
  template <class K>
  K* get_if() {
    return std::get_if<K>(&value_);
  }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(value_);
  }

 private:
  Variant value_;
};

static_assert(std::variant_size_v<IngestError::Variant> == kErrorKindCount);

// Wraps an error as the shared inner error of another one.
SharedError share_error(IngestError error);

// Debug text of a string: quoted, with \" \\ \t \r \n \0 escapes and
// \u{hex} for every other non-printable character.
using platform::text::debug_quote;

using platform::text::escape_for_log;
using platform::text::loggable_text;

}  // namespace orrery::util
