#pragma once

// JSON records of the pipe-information call: the binary input format, the
// encryption key, the per-pipe overrides and the stage locations with their
// credentials.
//
// The reading and writing rules of every record are those of prod/cv_client/cv_contracts.h.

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
#include "prod/cv_client/binary_input_format.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::util {
struct Config;
}  // namespace orrery::util

namespace orrery::prod::cv_client {

// ===========================================================================
// Pipe information.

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

}  // namespace orrery::prod::cv_client
