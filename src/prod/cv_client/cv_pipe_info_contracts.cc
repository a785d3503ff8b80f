/*
 * Implements JSON writing and reading for the pipe-information contracts: the request the client
 * posts, and the nested records of its answer. That answer holds two stage locations with
 * credentials and optional parameters, encryption info and parameter overrides. Each record type
 * has a static RecordSchema, built on first use, that maps JSON keys to members with a reader
 * function and an optional Required presence, plus a debug() that masks credentials and keys. A
 * few lenient readers accept several JSON shapes for one member. After parsing,
 * validate_for_provider checks that a location has what its provider type needs, and
 * with_parameter_overrides applies server overrides to a copy of a Config.
 */
#include "prod/cv_client/cv_pipe_info_contracts.h"

#include "prod/cv_client/cv_contracts_detail.h"
#include "util/config.h"

namespace orrery::prod::cv_client {

using namespace contracts_detail;

// ===========================================================================
// Pipe information.

std::string_view to_string(BinaryInputFormat format) {
  // Returns the wire names the reader accepts, so UTF8 prints as "UTF-8". A value outside the enum
  // falls through to "BASE64".
  switch (format) {
    case BinaryInputFormat::BASE64: return "BASE64";
    case BinaryInputFormat::HEX: return "HEX";
    case BinaryInputFormat::UTF8: return "UTF-8";
  }
  return "BASE64";
}

// Writes generate_new_token directly and encryption_version through RequestWriter. Any failure
// that writer recorded is returned after the object is closed.
util::SharedError CvGetPipeInfoRequest::write_json(JsonWriter& writer) const {
  RequestWriter w(writer);
  writer.begin_object().key("generate_new_token").boolean(generate_new_token);
  w.text("encryption_version", encryption_version);
  writer.end_object();
  return w.take_failure();
}

// Accepts null, which clears out; a decimal string; or a JSON number that as_u64 can represent.
// For example, "1500" and 1500 both give 1500. A bool, array, object or unrepresentable number
// fails with kNoVariantMatched.
bool deserialize_optional_u64_lenient(Reader& r, std::optional<uint64_t>& out) {
  json::Value v;
  if (!r.read_value(v)) return false;
  switch (v.kind) {
    case Kind::Null: out.reset(); return true;
    case Kind::String: {
      // Text is read as text only; it is never tried as a JSON number.
      uint64_t value = 0;
      // The bound is the full u64 range, so any decimal text up to 18446744073709551615 is
      // accepted. The parser's own message becomes the reading failure.
      if (auto error =
              json::parse_decimal_u64(v.string, std::numeric_limits<uint64_t>::max(), value)) {
        return r.fail(std::string(*error));
      }
      out = value;
      return true;
    }
    case Kind::Number:
      if (const std::optional<uint64_t> u = v.number.as_u64()) {
        out = *u;
        return true;
      }
      break;
    default: break;
  }
  return r.fail(std::string(kNoVariantMatched));
}

// Null and the empty string both mean BASE64, matching to_string's fallback. Names compare
// case-sensitively, so "hex" is rejected.
bool deserialize_binary_input_format_lenient(Reader& r, BinaryInputFormat& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind == Kind::Null) {
    out = BinaryInputFormat::BASE64;
    return r.read_null();
  }
  // Numbers, bools and other non-string kinds fail before any text is read.
  if (kind != Kind::String) return r.fail_unexpected("a string");
  std::string_view text;
  if (!r.read_string(text)) return false;
  if (text.empty() || text == "BASE64") {
    out = BinaryInputFormat::BASE64;
  } else if (text == "HEX") {
    out = BinaryInputFormat::HEX;
  } else if (text == "UTF-8") {
    out = BinaryInputFormat::UTF8;
  } else {
    // The one reading failure that repeats what it read: the format name is
    // no secret, and the user needs it to choose an upgrade.
    return r.fail(fmt::format(
        "The server returned binary_input_format='{0}' which is not supported by this SDK "
        "version. Supported formats: BASE64, HEX, UTF-8. Please upgrade the SDK to a version "
        "that supports '{0}', or change the pipe's binary encoding to a supported format.",
        text));
  }
  return true;
}

// pipe_key_id may come as a string or a number and is always stored as text. An integral number
// that fits in int64 prints in decimal, so 42 becomes "42".
bool read_pipe_key_id(Reader& r, std::string& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind == Kind::String) return json::read_string(r, out);
  if (kind != Kind::Number) {
    // The unmatched value is consumed before the failure is reported.
    if (!r.skip_value()) return false;
    return r.fail(std::string(kNoVariantMatched));
  }
  json::Number n;
  if (!r.read_number(n)) return false;
  if (const std::optional<int64_t> i = n.as_i64()) {
    out = fmt::format("{}", *i);
    return true;
  }
  out.clear();
  // Non-integral or out-of-range numbers are written as their shortest plain decimal form, without
  // forcing a decimal point.
  append_plain_shortest(out, n.as_f64(), /*whole_keeps_decimal=*/false);
  return true;
}

// pipe_key goes through debug_secret, so the debug text never shows the key itself.
std::string CvPipeEncryptionInfo::debug() const {
  return DebugStruct("CvPipeEncryptionInfo")
      .field("pipe_key", debug_secret(pipe_key))
      .field("pipe_key_id", debug_text(pipe_key_id))
      .field("diversifier", debug_text(diversifier))
      .finish();
}

const json::RecordSchema<CvPipeEncryptionInfo>& CvPipeEncryptionInfo::json_schema() {
  using R = CvPipeEncryptionInfo;
  // Allocated once and never deleted, so the reference stays valid until the program ends. All
  // three keys are required, and an empty array form must match exactly.
  static const auto& schema = *new json::RecordSchema<R>(
      "CvPipeEncryptionInfo", json::ArrayForm::Exact,
      {
          {"pipe_key", kMember<&R::pipe_key, json::read_string>, Presence::Required},
          {"pipe_key_id", kMember<&R::pipe_key_id, read_pipe_key_id>, Presence::Required},
          {"diversifier", kMember<&R::diversifier, json::read_string>, Presence::Required},
      });
  return schema;
}

std::string CvParameterOverrides::debug() const {
  return DebugStruct("CvParameterOverrides")
      .field("max_append_request_buffer_duration_ms",
             debug_optional_number(max_append_request_buffer_duration_ms))
      .field("binary_input_format", to_string(binary_input_format))
      .finish();
}

// Returns a modified copy and leaves the argument untouched. Only the buffer-duration override is
// applied, read as milliseconds: 250 becomes 250 ms, and an absent value keeps the configured one.
// binary_input_format is not applied here.
util::Config with_parameter_overrides(const util::Config& config,
                                      const CvParameterOverrides& overrides) {
  util::Config copy = config;
  if (overrides.max_append_request_buffer_duration_ms) {
    copy.max_append_request_buffer_duration_ms =
        util::Duration::from_millis(*overrides.max_append_request_buffer_duration_ms);
  }
  return copy;
}

const json::RecordSchema<CvParameterOverrides>& CvParameterOverrides::json_schema() {
  using R = CvParameterOverrides;
  // Neither key is required. Each goes through its lenient reader, which also accepts null.
  static const auto& schema = *new json::RecordSchema<R>(
      "CvParameterOverrides", json::ArrayForm::Exact,
      {
          {"max_append_request_buffer_duration_ms",
           kMember<&R::max_append_request_buffer_duration_ms, deserialize_optional_u64_lenient>},
          {"binary_input_format",
           kMember<&R::binary_input_format, deserialize_binary_input_format_lenient>},
      });
  return schema;
}

// Every credential is rendered through debug_optional_secret, so presence can be seen but values
// cannot.
std::string CvPipeCredentials::debug() const {
  return DebugStruct("CvPipeCredentials")
      .field("aws_key_id", debug_optional_secret(aws_key_id))
      .field("aws_secret_key", debug_optional_secret(aws_secret_key))
      .field("aws_token", debug_optional_secret(aws_token))
      .field("azure_sas_token", debug_optional_secret(azure_sas_token))
      .field("gcs_service_account_key_base64",
             debug_optional_secret(gcs_service_account_key_base64))
      .field("gcs_access_token", debug_optional_secret(gcs_access_token))
      .finish();
}

const json::RecordSchema<CvPipeCredentials>& CvPipeCredentials::json_schema() {
  using R = CvPipeCredentials;
  // The keys are upper case on the wire and every credential is optional. Which ones must be
  // present is decided afterwards by validate_for_provider.
  static const auto& schema = *new json::RecordSchema<R>(
      "CvPipeCredentials", json::ArrayForm::Exact,
      {
          {"AWS_KEY_ID", kMember<&R::aws_key_id, read_opt_string>},
          {"AWS_SECRET_KEY", kMember<&R::aws_secret_key, read_opt_string>},
          {"AWS_TOKEN", kMember<&R::aws_token, read_opt_string>},
          {"AZURE_SAS_TOKEN", kMember<&R::azure_sas_token, read_opt_string>},
          {"GCS_SERVICE_ACCOUNT_KEY_BASE64",
           kMember<&R::gcs_service_account_key_base64, read_opt_string>},
          {"GCS_ACCESS_TOKEN", kMember<&R::gcs_access_token, read_opt_string>},
      });
  return schema;
}

// Every tuning value is formatted as a plain number; none of them is secret.
std::string CvParameters::debug() const {
  return DebugStruct("CvParameters")
      .field("max_client_lag_seconds", fmt::format("{}", max_client_lag_seconds))
      .field("rowset_flush_threshold_kb", fmt::format("{}", rowset_flush_threshold_kb))
      .field("max_buffered_kb_for_rowset_mode", fmt::format("{}", max_buffered_kb_for_rowset_mode))
      .field("rowset_threshold_lookback_seconds",
             fmt::format("{}", rowset_threshold_lookback_seconds))
      .field("rowset_threshold_ewma_weight", fmt::format("{}", rowset_threshold_ewma_weight))
      .field("target_file_size_compressed_mb", fmt::format("{}", target_file_size_compressed_mb))
      .field("cpu_throttle_high_watermark_percent",
             fmt::format("{}", cpu_throttle_high_watermark_percent))
      .field("cpu_throttle_low_watermark_percent",
             fmt::format("{}", cpu_throttle_low_watermark_percent))
      .field("mem_throttle_high_watermark_percent",
             fmt::format("{}", mem_throttle_high_watermark_percent))
      .field("mem_throttle_low_watermark_percent",
             fmt::format("{}", mem_throttle_low_watermark_percent))
      .finish();
}

const json::RecordSchema<CvParameters>& CvParameters::json_schema() {
  using R = CvParameters;
  // All ten tuning parameters are required and read into u16 or u8 members; the two EWMA and
  // watermark groups use u8.
  static const auto& schema = *new json::RecordSchema<R>(
      "CvParameters", json::ArrayForm::Exact,
      {
          {"max_client_lag_seconds", kMember<&R::max_client_lag_seconds, read_u16>,
           Presence::Required},
          {"rowset_flush_threshold_kb", kMember<&R::rowset_flush_threshold_kb, read_u16>,
           Presence::Required},
          {"max_buffered_kb_for_rowset_mode",
           kMember<&R::max_buffered_kb_for_rowset_mode, read_u16>, Presence::Required},
          {"rowset_threshold_lookback_seconds",
           kMember<&R::rowset_threshold_lookback_seconds, read_u16>, Presence::Required},
          {"rowset_threshold_ewma_weight", kMember<&R::rowset_threshold_ewma_weight, read_u8>,
           Presence::Required},
          {"target_file_size_compressed_mb", kMember<&R::target_file_size_compressed_mb, read_u16>,
           Presence::Required},
          {"cpu_throttle_high_watermark_percent",
           kMember<&R::cpu_throttle_high_watermark_percent, read_u8>, Presence::Required},
          {"cpu_throttle_low_watermark_percent",
           kMember<&R::cpu_throttle_low_watermark_percent, read_u8>, Presence::Required},
          {"mem_throttle_high_watermark_percent",
           kMember<&R::mem_throttle_high_watermark_percent, read_u8>, Presence::Required},
          {"mem_throttle_low_watermark_percent",
           kMember<&R::mem_throttle_low_watermark_percent, read_u8>, Presence::Required},
      });
  return schema;
}

// Picks the check by exact, case-sensitive location_type. S3 needs all three AWS values; GCS needs
// either of its two; AZURE needs the SAS token, then storage_account, then storage_endpoint,
// reporting the first one missing. Any other type is unsupported.
util::Status CvStageLocationInfo::validate_for_provider() const {
  std::string_view message;
  if (location_type == "S3") {
    if (creds.aws_key_id && creds.aws_secret_key && creds.aws_token) return util::ok_status();
    message =
        "Server provided AWS stage location but missing required AWS credentials (AWS_KEY_ID, "
        "AWS_SECRET_KEY, AWS_TOKEN). This indicates a server-side configuration issue. Location "
        "type: {}, Location: {}";
  } else if (location_type == "GCS") {
    // Either GCS credential is enough; both may be present.
    if (creds.gcs_service_account_key_base64 || creds.gcs_access_token) return util::ok_status();
    message =
        "Server provided GCS stage location but missing required GCS credentials "
        "(GCS_SERVICE_ACCOUNT_KEY_BASE64 or GCS_ACCESS_TOKEN). This indicates a server-side "
        "configuration issue. Location type: {}, Location: {}";
  } else if (location_type == "AZURE") {
    if (!creds.azure_sas_token) {
      message =
          "Server provided Azure stage location but missing AZURE_SAS_TOKEN in credentials. This "
          "indicates a server-side configuration issue. Location type: {}, Location: {}";
    } else if (!storage_account) {
      message =
          "Server provided Azure stage location but missing storage_account field. This "
          "indicates a server-side configuration issue. Location type: {}, Location: {}";
    } else if (!storage_endpoint) {
      message =
          "Server provided Azure stage location but missing endPoint field. This indicates a "
          "server-side configuration issue. Location type: {}, Location: {}";
    } else {
      return util::ok_status();
    }
  } else {
    message =
        "Server provided unsupported location_type: '{}'. Supported types are 'S3', 'AZURE', and "
        "'GCS'. Location: {}";
  }
  // Every template takes location_type and then location, so the unsupported case quotes the type.
  // fmt::runtime is needed because the template is chosen at run time. The result is always Fatal.
  return util::IngestError::fatal(fmt::format(fmt::runtime(message), location_type, location));
}

std::string CvStageLocationInfo::debug() const {
  // Credentials are rendered by creds.debug(), which masks them. parameters shows as absent or as
  // its own debug text.
  return DebugStruct("CvStageLocationInfo")
      .field("expiry_time_ms", fmt::format("{}", expiry_time_ms))
      .field("location_type", debug_text(location_type))
      .field("use_s3_regional_url", debug_bool(use_s3_regional_url))
      .field("location", debug_text(location))
      .field("region", debug_text(region))
      .field("storage_account", util::debug_optional_text(storage_account))
      .field("storage_endpoint", util::debug_optional_text(storage_endpoint))
      .field("bucket_name", debug_text(bucket_name))
      .field("path_prefix", debug_text(path_prefix))
      .field("use_fips", platform::text::debug_optional(use_fips, debug_bool))
      .field("creds", creds.debug())
      .field("parameters",
             platform::text::debug_optional(parameters, [](const auto& p) { return p.debug(); }))
      .finish();
}

const json::RecordSchema<CvStageLocationInfo>& CvStageLocationInfo::json_schema() {
  using R = CvStageLocationInfo;
  // Required are the expiry, type, regional-URL flag, location, region and creds. bucket_name and
  // path_prefix are plain strings whose keys are not marked required, and storage_account,
  // storage_endpoint, use_fips and parameters are optional.
  static const auto& schema = *new json::RecordSchema<R>(
      "CvStageLocationInfo", json::ArrayForm::Exact,
      {
          {"expiry_time_ms", kMember<&R::expiry_time_ms, json::read_u64>, Presence::Required},
          {"location_type", kMember<&R::location_type, json::read_string>, Presence::Required},
          {"use_s3_regional_url", kMember<&R::use_s3_regional_url, json::read_bool>,
           Presence::Required},
          {"location", kMember<&R::location, json::read_string>, Presence::Required},
          {"region", kMember<&R::region, json::read_string>, Presence::Required},
          {"storage_account", kMember<&R::storage_account, read_opt_string>},
          {"storage_endpoint", kMember<&R::storage_endpoint, read_opt_string>},
          {"bucket_name", kMember<&R::bucket_name, json::read_string>},
          {"path_prefix", kMember<&R::path_prefix, json::read_string>},
          {"use_fips", kMember<&R::use_fips, json::read_optional<json::read_bool>>},
          {"creds", kMember<&R::creds, json::read_nested<CvPipeCredentials>>, Presence::Required},
          {"parameters",
           kMember<&R::parameters, json::read_optional<json::read_nested<CvParameters>>>},
      });
  return schema;
}

std::string CvPipeInfoResult::debug() const {
  // Delegates to each member's debug(), so the encryption key and the stage credentials stay
  // masked.
  return DebugStruct("CvPipeInfoResult")
      .field("rowset_stage_location", rowset_stage_location.debug())
      .field("durable_stage_location", durable_stage_location.debug())
      .field("encryption_info", encryption_info.debug())
      .field("parameter_overrides", parameter_overrides.debug())
      .finish();
}

const json::RecordSchema<CvPipeInfoResult>& CvPipeInfoResult::json_schema() {
  using R = CvPipeInfoResult;
  // Both stage locations and encryption_info are required, while parameter_overrides may be
  // absent. encryption_info is listed with the additional name "pipe_encryption_info".
  static const auto& schema = *new json::RecordSchema<R>(
      "CvPipeInfoResult", json::ArrayForm::Exact,
      {
          {"rowset_stage_location",
           kMember<&R::rowset_stage_location, json::read_nested<CvStageLocationInfo>>,
           Presence::Required},
          {"durable_stage_location",
           kMember<&R::durable_stage_location, json::read_nested<CvStageLocationInfo>>,
           Presence::Required},
          {"encryption_info", kMember<&R::encryption_info, json::read_nested<CvPipeEncryptionInfo>>,
           Presence::Required, "pipe_encryption_info"},
          {"parameter_overrides",
           kMember<&R::parameter_overrides, json::read_nested<CvParameterOverrides>>},
      });
  return schema;
}

}  // namespace orrery::prod::cv_client
