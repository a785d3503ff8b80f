#pragma once

// JSON records exchanged with the service: the channel and data records, the
// pipe information with its stage locations and credentials, and telemetry.
//
// Read records expose `json_schema()`, so `platform::json::parse<T>(body)`
// reads them whole: unknown keys are skipped, a repeated known key fails with
// "duplicate field `k`", the first absent required key in declaration order
// fails with "missing field `k`", numbers are strict unless a member says
// otherwise, and every failure names its position. No failure quotes a text
// it read, except the name of an unsupported binary input format (no secret,
// and the user needs it to choose an upgrade). Read records also accept a
// JSON array of their values in declaration order; the service never sends
// that form.
//
// Written records write compact JSON with keys in declaration order and every
// key present (an absent optional text as null) unless a record says
// otherwise. Records sent to the service implement
// `util::SharedError write_json(JsonWriter&) const`, which fails only for a
// text that is not valid UTF-8 (the output is then unusable).
//
// All records are plain values: built by one task, copied or moved freely,
// never shared or locked. A copy is a deep copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json_record.h"
#include "platform/json/json_writer.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::util {
struct Config;
}  // namespace orrery::util

namespace orrery::prod::cv_client {

// ===========================================================================
// Error body of a failed call.

// The service's error body: an object with three optional texts. The
// executor takes the service error code from `error_code`, else `code`, and
// the message from `message`.
struct CvApiErrorResponse {
  std::optional<std::string> error_code;
  std::optional<std::string> code;
  std::optional<std::string> message;

  static const platform::json::RecordSchema<CvApiErrorResponse>& json_schema();
};

// ===========================================================================
// Channel records of the management API.

// Body of the open-channel request.
struct CvOpenChannelRequest {
  std::optional<std::string> offset_token;  // null when absent
  bool fail_on_uncommitted_rows = true;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// The status of one channel as the service reports it; passed on without
// interpretation.
struct CvChannelStatus {
  std::string database_name;
  std::string schema_name;
  std::string pipe_name;
  std::string channel_name;
  std::string channel_status_code;
  std::optional<std::string> last_committed_offset_token;
  int64_t created_on_ms = 0;
  int64_t rows_inserted = 0;
  int64_t rows_parsed = 0;
  int64_t rows_error_count = 0;
  std::optional<std::string> last_error_offset_upper_bound;
  std::optional<std::string> last_error_message;
  std::optional<int64_t> last_error_timestamp_ms;
  std::optional<int64_t> corvane_avg_processing_latency_ms;

  bool operator==(const CvChannelStatus&) const = default;
  static const platform::json::RecordSchema<CvChannelStatus>& json_schema();
};

// Answer of the open-channel request.
struct CvOpenChannelResult {
  std::string next_continuation_token;
  CvChannelStatus channel_status;

  // A copy of `channel_status`.
  CvChannelStatus get_channel_status() const { return channel_status; }

  static const platform::json::RecordSchema<CvOpenChannelResult>& json_schema();
};

// Answer of the drop-channel request.
struct CvDropChannelResult {
  std::optional<std::string> last_committed_offset_token;

  static const platform::json::RecordSchema<CvDropChannelResult>& json_schema();
};

// Body of the bulk-status request; names in the caller's order.
struct CvChannelStatusBatchRequest {
  std::vector<std::string> channel_names;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// Answer of the bulk-status request. A name given twice keeps the later
// status.
struct CvChannelStatusBatchResponse {
  std::map<std::string, CvChannelStatus> channel_statuses;

  static const platform::json::RecordSchema<CvChannelStatusBatchResponse>& json_schema();
};

// ===========================================================================
// Data API records.

// Answer of the rows registration.
struct CvInsertRowsResponse {
  std::string next_continuation_token;

  static const platform::json::RecordSchema<CvInsertRowsResponse>& json_schema();
};

// Answer of the file-fragment registration.
struct CvFileFragmentsResponse {
  std::string next_continuation_token;

  static const platform::json::RecordSchema<CvFileFragmentsResponse>& json_schema();
};

// One uploaded file fragment. All fifteen keys are written every time; the
// four encryption texts as null when absent.
struct CvFileFragmentInfo {
  std::string file_path;
  std::string content_type = "application/x-ndjson";
  std::string file_etag;
  uint64_t file_length_bytes = 0;
  uint64_t fragment_length_bytes = 0;
  uint64_t fragment_length_uncompressed_bytes = 0;
  std::string fragment_start_offset_token;
  std::string fragment_end_offset_token;
  uint64_t fragment_row_count = 0;
  uint64_t fragment_start_byte_offset = 0;
  std::optional<std::string> diversifier;
  std::optional<std::string> master_key_id;
  std::optional<std::string> iv_base64;
  std::optional<std::string> encryption_version;
  // Wall-clock milliseconds since the Unix epoch, written with all digits.
  unsigned __int128 min_append_timestamp_ms = 0;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// Body of the file-fragment registration: a JSON array of fragments.
struct CvFileFragmentsRequest {
  std::vector<CvFileFragmentInfo> fragments;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// ===========================================================================
// Pipe information.

// The pipe's encoding of binary values inside rows.
enum class BinaryInputFormat : uint8_t { BASE64, HEX, UTF8 };

// "BASE64", "HEX" or "UTF-8".
std::string_view to_string(BinaryInputFormat format);

// Body of every pipe-information call:
// {"generate_new_token":true,"encryption_version":"AES-CTR-128.1"}.
struct CvGetPipeInfoRequest {
  bool generate_new_token = true;
  std::string encryption_version = "AES-CTR-128.1";

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// The pipe's encryption key. All three texts are required; `pipe_key_id` is
// also accepted as a JSON number (see `read_pipe_key_id`). The key is a
// secret: the debug form shows it as "***" with its length.
struct CvPipeEncryptionInfo {
  std::string pipe_key;  // Base64 text of the AES-256 key
  std::string pipe_key_id;
  std::string diversifier;

  std::string debug() const;
  bool operator==(const CvPipeEncryptionInfo&) const = default;
  static const platform::json::RecordSchema<CvPipeEncryptionInfo>& json_schema();
};

// Client settings that the service overrides for one pipe. Absent keys keep
// the defaults below.
struct CvParameterOverrides {
  // Milliseconds the data processor of a channel opened from now on waits
  // before taking a batch; none keeps the configured value.
  std::optional<uint64_t> max_append_request_buffer_duration_ms;
  BinaryInputFormat binary_input_format = BinaryInputFormat::BASE64;

  std::string debug() const;
  bool operator==(const CvParameterOverrides&) const = default;
  static const platform::json::RecordSchema<CvParameterOverrides>& json_schema();
};

// A copy of `config` whose `max_append_request_buffer_duration_ms` is the
// service's override when it carries one. Never fails.
util::Config with_parameter_overrides(const util::Config& config,
                                      const CvParameterOverrides& overrides);

// Member readers that accept a value in more than one JSON form.
//
// null: none; a JSON integer 0..2^64-1, or a decimal text (an optional "+",
// then digits only; never retried as a number). Other texts fail with
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type"; other values with "data did
// not match any variant of untagged enum StringOrNumber".
bool deserialize_optional_u64_lenient(platform::json::Reader& reader, std::optional<uint64_t>& out);
// null and the empty text: BASE64; "BASE64", "HEX", "UTF-8" exactly; another
// text fails with the upgrade message naming it; another kind is an invalid
// type (expected a string).
bool deserialize_binary_input_format_lenient(platform::json::Reader& reader,
                                             BinaryInputFormat& out);
// A text as given; a JSON integer in the signed 64-bit range as its decimal
// text; any other number as the shortest plain decimal text of its double
// (no exponent, no fraction when whole: 2.0 gives "2", 2^64-1 gives
// "18446744073709552000"); anything else fails with "data did not match any
// variant of untagged enum StringOrNumber".
bool read_pipe_key_id(platform::json::Reader& reader, std::string& out);

// Short-lived credentials of one stage location; each given or not. All six
// are secrets: the debug form shows a given one as "***" with its length.
struct CvPipeCredentials {
  std::optional<std::string> aws_key_id;                      // "AWS_KEY_ID"
  std::optional<std::string> aws_secret_key;                  // "AWS_SECRET_KEY"
  std::optional<std::string> aws_token;                       // "AWS_TOKEN"
  std::optional<std::string> azure_sas_token;                 // "AZURE_SAS_TOKEN"
  std::optional<std::string> gcs_service_account_key_base64;  // "GCS_SERVICE_ACCOUNT_KEY_BASE64"
  std::optional<std::string> gcs_access_token;                // "GCS_ACCESS_TOKEN"

  std::string debug() const;
  bool operator==(const CvPipeCredentials&) const = default;
  static const platform::json::RecordSchema<CvPipeCredentials>& json_schema();
};

// The service's tuning parameters of a stage location; kept, never acted on.
// When present all ten are required JSON integers within their width.
struct CvParameters {
  uint16_t max_client_lag_seconds = 0;
  uint16_t rowset_flush_threshold_kb = 0;
  uint16_t max_buffered_kb_for_rowset_mode = 0;
  uint16_t rowset_threshold_lookback_seconds = 0;
  uint8_t rowset_threshold_ewma_weight = 0;
  uint16_t target_file_size_compressed_mb = 0;
  uint8_t cpu_throttle_high_watermark_percent = 0;
  uint8_t cpu_throttle_low_watermark_percent = 0;
  uint8_t mem_throttle_high_watermark_percent = 0;
  uint8_t mem_throttle_low_watermark_percent = 0;

  std::string debug() const;
  bool operator==(const CvParameters&) const = default;
  static const platform::json::RecordSchema<CvParameters>& json_schema();
};

// One stage location of the pipe. Copies are deep; nothing changes a stage
// location after reading.
struct CvStageLocationInfo {
  uint64_t expiry_time_ms = 0;  // wall-clock ms since the epoch
  std::string location_type;    // "S3", "AZURE" or "GCS"
  bool use_s3_regional_url = false;
  std::string location;  // "{bucket or container}/{path}"
  std::string region;
  std::optional<std::string> storage_account;
  std::optional<std::string> storage_endpoint;
  std::string bucket_name;  // absent: empty
  std::string path_prefix;  // absent: empty
  std::optional<bool> use_fips;
  CvPipeCredentials creds;
  std::optional<CvParameters> parameters;

  // Success when `location_type` names a supported storage kind and the
  // credentials (and, for Azure, the account and endpoint) that kind needs
  // are given (an empty text counts as given); otherwise `Fatal` with the
  // kind's message, no source.
  util::Status validate_for_provider() const;

  // Every field; the credentials as `CvPipeCredentials::debug` shows them.
  std::string debug() const;
  bool operator==(const CvStageLocationInfo&) const = default;
  static const platform::json::RecordSchema<CvStageLocationInfo>& json_schema();
};

// Answer of the pipe-information call. The encryption information is also
// accepted under "pipe_encryption_info" (giving both is a duplicate).
struct CvPipeInfoResult {
  CvStageLocationInfo rowset_stage_location;
  CvStageLocationInfo durable_stage_location;
  CvPipeEncryptionInfo encryption_info;
  CvParameterOverrides parameter_overrides;  // absent: the defaults; null fails

  std::string debug() const;
  bool operator==(const CvPipeInfoResult&) const = default;
  static const platform::json::RecordSchema<CvPipeInfoResult>& json_schema();
};

// The pipe information a client works with: what the pipe-information
// manager publishes after a fetch whose two stage locations passed
// validation. A plain value, copied freely and never changed once made.
struct CvPipeInfo {
  CvParameterOverrides parameter_overrides;
  CvStageLocationInfo rowset_stage_location;  // the "transient" stage
  CvStageLocationInfo durable_stage_location;
  CvPipeEncryptionInfo encryption_info;

  bool operator==(const CvPipeInfo&) const = default;
};

// ===========================================================================
// Telemetry.
//
// Floating-point figures follow one number rule: the value is rounded to
// three decimals (x * 1000 rounded half away from zero, divided by 1000) in
// its own precision (32-bit for the SDK message's CPU figures, 64-bit
// otherwise) and written as the shortest plain decimal text that reads back
// as the same value, a whole number keeping one decimal ("2.0", "-0.0");
// a result that is not finite is written as null.

// Summary of one histogram.
struct HistogramData {
  uint64_t count = 0;
  double max = 0.0;
  double min = 0.0;
  double mean = 0.0;
  double median = 0.0;
  double p90 = 0.0;
  double p99 = 0.0;

  bool operator==(const HistogramData&) const = default;
};

// One metric's value, written untagged: an integer, a number (or null), an
// object, or null.
class MetricValue {
 public:
  struct Counter {
    uint64_t value = 0;
    bool operator==(const Counter&) const = default;
  };
  struct Gauge {
    double value = 0.0;
    bool operator==(const Gauge&) const = default;
  };
  struct Histogram {
    HistogramData data;
    bool operator==(const Histogram&) const = default;
  };
  struct NoValue {
    bool operator==(const NoValue&) const = default;
  };
  using Variant = std::variant<Counter, Gauge, Histogram, NoValue>;

  MetricValue() : value_(NoValue{}) {}
  template <class K>
    requires std::is_constructible_v<Variant, K&&> &&
             (!std::is_same_v<std::remove_cvref_t<K>, MetricValue>)
  MetricValue(K&& kind) : value_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return value_; }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }
  bool operator==(const MetricValue&) const = default;

  void write_json(platform::json::JsonWriter& writer) const;

 private:
  Variant value_;
};

using MetricsMap = std::map<std::string, MetricValue>;

// The process figures of one report; all 25 keys are always written.
struct TelemetrySDKMessage {
  std::string type;
  std::string sdk_id;
  std::string platform;
  std::string sdk_version;
  std::string sdk_language;
  std::string language_version;
  bool is_shaded = false;
  uint32_t pod_used_memory_mb = 0;
  uint32_t pod_total_memory_mb = 0;
  uint32_t process_used_memory_mb = 0;
  uint32_t process_total_memory_mb = 0;
  uint32_t system_used_ram_memory_mb = 0;
  uint32_t system_total_ram_memory_mb = 0;
  float cpu_usage_percent = 0.0f;
  float pod_total_cpu_percent = 0.0f;
  float system_total_cpu_percent = 0.0f;
  uint64_t num_workers = 0;
  uint64_t num_tasks = 0;
  uint64_t queue_depth = 0;
  uint32_t jemalloc_allocated_mb = 0;
  uint32_t jemalloc_active_mb = 0;
  uint32_t jemalloc_metadata_mb = 0;
  uint32_t jemalloc_resident_mb = 0;
  uint32_t jemalloc_mapped_mb = 0;
  uint32_t jemalloc_retained_mb = 0;

  void write_json(platform::json::JsonWriter& writer) const;
};

// One error event. `channel_name` is left out of the JSON when absent.
struct TelemetryErrorMessage {
  std::string type;
  std::string sdk_id;
  std::string client_id;
  std::optional<std::string> channel_name;
  std::string sdk_language;
  std::string error_type;
  std::string message;

  // Longest message length, in bytes, kept as it is.
  static constexpr std::size_t kMaxMessageBytes = 1000;

  // A message longer than 1000 bytes becomes its first 1000 characters
  // (Unicode scalar values) followed by "...[truncated]". Bytes that are not
  // valid UTF-8 are first replaced by U+FFFD.
  static TelemetryErrorMessage create(std::string type, std::string sdk_id, std::string client_id,
                                      std::optional<std::string> channel_name,
                                      std::string sdk_language, std::string error_type,
                                      std::string message);

  void write_json(platform::json::JsonWriter& writer) const;
};

// One telemetry message, written as the flat object of its kind.
class TelemetryMessage {
 public:
  // `channel_name` is left out of the JSON when absent.
  struct MetricsMessage {
    std::string type;
    std::string sdk_id;
    std::string client_id;
    std::string client_name;
    std::optional<std::string> channel_name;
    std::string sdk_language;
    std::string db_name;
    std::string schema_name;
    std::string pipe_name;
    bool is_table_mode = false;
    MetricsMap metrics;
  };
  struct SDKMessage {
    TelemetrySDKMessage message;
  };
  struct ErrorMessage {
    TelemetryErrorMessage message;
  };
  using Variant = std::variant<MetricsMessage, SDKMessage, ErrorMessage>;

  template <class K>
    requires std::is_constructible_v<Variant, K&&> &&
             (!std::is_same_v<std::remove_cvref_t<K>, TelemetryMessage>)
  TelemetryMessage(K&& kind) : value_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  // A metrics message with an empty metrics map.
  static TelemetryMessage new_metrics(std::string type, std::string sdk_id, std::string client_id,
                                      std::string client_name,
                                      std::optional<std::string> channel_name,
                                      std::string sdk_language, std::string db_name,
                                      std::string schema_name, std::string pipe_name,
                                      bool is_table_mode);

  // Puts `value` under `name`, replacing an earlier value. Other kinds are
  // left unchanged and fail with `InvalidRequest` "UnsupportedOperation".
  util::Status add_metric(std::string name, MetricValue value);
  // The metrics of a metrics message (valid while this message lives and is
  // not changed); other kinds fail with `InvalidRequest`
  // "UnsupportedOperation".
  util::Result<const MetricsMap*> get_metrics() const;

  const Variant& variant() const { return value_; }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }

  void write_json(platform::json::JsonWriter& writer) const;

 private:
  Variant value_;
};

// One event of a report.
struct TelemetryEvent {
  // Wall-clock ms since the epoch, written as a JSON string of its digits.
  uint64_t timestamp = 0;
  TelemetryMessage message;

  void write_json(platform::json::JsonWriter& writer) const;
};

// The body of the telemetry post. Writing cannot fail: texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
struct TelemetryPayload {
  std::vector<TelemetryEvent> logs;

  void write_json(platform::json::JsonWriter& writer) const;
  std::string serialize() const;
};

// Answer of the telemetry post; logged, never examined.
struct TelemetryResponse {
  std::string data;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool success = false;

  std::string debug() const;
  static const platform::json::RecordSchema<TelemetryResponse>& json_schema();
};

}  // namespace orrery::prod::cv_client
