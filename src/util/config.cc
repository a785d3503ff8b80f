/*
 * Turns a JSON text, or a map of string properties, into a checked Config. Both paths read through
 * one record schema that pairs each key with a reader; many readers are lenient, taking booleans
 * and integers from strings too and durations as whole seconds or milliseconds. Both then go
 * through complete_and_check, which fills the application name from XQ_APPLICATION, checks it, the
 * account and the credentials of the chosen authorization type, and derives url, scheme, host,
 * port and ssl from one another. Reading failures become ConfigError values whose message starts
 * with "Cannot deserialize json:"; the properties path places each failure where it would stand in
 * the equivalent JSON object.
 */
#include "util/config.h"

// Must be defined before pcre2.h is included: it selects the 8-bit code-unit API used below on
// char data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <locale.h>  // newlocale, strtod_l
#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/json/json_writer.h"
#include "platform/logging/log.h"
#include "util/unicode_text.h"

namespace orrery::util {
namespace {

constexpr const char* kLogTarget = "core::util::config";

namespace json = platform::json;
using json::Kind;
using json::Number;
using json::Reader;
using json::Value;

constexpr std::string_view kAccountUrlRegex =
    R"(^(https?://)?((([\w\d-]+)(\.[\w\d-]+){2,})(:(\d+))?)/?$)";
// The default token paths: for the cross-type check, a VUMO path counts as set only when it
// differs from these.
constexpr std::string_view kDefaultVumoTokenPath = "/corvane/session/token";
constexpr std::string_view kDefaultVumoServiceTokenPath = "/corvane/session/vumo_token";

// The two fixed texts for a value that fits none of a lenient reader's forms.
constexpr std::string_view kBooleanNoMatch =
    "data did not match any accepted form of boolean (a boolean, 0 or 1, or a string holding one)";
// Reported for a JSON kind the lenient integer reader does not take, or a number outside the
// target type; the boolean text is used only for kinds other than boolean, number and string.
constexpr std::string_view kIntegerNoMatch =
    "data did not match any accepted form of integer (an integer in range, or a string holding "
    "one)";

// ---------------------------------------------------------------------------
// Lenient readers

bool bool_from_float(Reader& r, double d, bool& out) {
  // Values within DBL_EPSILON of 1 count as true, but only exact 0.0 (or -0.0) counts as false;
  // e.g. 0.9999999999999999 is true, while 0.5 and 2.0 fail.
  if (std::fabs(d - 1.0) < DBL_EPSILON) {
    out = true;
    return true;
  }
  if (d == 0.0) {
    out = false;
    return true;
  }
  return r.fail("The number is neither 1.0 nor 0.0");
}

// Only 0 and 1 map; any other integer, such as 2 or -1, fails at the reader's position.
bool bool_from_integer(Reader& r, int64_t v, bool& out) {
  if (v == 1 || v == 0) {
    out = v == 1;
    return true;
  }
  return r.fail("The number is neither 1 nor 0");
}

// Whether `text` is a decimal floating-point number: an optional sign, then
// digits with an optional fraction and exponent, or a word for infinity or
// not-a-number (any letter case).
bool is_float_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The infinity and not-a-number words are tested on the lower-cased text after the sign, so
  // "-INF" and "NaN" pass.
  const std::string rest = to_lower_full(text.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, digits = true;
  }
  // At least one digit must appear before or after the point: "1." and ".5" pass, "." fails.
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs at least one digit after its optional sign: "1e+5" passes, "1e" and "1e+"
    // fail.
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  // Anything left over fails, so " 1" and "1 " are not float text.
  return i == text.size();
}

// Decimal text to double, independent of the process locale (a host may have
// changed LC_NUMERIC).
double parse_float_text(const std::string& text) {
  // Built once, on first call (static initialization is thread-safe), and reused; strtod_l with
  // the "C" locale always takes "." as the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Accepts a JSON boolean; an integer 0 or 1; a float near 1 or exactly 0; or a string that is
// "true" or "false" in any letter case, a decimal integer 0 or 1, or float text. Example: "TRUE"
// gives true, "0" gives false, "1.0" gives true, "yes" fails.
bool read_lenient_bool(Reader& r, bool& out) {
  Value v;
  if (!r.read_value(v)) return false;
  switch (v.kind) {
    case Kind::Bool: out = v.boolean; return true;
    case Kind::Number: {
      // An integer-valued number goes through the 0/1 rule; any number as_i64 does not give is
      // treated as a float.
      if (const std::optional<int64_t> i = v.number.as_i64()) return bool_from_integer(r, *i, out);
      return bool_from_float(r, v.number.as_f64(), out);
    }
    case Kind::String: {
      const std::string lower = to_lower_full(v.string);
      if (lower == "true" || lower == "false") {
        out = lower == "true";
        return true;
      }
      int64_t i = 0;
      // parse_decimal_i64 returns an error on failure, so the negation means the text parsed as an
      // integer, and its value must then be 0 or 1.
      if (!json::parse_decimal_i64(v.string, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(), i)) {
        return bool_from_integer(r, i, out);
      }
      if (is_float_text(v.string)) return bool_from_float(r, parse_float_text(v.string), out);
      // The text itself is not repeated: it may be anything a user typed.
      return r.fail("Could not parse boolean from a string");
    }
    default: return r.fail(std::string(kBooleanNoMatch));
  }
}

// Reads an integer of type T from a JSON integer or a decimal string, both checked against T's
// range. Example for uint8_t: the string "300" fails with the parser's own error text, the number
// 300 fails with kIntegerNoMatch, and "255" and 255 both give 255.
template <class T>
bool read_lenient_int(Reader& r, T& out) {
  // Bounds are widened to 64 bits for comparison: kMin is signed, and kMax is unsigned so that
  // uint64_t's maximum is kept. The signed branch narrows kMax back, which is exact for signed T.
  constexpr auto kMin = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  Value v;
  if (!r.read_value(v)) return false;
  if (v.kind == Kind::String) {
    if constexpr (std::is_signed_v<T>) {
      int64_t i = 0;
      if (auto error = json::parse_decimal_i64(v.string, kMin, static_cast<int64_t>(kMax), i)) {
        return r.fail(std::string(*error));
      }
      out = static_cast<T>(i);
    } else {
      uint64_t u = 0;
      if (auto error = json::parse_decimal_u64(v.string, kMax, u))
        return r.fail(std::string(*error));
      out = static_cast<T>(u);
    }
    return true;
  }
  // A JSON number must be an integer in T's range; a number that as_i64 or as_u64 does not give
  // falls through to the fixed error text.
  if (v.kind == Kind::Number) {
    if constexpr (std::is_signed_v<T>) {
      const std::optional<int64_t> i = v.number.as_i64();
      if (i && *i >= kMin && *i <= static_cast<int64_t>(kMax)) {
        out = static_cast<T>(*i);
        return true;
      }
    } else {
      const std::optional<uint64_t> u = v.number.as_u64();
      if (u && *u <= kMax) {
        out = static_cast<T>(*u);
        return true;
      }
    }
  }
  return r.fail(std::string(kIntegerNoMatch));
}

// Only a JSON number is accepted; unlike the lenient readers, a string fails as unexpected.
// Integers and floats alike are converted to float, rounding when the value has more precision
// than float holds.
bool read_f32(Reader& r, float& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind != Kind::Number) return r.fail_unexpected("f32");
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.type()) {
    case Number::Type::PosInt: out = static_cast<float>(*n.as_u64()); break;
    case Number::Type::NegInt: out = static_cast<float>(*n.as_i64()); break;
    case Number::Type::Float: out = static_cast<float>(n.as_f64()); break;
  }
  return true;
}

// Whole seconds through deserialize_to_u64, so a number or a decimal string: "30" and 30 both give
// 30 seconds.
bool read_duration_secs(Reader& r, Duration& out) {
  uint64_t count = 0;
  if (!config::deserialize_to_u64(r, count)) return false;
  out = Duration::from_secs(count);
  return true;
}

// As read_duration_secs, but the count is milliseconds.
bool read_duration_millis(Reader& r, Duration& out) {
  uint64_t count = 0;
  if (!config::deserialize_to_u64(r, count)) return false;
  out = Duration::from_millis(count);
  return true;
}

// ---------------------------------------------------------------------------
// The record

template <auto Field, auto Read>
constexpr auto kMember = &json::member<Field, Read>;

// Built once on first use as a function-local static and never destroyed, so every caller shares
// one schema. A new Config field needs an entry here, with a reader that writes the field's type;
// a key with no entry is unknown to member_index.
const json::RecordSchema<Config>& config_schema() {
  using C = Config;
  // Key order is the order of the array form.
  static const auto& schema = *new json::RecordSchema<Config>(
      "Config", json::ArrayForm::Prefix,
      {
          {"authorization_type", kMember<&C::authorization_type, config::from_authorization_type>},
          {"private_key", kMember<&C::private_key, json::read_string>},
          {"private_key_file", kMember<&C::private_key_file, json::read_string>},
          {"private_key_passphrase", kMember<&C::private_key_passphrase, json::read_string>},
          {"oauth_client_id", kMember<&C::oauth_client_id, json::read_string>},
          {"oauth_client_secret", kMember<&C::oauth_client_secret, json::read_string>},
          {"oauth_refresh_token", kMember<&C::oauth_refresh_token, json::read_string>},
          {"oauth_token_endpoint", kMember<&C::oauth_token_endpoint, json::read_string>},
          {"oauth_scope", kMember<&C::oauth_scope, json::read_string>},
          {"oauth_include_scope", kMember<&C::oauth_include_scope, read_lenient_bool>},
          {"personal_access_token", kMember<&C::personal_access_token, json::read_string>},
          {"vumo_token_path", kMember<&C::vumo_token_path, json::read_string>},
          {"vumo_service_token_path", kMember<&C::vumo_service_token_path, json::read_string>},
          {"account", kMember<&C::account, json::read_string>},
          {"url", kMember<&C::url, json::read_string>},
          {"user", kMember<&C::user, json::read_string>},
          {"role", kMember<&C::role, json::read_string>},
          {"host", kMember<&C::host, json::read_string>},
          {"scheme", kMember<&C::scheme, json::read_string>},
          {"port", kMember<&C::port, read_lenient_int<int32_t>>},
          {"ssl", kMember<&C::ssl, json::read_string>},
          {"replace_underscore_with_dash_in_host",
           kMember<&C::replace_underscore_with_dash_in_host, read_lenient_bool>},
          {"mem_throttle_threshold_percentage",
           kMember<&C::mem_throttle_threshold_percentage, read_lenient_int<uint16_t>>},
          {"mem_throttle_threshold_mb_by_process",
           kMember<&C::mem_throttle_threshold_mb_by_process, read_lenient_int<uint32_t>>},
          {"skip_mem_throttle_if_available_mb",
           kMember<&C::skip_mem_throttle_if_available_mb, read_lenient_int<uint32_t>>},
          {"mem_throttle_by_process", kMember<&C::mem_throttle_by_process, read_lenient_bool>},
          {"mem_throttle_by_system", kMember<&C::mem_throttle_by_system, read_lenient_bool>},
          {"mem_throttle_by_pod", kMember<&C::mem_throttle_by_pod, read_lenient_bool>},
          {"mgmt_http_timeout_seconds", kMember<&C::mgmt_http_timeout_seconds, read_duration_secs>},
          {"data_http_timeout_seconds", kMember<&C::data_http_timeout_seconds, read_duration_secs>},
          {"mgmt_retry_initial_backoff_seconds",
           kMember<&C::mgmt_retry_initial_backoff_seconds, read_duration_secs>},
          {"mgmt_retry_backoff_multiplier",
           kMember<&C::mgmt_retry_backoff_multiplier, read_lenient_int<uint8_t>>},
          {"mgmt_retry_max_backoff_seconds",
           kMember<&C::mgmt_retry_max_backoff_seconds, read_duration_secs>},
          {"mgmt_retry_total_backoff_seconds",
           kMember<&C::mgmt_retry_total_backoff_seconds, read_duration_secs>},
          {"mgmt_retry_jitter_ratio", kMember<&C::mgmt_retry_jitter_ratio, read_f32>},
          {"data_retry_initial_backoff_seconds",
           kMember<&C::data_retry_initial_backoff_seconds, read_duration_secs>},
          {"data_retry_backoff_multiplier",
           kMember<&C::data_retry_backoff_multiplier, read_lenient_int<uint8_t>>},
          {"data_retry_max_backoff_seconds",
           kMember<&C::data_retry_max_backoff_seconds, read_duration_secs>},
          {"data_retry_total_backoff_seconds",
           kMember<&C::data_retry_total_backoff_seconds, read_duration_secs>},
          {"data_retry_jitter_ratio", kMember<&C::data_retry_jitter_ratio, read_f32>},
          {"open_channel_409_retry_initial_backoff_seconds",
           kMember<&C::open_channel_409_retry_initial_backoff_seconds, read_duration_secs>},
          {"open_channel_409_retry_backoff_multiplier",
           kMember<&C::open_channel_409_retry_backoff_multiplier, read_lenient_int<uint8_t>>},
          {"open_channel_409_retry_max_backoff_seconds",
           kMember<&C::open_channel_409_retry_max_backoff_seconds, read_duration_secs>},
          {"open_channel_409_retry_total_backoff_seconds",
           kMember<&C::open_channel_409_retry_total_backoff_seconds, read_duration_secs>},
          {"open_channel_409_retry_jitter_ratio",
           kMember<&C::open_channel_409_retry_jitter_ratio, read_f32>},
          {"misclassified_404_retry_initial_backoff_seconds",
           kMember<&C::misclassified_404_retry_initial_backoff_seconds, read_duration_secs>},
          {"misclassified_404_retry_backoff_multiplier",
           kMember<&C::misclassified_404_retry_backoff_multiplier, read_lenient_int<uint8_t>>},
          {"misclassified_404_retry_max_backoff_seconds",
           kMember<&C::misclassified_404_retry_max_backoff_seconds, read_duration_secs>},
          {"misclassified_404_retry_total_backoff_seconds",
           kMember<&C::misclassified_404_retry_total_backoff_seconds, read_duration_secs>},
          {"misclassified_404_retry_jitter_ratio",
           kMember<&C::misclassified_404_retry_jitter_ratio, read_f32>},
          {"per_file_upload_timeout_seconds",
           kMember<&C::per_file_upload_timeout_seconds, read_duration_secs>},
          {"file_upload_initial_backoff_seconds",
           kMember<&C::file_upload_initial_backoff_seconds, read_duration_secs>},
          {"file_upload_max_backoff_seconds",
           kMember<&C::file_upload_max_backoff_seconds, read_duration_secs>},
          {"file_upload_total_backoff_seconds",
           kMember<&C::file_upload_total_backoff_seconds, read_duration_secs>},
          {"file_upload_max_retry_count",
           kMember<&C::file_upload_max_retry_count, read_lenient_int<uint32_t>>},
          {"file_upload_endpoint", kMember<&C::file_upload_endpoint, json::read_string>},
          {"gcs_streaming_chunk_size_bytes",
           kMember<&C::gcs_streaming_chunk_size_bytes, read_lenient_int<uint64_t>>},
          {"max_buffered_kb_for_rowset_mode",
           kMember<&C::max_buffered_kb_for_rowset_mode, read_lenient_int<uint32_t>>},
          {"target_rowset_payload_size_mb",
           kMember<&C::target_rowset_payload_size_mb, read_lenient_int<uint8_t>>},
          {"max_rowset_payload_size_mb",
           kMember<&C::max_rowset_payload_size_mb, read_lenient_int<uint8_t>>},
          {"target_buffer_file_size_mb",
           kMember<&C::target_buffer_file_size_mb, read_lenient_int<uint16_t>>},
          {"ignore_switch_to_file_mode",
           kMember<&C::ignore_switch_to_file_mode, read_lenient_bool>},
          {"num_failure_before_forcing_file_mode",
           kMember<&C::num_failure_before_forcing_file_mode, read_lenient_int<uint8_t>>},
          {"force_file_mode_seconds", kMember<&C::force_file_mode_seconds, read_duration_secs>},
          {"max_append_request_size_mb",
           kMember<&C::max_append_request_size_mb, read_lenient_int<uint16_t>>},
          {"max_append_requests_to_buffer",
           kMember<&C::max_append_requests_to_buffer, read_lenient_int<uint32_t>>},
          {"max_append_bytes_to_buffer",
           kMember<&C::max_append_bytes_to_buffer, read_lenient_int<uint64_t>>},
          {"max_outstanding_corvane_requests",
           kMember<&C::max_outstanding_corvane_requests, read_lenient_int<uint32_t>>},
          {"max_append_request_buffer_duration_ms",
           kMember<&C::max_append_request_buffer_duration_ms, read_duration_millis>},
          {"telemetry_reporting_interval_seconds",
           kMember<&C::telemetry_reporting_interval_seconds, read_duration_secs>},
          {"telemetry_flush_timeout_seconds",
           kMember<&C::telemetry_flush_timeout_seconds, read_duration_secs>},
          {"enable_rowset_compression", kMember<&C::enable_rowset_compression, read_lenient_bool>},
          {"treat_misclassified_404_as_500",
           kMember<&C::treat_misclassified_404_as_500, read_lenient_bool>},
          {"data_header_overrides",
           kMember<&C::data_header_overrides, config::deserialize_map_from_string>},
          {"enable_telemetry_reporting",
           kMember<&C::enable_telemetry_reporting, read_lenient_bool>},
          {"pipe_info_refresh_buffer_duration_seconds",
           kMember<&C::pipe_info_refresh_buffer_duration_seconds, read_duration_secs>},
          {"auth_refresh_buffer_duration_seconds",
           kMember<&C::auth_refresh_buffer_duration_seconds, read_duration_secs>},
          {"auth_refresh_max_retry_count",
           kMember<&C::auth_refresh_max_retry_count, read_lenient_int<uint32_t>>},
          {"oauth_access_token_default_expires_in_seconds",
           kMember<&C::oauth_access_token_default_expires_in_seconds, read_duration_secs>},
          {"channel_status_cache_refresh_interval_seconds",
           kMember<&C::channel_status_cache_refresh_interval_seconds, read_duration_secs>},
          {"application", kMember<&C::application, json::read_string>},
          {"http11_disable_connection_reuse",
           kMember<&C::http11_disable_connection_reuse, read_lenient_bool>},
      });
  return schema;
}

// ---------------------------------------------------------------------------
// Validation

IngestError config_error(std::string key, std::string value, std::string message) {
  // Key, offending value and message, in that order; callers pass an empty value for settings that
  // are absent.
  return IngestError::ConfigError{std::move(key), std::move(value), std::move(message)};
}

// Checks in order: not blank after trimming, then at most 64 bytes, then every byte visible ASCII
// except '(', ')' and '\'. Example: "my app" fails on the space, while "etl-job_2" passes.
Status check_application(const std::string& application) {
  if (trim_white_space(application).empty()) {
    return config_error("application", application,
                        "application must not be empty or whitespace-only");
  }
  if (application.size() > 64) {
    return config_error("application", application, "application must not exceed 64 characters");
  }
  for (const char ch : application) {
    // The cast makes the bytes of multi-byte UTF-8 sequences (0x80 and up) compare as large
    // values, so they fail the range test instead of wrapping to negative.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '(' || c == ')' || c == '\\') {
      return config_error("application", application,
                          "application must contain only visible ASCII characters (0x21-0x7E) "
                          "excluding '(', ')', and '\\'");
    }
  }
  return ok_status();
}

// Checks only the fields the configured authorization type needs, and returns the first failure.
// JWT needs a user and exactly one key source; OAuth needs a client id and secret, and no scope
// when the scope is not included; PAT and VUMO need non-blank token or path fields.
Status check_own_credentials(const Config& c) {
  switch (c.authorization_type) {
    case AuthType::JWT:
      if (c.user.empty()) {
        return config_error("user", "",
                            "No user provided. user is required for JWT authentication");
      }
      if (c.private_key.empty() && c.private_key_file.empty()) {
        return config_error("authorization_type", "JWT",
                            "Either a private_key or private_key_file must be specified");
      }
      if (!c.private_key.empty() && !c.private_key_file.empty()) {
        return config_error("authorization_type", "JWT",
                            "Either a private_key or private_key_file must be specified, not both");
      }
      break;
    case AuthType::OAuth:
      if (c.oauth_client_id.empty() || c.oauth_client_secret.empty()) {
        return config_error(
            "authorization_type", "",
            "oauth_client_id and oauth_client_secret must be specified when authorization_type "
            "is OAuth");
      }
      if (!c.oauth_include_scope && !c.oauth_scope.empty()) {
        return config_error("oauth_scope", c.oauth_scope,
                            "oauth_scope must be empty when oauth_include_scope is false");
      }
      break;
    case AuthType::PAT:
      if (trim_white_space(c.personal_access_token).empty()) {
        return config_error(
            "authorization_type", "PAT",
            "personal_access_token must be specified when authorization_type is PAT");
      }
      break;
    case AuthType::VUMO:
      if (trim_white_space(c.vumo_token_path).empty()) {
        return config_error("vumo_token_path", "",
                            "vumo_token_path must not be empty when authorization_type is VUMO");
      }
      if (trim_white_space(c.vumo_service_token_path).empty()) {
        return config_error(
            "vumo_service_token_path", "",
            "vumo_service_token_path must not be empty when authorization_type is VUMO");
      }
      break;
  }
  return ok_status();
}

// The reverse check: a field that belongs to another authorization type must be unset. The first
// set field, in table order, that the configured type does not own is reported. Example:
// authorization_type PAT with private_key set fails as a JWT-only field.
Status check_other_kinds_credentials(const Config& c) {
  struct Owned {
    std::string_view key;
    AuthType owner;
    bool set;
  };
  // oauth_include_scope counts as set when false, and the two VUMO paths when they differ from
  // their defaults; every other field counts as set when non-empty.
  const Owned keys[] = {
      {"private_key", AuthType::JWT, !c.private_key.empty()},
      {"private_key_file", AuthType::JWT, !c.private_key_file.empty()},
      {"private_key_passphrase", AuthType::JWT, !c.private_key_passphrase.empty()},
      {"oauth_client_id", AuthType::OAuth, !c.oauth_client_id.empty()},
      {"oauth_client_secret", AuthType::OAuth, !c.oauth_client_secret.empty()},
      {"oauth_refresh_token", AuthType::OAuth, !c.oauth_refresh_token.empty()},
      {"oauth_token_endpoint", AuthType::OAuth, !c.oauth_token_endpoint.empty()},
      {"oauth_scope", AuthType::OAuth, !c.oauth_scope.empty()},
      {"oauth_include_scope", AuthType::OAuth, !c.oauth_include_scope},
      {"personal_access_token", AuthType::PAT, !c.personal_access_token.empty()},
      {"vumo_token_path", AuthType::VUMO, c.vumo_token_path != kDefaultVumoTokenPath},
      {"vumo_service_token_path", AuthType::VUMO,
       c.vumo_service_token_path != kDefaultVumoServiceTokenPath},
  };
  for (const Owned& k : keys) {
    if (k.set && k.owner != c.authorization_type) {
      const std::string_view configured = to_string(c.authorization_type);
      return config_error("authorization_type", std::string(configured),
                          fmt::format("{} is a {}-only field and must not be set when "
                                      "authorization_type is {}",
                                      k.key, to_string(k.owner), configured));
    }
  }
  return ok_status();
}

Status build_url_from_parts(Config& c) {
  ORRERY_LOG_INFO("No account URL provided. Constructing from scheme, host, and port");
  const std::string_view scheme = trim_white_space(c.scheme);
  if (scheme.empty()) {
    return config_error("scheme", "", "Missing scheme for account URL construction");
  }
  if (trim_white_space(c.host).empty()) {
    return config_error("host", "", "Missing host for account URL construction");
  }
  if (Status port = validate_port(c.port); !port.ok()) return port;
  // The replacement changes c.host itself before the url is formatted, so the stored host and the
  // url both carry dashes.
  if (c.replace_underscore_with_dash_in_host) std::replace(c.host.begin(), c.host.end(), '_', '-');
  c.url = fmt::format("{}://{}:{}", scheme, trim_white_space(c.host), c.port);
  // The scheme is compared in any letter case, so "HTTPS" gives "on"; scheme and port are stored
  // unchanged.
  c.ssl = to_lower_full(c.scheme) == "https" ? "on" : "off";
  return ok_status();
}

// Deleters, so the compiled pattern and the match data are freed on every return path.
struct Pcre2CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct Pcre2MatchDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

Status parse_url_into_parts(Config& c) {
  // The replacement is made on c.url itself before matching, so the stored url and the host taken
  // from it both carry dashes.
  if (c.replace_underscore_with_dash_in_host) std::replace(c.url.begin(), c.url.end(), '_', '-');

  // The pattern is compiled on each call; a compile failure yields a Fatal error carrying PCRE2's
  // message, not a ConfigError.
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // "$" must mean the very end: a URL with a final line feed is malformed.
  std::unique_ptr<pcre2_code, Pcre2CodeDeleter> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(kAccountUrlRegex.data()), kAccountUrlRegex.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr));
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof(buffer));
    const std::string text(reinterpret_cast<const char*>(buffer));
    return IngestError::fatal(fmt::format("Regex error when parsing ACCOUNT_URL_REGEX: {}", text),
                              make_error_object(text));
  }
  std::unique_ptr<pcre2_match_data, Pcre2MatchDeleter> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!match)
    return IngestError::fatal("Regex error when parsing ACCOUNT_URL_REGEX: out of memory");
  // The whole url is the subject, matched from offset 0 with no options; any negative return, no
  // match included, is reported as an invalid format.
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(c.url.data()), c.url.size(),
                             0, 0, match.get(), nullptr);
  if (rc < 0) return config_error("url", c.url, "Invalid account url format");

  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  // Gives group n's text, or none when the group lies beyond the highest group set (n >= rc) or
  // was left unset inside the match, e.g. group 7 when the url gives no port.
  const auto group = [&](int n) -> std::optional<std::string_view> {
    if (n >= rc) return std::nullopt;
    const PCRE2_SIZE* bounds = ovector + 2 * static_cast<std::size_t>(n);
    if (bounds[0] == PCRE2_UNSET) return std::nullopt;
    return std::string_view(c.url).substr(bounds[0], bounds[1] - bounds[0]);
  };
  const bool secure = group(1) != std::optional<std::string_view>("http://");
  const std::optional<std::string_view> host = group(3);
  if (!host) return config_error("url", c.url, "Missing host in account url");
  // The default port follows the scheme: 443 for https, 80 for http.
  int32_t port = secure ? 443 : 80;
  // Example: ":70000" fails as an invalid port number, while ":0" is accepted.
  if (const std::optional<std::string_view> digits = group(7)) {
    int64_t value = 0;
    // A port that the URL gives is held to the same range as a configured
    // one: every later user of `port` relies on it.
    if (json::parse_decimal_i64(*digits, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), value) ||
        value > 65535) {
      return config_error("url", c.url, "Invalid port number");
    }
    port = static_cast<int32_t>(value);
  }
  c.scheme = secure ? "https" : "http";
  c.host = std::string(*host);
  c.port = port;
  c.ssl = secure ? "on" : "off";
  return ok_status();
}

// ---------------------------------------------------------------------------
// Reading and completing

IngestError reading_error(const json::ReadError& error) {
  // Wraps a reading failure as a ConfigError with empty key and value.
  return config_error("", "", fmt::format("Cannot deserialize json: {}", error.text()));
}

// The steps after reading: the application name from the environment, the
// credential checks and the account URL fields.
Result<Config> complete_and_check(Config c) {
  // XQ_APPLICATION fills the name only when the configuration left it empty and the variable is
  // set, non-empty and valid UTF-8. Otherwise the name may stay empty, and then its check is
  // skipped.
  if (c.application.empty()) {
    const char* env = std::getenv("XQ_APPLICATION");
    if (env != nullptr && *env != '\0' && json::valid_utf8(env)) c.application = env;
  }
  if (!c.application.empty()) {
    if (Status s = check_application(c.application); !s.ok()) return std::move(s).error();
  }
  if (c.account.empty()) return config_error("account", "", "No account provided");
  // The credential checks run before the URL step, and the URL step rewrites url, scheme, host,
  // port and ssl only after every check has passed on the settings as read.
  if (Status s = check_own_credentials(c); !s.ok()) return std::move(s).error();
  if (Status s = check_other_kinds_credentials(c); !s.ok()) return std::move(s).error();
  // An empty url selects building it from scheme, host and port; a given url is parsed and wins
  // over those three.
  Status url = c.url.empty() ? build_url_from_parts(c) : parse_url_into_parts(c);
  if (!url.ok()) return std::move(url).error();
  return c;
}

// Reads a properties map as the configuration reader reads the JSON object of
// its entries in key order, every value a JSON string, without building that
// text: each key and each value goes alone through the reader, as the quoted
// token it would be in the object, the value through its member's reader. A
// failure is placed where it would stand in the object (all on line 1, since
// quoting escapes line feeds), so its text is the object reading's, byte for
// byte.
json::ReadResult<Config> read_properties(const std::map<std::string, std::string>& props) {
  const json::RecordSchema<Config>& schema = config_schema();
  Config config;
  std::string token;
  std::size_t offset = 1;  // bytes of the object text before `token`: the '{'
  // The reader sees only the token, so its error column counts from the token's start; adding
  // offset turns it into the column in the object text.
  const auto read_token = [&](auto&& read) -> std::optional<json::ReadError> {
    Reader reader(token);
    if (read(reader)) return std::nullopt;
    json::ReadError error = reader.take_error();
    error.column += static_cast<uint32_t>(offset);
    return error;
  };
  bool first = true;
  // std::map yields its keys in sorted order and holds each key once, so the object being matched
  // is the one with sorted, distinct keys.
  for (const auto& [key, value] : props) {
    if (!first) ++offset;  // the ','
    first = false;
    // The key is checked as the object's reader checks a key (well-formed UTF-8).
    token.clear();
    json::append_quoted(token, key);
    std::string decoded_key;
    if (auto error = read_token([&](Reader& r) { return json::read_string(r, decoded_key); })) {
      return std::move(*error);
    }
    // Example: for {"a":"b"}, offset is 1 before the key, 5 after "a" and ':', and 8 after "b"; a
    // second entry would start at 9, after the ','.
    offset += token.size() + 1;  // the key and the ':'
    // member_index gives shape().size() for a key the schema does not know.
    const std::size_t index = schema.member_index(decoded_key);
    token.clear();
    // Every value is quoted, so each member's reader sees a JSON string; the lenient and duration
    // readers take it through their string branch.
    json::append_quoted(token, value);
    if (auto error = read_token([&](Reader& r) {
          // An unknown key's value is checked for well-formedness and dropped.
          return index == schema.shape().size() ? r.skip_value()
                                                : schema.read_member_at(r, index, config);
        })) {
      return std::move(*error);
    }
    offset += token.size();
  }
  return config;
}

}  // namespace

// The unsigned cast maps every negative port to 2^31 or above, so one comparison rejects both
// ends: -1 becomes 4294967295 and fails, 65535 passes, 65536 fails.
Status validate_port(int32_t port) {
  if (static_cast<uint32_t>(port) < 65536u) return ok_status();
  return config_error("port", std::to_string(port), "Port must be between 0 and 65535.");
}

namespace config {

bool from_authorization_type(Reader& r, AuthType& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind != Kind::String) return r.fail_unexpected("a borrowed string");
  std::string_view text;
  bool escaped = false;
  if (!r.read_string(text, &escaped)) return false;
  if (escaped) return r.fail_invalid_type("string", "a borrowed string");
  const std::string lower = to_lower_full(text);
  if (lower == "jwt") {
    out = AuthType::JWT;
  } else if (lower == "oauth") {
    out = AuthType::OAuth;
  } else if (lower == "pat") {
    out = AuthType::PAT;
  } else if (lower == "vumo") {
    out = AuthType::VUMO;
  } else {
    return r.fail("unsupported authorization type");
  }
  return true;
}

// Accepts a non-negative JSON integer, or a decimal string up to the u64 maximum, whose failure
// text is the parser's own. A negative number, or any number as_u64 does not give, fails as out of
// bounds; other kinds fail with the fixed text.
bool deserialize_to_u64(Reader& r, uint64_t& out) {
  Value v;
  if (!r.read_value(v)) return false;
  if (v.kind == Kind::Number) {
    if (const std::optional<uint64_t> u = v.number.as_u64()) {
      out = *u;
      return true;
    }
    return r.fail("Number is out of bounds for u64");
  }
  if (v.kind == Kind::String) {
    if (auto error = json::parse_decimal_u64(v.string, std::numeric_limits<uint64_t>::max(), out)) {
      return r.fail(std::string(*error));
    }
    return true;
  }
  return r.fail("u64 or string expected for seconds");
}

// The value must be a JSON string whose content is itself a JSON document: an object of string
// values, e.g. "{\"X-Trace\":\"1\"}". A failure of that inner read is reported through the outer
// reader with the inner error's text, and out is replaced only on success.
bool deserialize_map_from_string(Reader& r, HeaderOverrides& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind != Kind::String) return r.fail_unexpected("a string");
  std::string_view view;
  if (!r.read_string(view)) return false;
  const std::string inner(view);
  HeaderOverrides map;
  if (auto error = json::read_document(
          inner, [&](Reader& ir) { return json::read_map<json::read_string>(ir, map); })) {
    return r.fail(error->text());
  }
  out = std::move(map);
  return true;
}

// A single JSON document read through the schema; a failure comes back as the ReadError, with no
// completion or checks applied.
json::ReadResult<Config> read_config(std::string_view text) {
  Config config;
  if (auto error =
          json::read_document(text, [&](Reader& r) { return config_schema().read(r, config); })) {
    return std::move(*error);
  }
  return config;
}

// Reading first, then the same completion and checks that PropsParser::get_config applies to
// properties.
Result<Config> get_config_from_json_str(std::string_view json_text) {
  json::ReadResult<Config> read = read_config(json_text);
  if (!read.ok()) return reading_error(read.error());
  return complete_and_check(std::move(read).value());
}

}  // namespace config

// The properties path: after reading, it runs exactly the checks and derives exactly the fields of
// the JSON path.
Result<Config> PropsParser::get_config(const std::map<std::string, std::string>& props) {
  json::ReadResult<Config> read = read_properties(props);
  if (!read.ok()) return reading_error(read.error());
  return complete_and_check(std::move(read).value());
}

}  // namespace orrery::util
