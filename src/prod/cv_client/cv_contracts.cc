/*
 * Reads and writes the JSON records of the client: the service error body, channel and data-API
 * records, pipe information and telemetry. Records read from the service are described by
 * RecordSchema tables, each a function-local static built once on first use, that pair a key with
 * a member and a reader function; the lenient readers here accept either a text or a number where
 * both may arrive. Records sent to the service go through RequestWriter, which writes every key
 * but notes the first text that is not valid UTF-8 and hands that error back. Telemetry output
 * instead replaces bad bytes and never fails. Telemetry numbers are rounded to three decimals and
 * written in plain notation by append_plain_shortest, and debug forms show secrets only by their
 * length.
 */
#include "prod/cv_client/cv_contracts.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/utf8.h"
#include "util/config.h"
#include "util/debug_format.h"

namespace orrery::prod::cv_client {
namespace {

namespace json = platform::json;
using json::JsonWriter;
using json::Kind;
using json::Presence;
using json::Reader;

// Shorthand for the schema entry that stores what the reader `Read` produces into the member
// `Field`; every schema table below is built from it.
template <auto Field, auto Read>
constexpr auto kMember = &json::member<Field, Read>;

// Reader of a text that may be null or absent, used for every std::optional<std::string> member
// below.
constexpr auto read_opt_string = json::read_optional<json::read_string>;
using platform::text::utf8_lossy;

// Shared failure text of the two readers that take either a text or a number:
// deserialize_optional_u64_lenient and read_pipe_key_id.
constexpr std::string_view kNoVariantMatched =
    "data did not match any variant of untagged enum StringOrNumber";

// ---------------------------------------------------------------------------
// Texts.

// Telemetry texts and keys: writing never fails, a bad byte becomes U+FFFD.
void put_lossy(JsonWriter& w, std::string_view text) {
  // Valid text is written as it stands; only an invalid one goes through the replacing copy.
  if (json::valid_utf8(text)) {
    w.string(text);
  } else {
    w.string(utf8_lossy(text));
  }
}

JsonWriter& key_lossy(JsonWriter& w, std::string_view name) {
  // Same rule for object keys, so a metric name with bad bytes still yields a well-formed key.
  return json::valid_utf8(name) ? w.key(name) : w.key(utf8_lossy(name));
}

// Writes a record sent to the service and remembers the first text that is
// not valid UTF-8 (the body is then discarded by the caller).
class RequestWriter {
 public:
  // Wraps the caller's writer without owning it; the callers also write braces, booleans and
  // numbers directly on that same writer, so both write into one output in order.
  explicit RequestWriter(JsonWriter& w) : w_(w) {}

  // The key and value are written even when the value fails the check, so the object stays
  // balanced; only the error is recorded.
  RequestWriter& text(std::string_view key, std::string_view value) {
    check(key, value);
    w_.key(key).string(value);
    return *this;
  }
  // An absent value is written as an explicit null and is never checked.
  RequestWriter& optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) {
      w_.key(key).null();
      return *this;
    }
    return text(key, *value);
  }
  // An element of an array of texts named `key`.
  RequestWriter& element(std::string_view key, std::string_view value) {
    // Checks like text() but writes only the value, since the array's key was written once before
    // the loop; `key` serves only the error message.
    check(key, value);
    w_.string(value);
    return *this;
  }
  // Moves the recorded error out, leaving none behind; every write_json here calls it once, after
  // its record is closed.
  util::SharedError take_failure() { return std::move(failure_); }

 private:
  void check(std::string_view key, std::string_view value) {
    // Only the first failure is kept: later bad texts leave it as it is.
    if (failure_ || json::valid_utf8(value)) return;
    // The text itself is not repeated: it may be a token.
    failure_ = util::make_error_object(
        fmt::format("cannot write the text of `{}`: it is not valid UTF-8", key));
  }

  JsonWriter& w_;
  // Empty until check() meets the first invalid text.
  util::SharedError failure_;
};

// ---------------------------------------------------------------------------
// Debug forms.

using util::DebugStruct;

// Quoted form of a plain, non-secret text.
std::string debug_text(std::string_view text) { return util::debug_quote(text); }

template <class T>
std::string debug_optional_number(const std::optional<T>& value) {
  // Example: 1500 gives "Some(1500)", an empty optional gives "None".
  return value ? fmt::format("Some({})", *value) : "None";
}

// A secret shows only that it is there and how long it is.
std::string debug_secret(std::string_view text) {
  return fmt::format("\"***\" ({} bytes)", text.size());
}

std::string debug_optional_secret(const std::optional<std::string>& text) {
  // Wraps the hidden form as "Some(...)" so a present secret and an absent one stay
  // distinguishable.
  return text ? "Some(" + debug_secret(*text) + ")" : "None";
}

std::string_view debug_bool(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------------------
// Numbers.

// Appends `value` (finite) as the shortest decimal text that reads back as
// the same value of its type, in plain notation. A whole value gets ".0"
// when `whole_keeps_decimal`, else no fraction.
template <class F>
void append_plain_shortest(std::string& out, F value, bool whole_keeps_decimal) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same value;
  // asking for scientific form leaves the parsing below only one shape to handle.
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign goes to `out` first so the rest works on a non-negative text.
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // s is "d[.ddd]e±xx": the value is d.ddd times ten to the exponent.
  const std::size_t e = s.find('e');
  const std::string_view mantissa = s.substr(0, e);
  // `digits` gathers the mantissa without its point: "1.2345" becomes "12345"; a one-digit
  // mantissa such as "1" has no point and adds nothing more.
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  std::string_view exp_text = s.substr(e + 1);
  const bool negative_exponent = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exponent = 0;
  // The exponent text after its sign, for example "03" from "e+03", parses to 3; the sign is
  // applied on the next line.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  // Example: 1234.5 is "1.2345e+03", so exponent 3 gives point 4, against five digits.
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // Value below one: 0.00125 is "1.25e-03", point -2, giving "0." then two zeros then "125", that
  // is "0.00125".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
    if (whole_keeps_decimal) out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// The telemetry number rule in the precision of F.
template <class F>
void write_rounded(JsonWriter& w, F value) {
  // Rounds to three decimals: 2.34567 becomes round(2345.67)/1000, that is 2.346. A value so large
  // that the product overflows ends up infinite and, like NaN and infinity themselves, is written
  // as null.
  const F rounded = std::round(value * F(1000)) / F(1000);
  if (!std::isfinite(rounded)) {
    w.null();
    return;
  }
  std::string text;
  append_plain_shortest(text, rounded, /*whole_keeps_decimal=*/true);
  // The plain text is emitted as raw JSON number text.
  w.raw_value(text);
}

// Unsigned integers narrower than 64 bits, strictly; `name` is "u16" or "u8".
template <class U>
bool read_narrow_unsigned(Reader& r, U& out, std::string_view name) {
  Kind kind;
  // The kind is peeked first so a text, boolean or other non-number fails with the unexpected-kind
  // message naming `name`.
  if (!r.peek_kind(kind)) return false;
  if (kind != Kind::Number) return r.fail_unexpected(name);
  json::Number n;
  if (!r.read_number(n)) return false;
  // A number the reader typed as a float is refused by type, before any range check.
  if (n.type() == json::Number::Type::Float) return r.fail_invalid_type(n.describe(), name);
  const std::optional<uint64_t> v = n.as_u64();
  // A number that as_u64 cannot give, or one above the maximum of U, fails by value: 70000 for u16
  // (maximum 65535) or 300 for u8 (maximum 255).
  if (!v || *v > std::numeric_limits<U>::max()) {
    return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
  }
  // The cast keeps every bit, since the value was checked against the maximum of U just above.
  out = static_cast<U>(*v);
  return true;
}

// Readers of the u16 and u8 members of CvParameters.
bool read_u16(Reader& r, uint16_t& out) { return read_narrow_unsigned(r, out, "u16"); }
bool read_u8(Reader& r, uint8_t& out) { return read_narrow_unsigned(r, out, "u8"); }

}  // namespace

// ===========================================================================
// Error body.

const json::RecordSchema<CvApiErrorResponse>& CvApiErrorResponse::json_schema() {
  using R = CvApiErrorResponse;
  // None of the three keys is required, so an empty object reads as three empty optionals.
  static const json::RecordSchema<R> schema(
      "CvApiErrorResponse", json::ArrayForm::Exact,
      {
          {"error_code", kMember<&R::error_code, read_opt_string>},
          {"code", kMember<&R::code, read_opt_string>},
          {"message", kMember<&R::message, read_opt_string>},
      });
  return schema;
}

// ===========================================================================
// Channel records.

util::SharedError CvOpenChannelRequest::write_json(JsonWriter& writer) const {
  // `w` and `writer` write into the same output: the boolean goes straight to `writer` because
  // only texts need the UTF-8 check.
  RequestWriter w(writer);
  writer.begin_object();
  // An absent token is sent as null rather than left out.
  w.optional_text("offset_token", offset_token);
  writer.key("fail_on_uncommitted_rows").boolean(fail_on_uncommitted_rows);
  writer.end_object();
  // The object is closed whether or not a text failed, so the writer is left balanced when the
  // error is handed back.
  return w.take_failure();
}

const json::RecordSchema<CvChannelStatus>& CvChannelStatus::json_schema() {
  using R = CvChannelStatus;
  constexpr auto read_opt_i64 = json::read_optional<json::read_i64>;
  // The five names, the three counters and created_on_ms are required; the committed offset, the
  // last-error fields and the latency are optional and may be null.
  static const json::RecordSchema<R> schema(
      "CvChannelStatus", json::ArrayForm::Exact,
      {
          {"database_name", kMember<&R::database_name, json::read_string>, Presence::Required},
          {"schema_name", kMember<&R::schema_name, json::read_string>, Presence::Required},
          {"pipe_name", kMember<&R::pipe_name, json::read_string>, Presence::Required},
          {"channel_name", kMember<&R::channel_name, json::read_string>, Presence::Required},
          {"channel_status_code", kMember<&R::channel_status_code, json::read_string>,
           Presence::Required},
          {"last_committed_offset_token",
           kMember<&R::last_committed_offset_token, read_opt_string>},
          {"created_on_ms", kMember<&R::created_on_ms, json::read_i64>, Presence::Required},
          {"rows_inserted", kMember<&R::rows_inserted, json::read_i64>, Presence::Required},
          {"rows_parsed", kMember<&R::rows_parsed, json::read_i64>, Presence::Required},
          {"rows_error_count", kMember<&R::rows_error_count, json::read_i64>, Presence::Required},
          {"last_error_offset_upper_bound",
           kMember<&R::last_error_offset_upper_bound, read_opt_string>},
          {"last_error_message", kMember<&R::last_error_message, read_opt_string>},
          {"last_error_timestamp_ms", kMember<&R::last_error_timestamp_ms, read_opt_i64>},
          {"corvane_avg_processing_latency_ms",
           kMember<&R::corvane_avg_processing_latency_ms, read_opt_i64>},
      });
  return schema;
}

const json::RecordSchema<CvOpenChannelResult>& CvOpenChannelResult::json_schema() {
  using R = CvOpenChannelResult;
  // Both members are required; the status is read through the CvChannelStatus schema, so its own
  // required keys apply inside the nested object.
  static const json::RecordSchema<R> schema(
      "CvOpenChannelResult", json::ArrayForm::Exact,
      {
          {"next_continuation_token", kMember<&R::next_continuation_token, json::read_string>,
           Presence::Required},
          {"channel_status", kMember<&R::channel_status, json::read_nested<CvChannelStatus>>,
           Presence::Required},
      });
  return schema;
}

const json::RecordSchema<CvDropChannelResult>& CvDropChannelResult::json_schema() {
  using R = CvDropChannelResult;
  // The one key is optional, so an empty object reads as no committed offset.
  static const json::RecordSchema<R> schema(
      "CvDropChannelResult", json::ArrayForm::Exact,
      {
          {"last_committed_offset_token",
           kMember<&R::last_committed_offset_token, read_opt_string>},
      });
  return schema;
}

util::SharedError CvChannelStatusBatchRequest::write_json(JsonWriter& writer) const {
  RequestWriter w(writer);
  // Builds {"channel_names": [...]} with each name checked; an empty list gives an empty array.
  writer.begin_object().key("channel_names").begin_array();
  // Every name is written even after one fails the check, so the array still closes properly.
  for (const std::string& name : channel_names) w.element("channel_names", name);
  writer.end_array().end_object();
  return w.take_failure();
}

const json::RecordSchema<CvChannelStatusBatchResponse>&
CvChannelStatusBatchResponse::json_schema() {
  using R = CvChannelStatusBatchResponse;
  // Reads an object mapping each channel name to a status read by the CvChannelStatus schema; the
  // key itself is required.
  static const json::RecordSchema<R> schema(
      "CvChannelStatusBatchResponse", json::ArrayForm::Exact,
      {
          {"channel_statuses",
           kMember<&R::channel_statuses, json::read_map<json::read_nested<CvChannelStatus>>>,
           Presence::Required},
      });
  return schema;
}

// ===========================================================================
// Data API records.

const json::RecordSchema<CvInsertRowsResponse>& CvInsertRowsResponse::json_schema() {
  using R = CvInsertRowsResponse;
  // The token is required; a body without it fails to read.
  static const json::RecordSchema<R> schema(
      "CvInsertRowsResponse", json::ArrayForm::Exact,
      {
          {"next_continuation_token", kMember<&R::next_continuation_token, json::read_string>,
           Presence::Required},
      });
  return schema;
}

const json::RecordSchema<CvFileFragmentsResponse>& CvFileFragmentsResponse::json_schema() {
  using R = CvFileFragmentsResponse;
  // The token is required here as well; a body without it fails to read.
  static const json::RecordSchema<R> schema(
      "CvFileFragmentsResponse", json::ArrayForm::Exact,
      {
          {"next_continuation_token", kMember<&R::next_continuation_token, json::read_string>,
           Presence::Required},
      });
  return schema;
}

util::SharedError CvFileFragmentInfo::write_json(JsonWriter& writer) const {
  // Keys go out in declaration order; texts through `w` for the UTF-8 check, numbers straight to
  // `writer`.
  RequestWriter w(writer);
  writer.begin_object();
  w.text("file_path", file_path);
  w.text("content_type", content_type);
  w.text("file_etag", file_etag);
  writer.key("file_length_bytes").number(file_length_bytes);
  writer.key("fragment_length_bytes").number(fragment_length_bytes);
  writer.key("fragment_length_uncompressed_bytes").number(fragment_length_uncompressed_bytes);
  w.text("fragment_start_offset_token", fragment_start_offset_token);
  w.text("fragment_end_offset_token", fragment_end_offset_token);
  writer.key("fragment_row_count").number(fragment_row_count);
  writer.key("fragment_start_byte_offset").number(fragment_start_byte_offset);
  w.optional_text("diversifier", diversifier);
  w.optional_text("master_key_id", master_key_id);
  w.optional_text("iv_base64", iv_base64);
  w.optional_text("encryption_version", encryption_version);
  writer.key("min_append_timestamp_ms").number_u128(min_append_timestamp_ms);
  writer.end_object();
  return w.take_failure();
}

util::SharedError CvFileFragmentsRequest::write_json(JsonWriter& writer) const {
  // Holds the first fragment's failure; later failures are dropped.
  util::SharedError failure;
  writer.begin_array();
  for (const CvFileFragmentInfo& fragment : fragments) {
    // Each fragment is written in full even after an earlier failure, so the array closes and
    // every fragment's own checks still run.
    util::SharedError f = fragment.write_json(writer);
    if (!failure) failure = std::move(f);
  }
  writer.end_array();
  return failure;
}

// ===========================================================================
// Pipe information.

std::string_view to_string(BinaryInputFormat format) {
  // The service's names; UTF8 is spelled "UTF-8", the same text
  // deserialize_binary_input_format_lenient accepts.
  switch (format) {
    case BinaryInputFormat::BASE64: return "BASE64";
    case BinaryInputFormat::HEX: return "HEX";
    case BinaryInputFormat::UTF8: return "UTF-8";
  }
  // Reached only for a value outside the three enumerators; it falls back to the default format's
  // name.
  return "BASE64";
}

util::SharedError CvGetPipeInfoRequest::write_json(JsonWriter& writer) const {
  RequestWriter w(writer);
  // The flag goes straight to the writer; only the encryption version text goes through the UTF-8
  // check.
  writer.begin_object().key("generate_new_token").boolean(generate_new_token);
  w.text("encryption_version", encryption_version);
  writer.end_object();
  return w.take_failure();
}

bool deserialize_optional_u64_lenient(Reader& r, std::optional<uint64_t>& out) {
  json::Value v;
  // Reads the whole value first, then chooses by its kind: null, text, number or anything else.
  if (!r.read_value(v)) return false;
  switch (v.kind) {
    // Null leaves the member empty, clearing any earlier value.
    case Kind::Null: out.reset(); return true;
    case Kind::String: {
      // Text is read as text only; it is never tried as a JSON number.
      uint64_t value = 0;
      // Example: "1500" gives 1500; a text that is not a decimal within u64 fails with the
      // parser's own error text.
      if (auto error =
              json::parse_decimal_u64(v.string, std::numeric_limits<uint64_t>::max(), value)) {
        return r.fail(std::string(*error));
      }
      out = value;
      return true;
    }
    case Kind::Number:
      // A number is accepted only when as_u64 gives it, so a negative number falls through to the
      // no-variant failure.
      if (const std::optional<uint64_t> u = v.number.as_u64()) {
        out = *u;
        return true;
      }
      break;
    default: break;
  }
  // Every other kind, and any number outside u64, ends here.
  return r.fail(std::string(kNoVariantMatched));
}

bool deserialize_binary_input_format_lenient(Reader& r, BinaryInputFormat& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  // Null means the default format; read_null consumes the value so the reader moves past it.
  if (kind == Kind::Null) {
    out = BinaryInputFormat::BASE64;
    return r.read_null();
  }
  if (kind != Kind::String) return r.fail_unexpected("a string");
  std::string_view text;
  if (!r.read_string(text)) return false;
  // An empty text means BASE64 too; matching is exact and case-sensitive.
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

bool read_pipe_key_id(Reader& r, std::string& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  // A text is kept as sent.
  if (kind == Kind::String) return json::read_string(r, out);
  if (kind != Kind::Number) {
    // Any kind other than text or number is consumed, then fails with the no-variant text.
    if (!r.skip_value()) return false;
    return r.fail(std::string(kNoVariantMatched));
  }
  json::Number n;
  if (!r.read_number(n)) return false;
  // A whole number in i64 range becomes its decimal text: 42 gives "42".
  if (const std::optional<int64_t> i = n.as_i64()) {
    out = fmt::format("{}", *i);
    return true;
  }
  // Other numbers go through the plain shortest form without ".0": 12.5 gives "12.5", and 1e20
  // gives "100000000000000000000".
  out.clear();
  append_plain_shortest(out, n.as_f64(), /*whole_keeps_decimal=*/false);
  return true;
}

std::string CvPipeEncryptionInfo::debug() const {
  // The key shows only its length; the id and diversifier are shown quoted.
  return DebugStruct("CvPipeEncryptionInfo")
      .field("pipe_key", debug_secret(pipe_key))
      .field("pipe_key_id", debug_text(pipe_key_id))
      .field("diversifier", debug_text(diversifier))
      .finish();
}

const json::RecordSchema<CvPipeEncryptionInfo>& CvPipeEncryptionInfo::json_schema() {
  using R = CvPipeEncryptionInfo;
  // All three keys are required; pipe_key_id may arrive as a text or a number and is always stored
  // as text.
  static const json::RecordSchema<R> schema(
      "CvPipeEncryptionInfo", json::ArrayForm::Exact,
      {
          {"pipe_key", kMember<&R::pipe_key, json::read_string>, Presence::Required},
          {"pipe_key_id", kMember<&R::pipe_key_id, read_pipe_key_id>, Presence::Required},
          {"diversifier", kMember<&R::diversifier, json::read_string>, Presence::Required},
      });
  return schema;
}

std::string CvParameterOverrides::debug() const {
  // binary_input_format is shown by its service name, for example "UTF-8".
  return DebugStruct("CvParameterOverrides")
      .field("max_append_request_buffer_duration_ms",
             debug_optional_number(max_append_request_buffer_duration_ms))
      .field("binary_input_format", to_string(binary_input_format))
      .finish();
}

util::Config with_parameter_overrides(const util::Config& config,
                                      const CvParameterOverrides& overrides) {
  // Works on a copy; the given config is left unchanged.
  util::Config copy = config;
  // Only a present override replaces the buffer duration, taken as milliseconds;
  // binary_input_format is not applied to the config here.
  if (overrides.max_append_request_buffer_duration_ms) {
    copy.max_append_request_buffer_duration_ms =
        util::Duration::from_millis(*overrides.max_append_request_buffer_duration_ms);
  }
  return copy;
}

const json::RecordSchema<CvParameterOverrides>& CvParameterOverrides::json_schema() {
  using R = CvParameterOverrides;
  // Both keys are optional and read leniently: the duration as a text or number, the format as
  // null, empty or a known name.
  static const json::RecordSchema<R> schema(
      "CvParameterOverrides", json::ArrayForm::Exact,
      {
          {"max_append_request_buffer_duration_ms",
           kMember<&R::max_append_request_buffer_duration_ms, deserialize_optional_u64_lenient>},
          {"binary_input_format",
           kMember<&R::binary_input_format, deserialize_binary_input_format_lenient>},
      });
  return schema;
}

std::string CvPipeCredentials::debug() const {
  // Every credential is shown only as Some with its length, or as None.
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
  // The credential keys are read in upper case and each is optional here; which ones must be
  // present is checked per provider by validate_for_provider.
  static const json::RecordSchema<R> schema(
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
  // Every key is required and range-checked: the u16 members refuse values above 65535, the u8
  // members values above 255, and both refuse floats.
  static const json::RecordSchema<R> schema(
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

util::Status CvStageLocationInfo::validate_for_provider() const {
  // The chosen message is a format with two slots, filled with the location type and the location
  // at the end.
  std::string_view message;
  if (location_type == "S3") {
    // S3 needs all three AWS credentials at once.
    if (creds.aws_key_id && creds.aws_secret_key && creds.aws_token) return util::ok_status();
    message =
        "Server provided AWS stage location but missing required AWS credentials (AWS_KEY_ID, "
        "AWS_SECRET_KEY, AWS_TOKEN). This indicates a server-side configuration issue. Location "
        "type: {}, Location: {}";
  } else if (location_type == "GCS") {
    // GCS needs either of its two credentials.
    if (creds.gcs_service_account_key_base64 || creds.gcs_access_token) return util::ok_status();
    message =
        "Server provided GCS stage location but missing required GCS credentials "
        "(GCS_SERVICE_ACCOUNT_KEY_BASE64 or GCS_ACCESS_TOKEN). This indicates a server-side "
        "configuration issue. Location type: {}, Location: {}";
  } else if (location_type == "AZURE") {
    // Azure checks the token, then the account, then the endpoint, and reports only the first one
    // missing.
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
    // Any other type is refused; the comparison is case-sensitive, so "s3" fails here.
    message =
        "Server provided unsupported location_type: '{}'. Supported types are 'S3', 'AZURE', and "
        "'GCS'. Location: {}";
  }
  // fmt::runtime is needed because the format is chosen at run time rather than being a literal.
  return util::IngestError::fatal(fmt::format(fmt::runtime(message), location_type, location));
}

std::string CvStageLocationInfo::debug() const {
  // Texts are quoted, optional ones shown as Some or None, and the credentials and parameters use
  // their own debug forms, which hide the secrets.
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
      .field("use_fips", use_fips ? fmt::format("Some({})", debug_bool(*use_fips)) : "None")
      .field("creds", creds.debug())
      .field("parameters", parameters ? "Some(" + parameters->debug() + ")" : "None")
      .finish();
}

const json::RecordSchema<CvStageLocationInfo>& CvStageLocationInfo::json_schema() {
  using R = CvStageLocationInfo;
  // bucket_name and path_prefix are not required though they are plain texts; creds is required
  // even though each of its keys is optional.
  static const json::RecordSchema<R> schema(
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
  return DebugStruct("CvPipeInfoResult")
      .field("rowset_stage_location", rowset_stage_location.debug())
      .field("durable_stage_location", durable_stage_location.debug())
      .field("encryption_info", encryption_info.debug())
      .field("parameter_overrides", parameter_overrides.debug())
      .finish();
}

const json::RecordSchema<CvPipeInfoResult>& CvPipeInfoResult::json_schema() {
  using R = CvPipeInfoResult;
  // Both stage locations and the encryption info are required; the parameter overrides may be
  // absent.
  static const json::RecordSchema<R> schema(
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

// ===========================================================================
// Telemetry.

void MetricValue::write_json(JsonWriter& w) const {
  // Each kind of metric has its own JSON shape: a counter as its integer, a gauge as a rounded
  // number, a histogram as an object, no value as null.
  std::visit(
      [&w](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Counter>) {
          w.number(kind.value);
        } else if constexpr (std::is_same_v<K, Gauge>) {
          write_rounded(w, kind.value);
        } else if constexpr (std::is_same_v<K, Histogram>) {
          const HistogramData& h = kind.data;
          w.begin_object().key("count").number(h.count);
          // Each histogram statistic is rounded to three decimals; a non-finite one is written as
          // null inside the object.
          write_rounded(w.key("max"), h.max);
          write_rounded(w.key("min"), h.min);
          write_rounded(w.key("mean"), h.mean);
          write_rounded(w.key("median"), h.median);
          write_rounded(w.key("p90"), h.p90);
          write_rounded(w.key("p99"), h.p99);
          w.end_object();
        } else {
          // Fails to compile if the variant gains a kind not handled above.
          static_assert(std::is_same_v<K, NoValue>);
          w.null();
        }
      },
      value_);
}

void TelemetrySDKMessage::write_json(JsonWriter& w) const {
  // Every text passes through put_lossy, so writing never fails; the three percentages are
  // rounded, the memory figures and counts written as they stand.
  w.begin_object();
  put_lossy(w.key("type"), type);
  put_lossy(w.key("sdk_id"), sdk_id);
  put_lossy(w.key("platform"), platform);
  put_lossy(w.key("sdk_version"), sdk_version);
  put_lossy(w.key("sdk_language"), sdk_language);
  put_lossy(w.key("language_version"), language_version);
  w.key("is_shaded").boolean(is_shaded);
  w.key("pod_used_memory_mb").number(pod_used_memory_mb);
  w.key("pod_total_memory_mb").number(pod_total_memory_mb);
  w.key("process_used_memory_mb").number(process_used_memory_mb);
  w.key("process_total_memory_mb").number(process_total_memory_mb);
  w.key("system_used_ram_memory_mb").number(system_used_ram_memory_mb);
  w.key("system_total_ram_memory_mb").number(system_total_ram_memory_mb);
  write_rounded(w.key("cpu_usage_percent"), cpu_usage_percent);
  write_rounded(w.key("pod_total_cpu_percent"), pod_total_cpu_percent);
  write_rounded(w.key("system_total_cpu_percent"), system_total_cpu_percent);
  w.key("num_workers").number(num_workers);
  w.key("num_tasks").number(num_tasks);
  w.key("queue_depth").number(queue_depth);
  w.key("jemalloc_allocated_mb").number(jemalloc_allocated_mb);
  w.key("jemalloc_active_mb").number(jemalloc_active_mb);
  w.key("jemalloc_metadata_mb").number(jemalloc_metadata_mb);
  w.key("jemalloc_resident_mb").number(jemalloc_resident_mb);
  w.key("jemalloc_mapped_mb").number(jemalloc_mapped_mb);
  w.key("jemalloc_retained_mb").number(jemalloc_retained_mb);
  w.end_object();
}

TelemetryErrorMessage TelemetryErrorMessage::create(std::string type, std::string sdk_id,
                                                    std::string client_id,
                                                    std::optional<std::string> channel_name,
                                                    std::string sdk_language,
                                                    std::string error_type, std::string message) {
  // Made valid first, so the character walk below steps over whole UTF-8 sequences.
  if (!json::valid_utf8(message)) message = utf8_lossy(message);
  if (message.size() > kMaxMessageBytes) {
    // The test counts bytes, the cut counts characters: a message of more
    // than 1000 bytes but at most 1000 characters keeps them all and still
    // gets the mark.
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    const auto length = static_cast<int64_t>(message.size());
    int64_t pos = 0;
    constexpr std::size_t kKeptCharacters = 1000;
    // U8_FWD_1 advances pos by one character; the loop stops after 1000 characters or at the end.
    // Example: 1500 two-byte characters (3000 bytes) keep 1000 characters, that is 2000 bytes.
    for (std::size_t chars = 0; chars < kKeptCharacters && pos < length; ++chars) {
      U8_FWD_1(bytes, pos, length);
    }
    message.resize(static_cast<std::size_t>(pos));
    // The mark is added after the cut, so a cut message is longer than its kept part by the mark's
    // bytes.
    message.append("...[truncated]");
  }
  return TelemetryErrorMessage{
      .type = std::move(type),
      .sdk_id = std::move(sdk_id),
      .client_id = std::move(client_id),
      .channel_name = std::move(channel_name),
      .sdk_language = std::move(sdk_language),
      .error_type = std::move(error_type),
      .message = std::move(message),
  };
}

void TelemetryErrorMessage::write_json(JsonWriter& w) const {
  w.begin_object();
  put_lossy(w.key("type"), type);
  put_lossy(w.key("sdk_id"), sdk_id);
  put_lossy(w.key("client_id"), client_id);
  // channel_name is left out entirely when absent, not written as null.
  if (channel_name) put_lossy(w.key("channel_name"), *channel_name);
  put_lossy(w.key("sdk_language"), sdk_language);
  put_lossy(w.key("error_type"), error_type);
  put_lossy(w.key("message"), message);
  w.end_object();
}

TelemetryMessage TelemetryMessage::new_metrics(std::string type, std::string sdk_id,
                                               std::string client_id, std::string client_name,
                                               std::optional<std::string> channel_name,
                                               std::string sdk_language, std::string db_name,
                                               std::string schema_name, std::string pipe_name,
                                               bool is_table_mode) {
  // Starts with an empty metric map; metrics are added afterwards with add_metric.
  return MetricsMessage{
      .type = std::move(type),
      .sdk_id = std::move(sdk_id),
      .client_id = std::move(client_id),
      .client_name = std::move(client_name),
      .channel_name = std::move(channel_name),
      .sdk_language = std::move(sdk_language),
      .db_name = std::move(db_name),
      .schema_name = std::move(schema_name),
      .pipe_name = std::move(pipe_name),
      .is_table_mode = is_table_mode,
      .metrics = {},
  };
}

util::Status TelemetryMessage::add_metric(std::string name, MetricValue value) {
  if (auto* metrics = std::get_if<MetricsMessage>(&value_)) {
    // A name already present has its value replaced.
    metrics->metrics.insert_or_assign(std::move(name), std::move(value));
    return util::ok_status();
  }
  // SDK and error messages carry no metrics; the text names which of the two was given.
  return util::IngestError::InvalidRequest{
      "UnsupportedOperation",
      std::holds_alternative<SDKMessage>(value_)
          ? "Cannot add metrics to SDKMessage - this operation is only supported for MetricsMessage"
          : "Cannot add metrics to ErrorMessage - this operation is only supported for "
            "MetricsMessage"};
}

util::Result<const MetricsMap*> TelemetryMessage::get_metrics() const {
  // The pointer points into this message and stays valid only while the message lives.
  if (const auto* metrics = std::get_if<MetricsMessage>(&value_)) return &metrics->metrics;
  return util::IngestError::InvalidRequest{
      "UnsupportedOperation",
      std::holds_alternative<SDKMessage>(value_)
          ? "Cannot get metrics from SDKMessage - this operation is only supported for "
            "MetricsMessage"
          : "Cannot get metrics from ErrorMessage - this operation is only supported for "
            "MetricsMessage"};
}

void TelemetryMessage::write_json(JsonWriter& w) const {
  // Only the metrics form is written inline; the other two forms delegate to their message's own
  // write_json.
  if (const auto* m = std::get_if<MetricsMessage>(&value_)) {
    w.begin_object();
    put_lossy(w.key("type"), m->type);
    put_lossy(w.key("sdk_id"), m->sdk_id);
    put_lossy(w.key("client_id"), m->client_id);
    put_lossy(w.key("client_name"), m->client_name);
    if (m->channel_name) put_lossy(w.key("channel_name"), *m->channel_name);
    put_lossy(w.key("sdk_language"), m->sdk_language);
    put_lossy(w.key("db_name"), m->db_name);
    put_lossy(w.key("schema_name"), m->schema_name);
    put_lossy(w.key("pipe_name"), m->pipe_name);
    w.key("is_table_mode").boolean(m->is_table_mode);
    w.key("metrics").begin_object();
    // Each metric name becomes a key, made valid like the texts, followed by its value's own JSON
    // shape.
    for (const auto& [name, value] : m->metrics) {
      value.write_json(key_lossy(w, name));
    }
    w.end_object().end_object();
  } else if (const auto* sdk = std::get_if<SDKMessage>(&value_)) {
    sdk->message.write_json(w);
  } else {
    std::get<ErrorMessage>(value_).message.write_json(w);
  }
}

void TelemetryEvent::write_json(JsonWriter& w) const {
  // The timestamp is written as its formatted text, in quotes, not as a JSON number.
  w.begin_object().key("timestamp").string(fmt::format("{}", timestamp)).key("message");
  message.write_json(w);
  w.end_object();
}

void TelemetryPayload::write_json(JsonWriter& w) const {
  w.begin_object().key("logs").begin_array();
  // Events keep their order in the array; an empty list gives "logs": [].
  for (const TelemetryEvent& event : logs) event.write_json(w);
  w.end_array().end_object();
}

std::string TelemetryPayload::serialize() const {
  // Builds the JSON text in memory and returns it; unlike the request records, there is no error
  // to hand back.
  JsonWriter w(256);
  write_json(w);
  return std::move(w).str();
}

std::string TelemetryResponse::debug() const {
  return DebugStruct("TelemetryResponse")
      .field("data", debug_text(data))
      .field("code", util::debug_optional_text(code))
      .field("message", util::debug_optional_text(message))
      .field("success", debug_bool(success))
      .finish();
}

const json::RecordSchema<TelemetryResponse>& TelemetryResponse::json_schema() {
  using R = TelemetryResponse;
  // data and success are required; code and message may be absent.
  static const json::RecordSchema<R> schema(
      "TelemetryResponse", json::ArrayForm::Exact,
      {
          {"data", kMember<&R::data, json::read_string>, Presence::Required},
          {"code", kMember<&R::code, read_opt_string>},
          {"message", kMember<&R::message, read_opt_string>},
          {"success", kMember<&R::success, json::read_bool>, Presence::Required},
      });
  return schema;
}

}  // namespace orrery::prod::cv_client
