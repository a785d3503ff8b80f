#include "prod/cv_client/cv_contracts.h"

#include <limits>

namespace orrery::prod::cv_client {
namespace {

namespace json = platform::json;
using json::Kind;
using json::Reader;

template <auto Field, auto Read>
constexpr auto kMember = &json::member<Field, Read>;

}  // namespace

const json::RecordSchema<CvApiErrorResponse>& CvApiErrorResponse::json_schema() {
  using R = CvApiErrorResponse;
  static const json::RecordSchema<R> schema(
      "CvApiErrorResponse", json::ArrayForm::Exact,
      {
          {"error_code", kMember<&R::error_code, json::read_optional<json::read_string>>},
          {"code", kMember<&R::code, json::read_optional<json::read_string>>},
          {"message", kMember<&R::message, json::read_optional<json::read_string>>},
      });
  return schema;
}

std::string_view to_string(BinaryInputFormat format) {
  switch (format) {
    case BinaryInputFormat::BASE64: return "BASE64";
    case BinaryInputFormat::HEX: return "HEX";
    case BinaryInputFormat::UTF8: return "UTF-8";
  }
  return "BASE64";
}

bool deserialize_optional_u64_lenient(Reader& r, std::optional<uint64_t>& out) {
  json::Value v;
  if (!r.read_value(v)) return false;
  switch (v.kind) {
    case Kind::Null: out.reset(); return true;
    case Kind::String: {
      // Text is read as text only; it is never tried as a JSON number.
      uint64_t value = 0;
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
  return r.fail("data did not match any variant of untagged enum StringOrNumber");
}

bool deserialize_binary_input_format_lenient(Reader& r, BinaryInputFormat& out) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind == Kind::Null) {
    out = BinaryInputFormat::BASE64;
    return r.read_null();
  }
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
    // The received text is not repeated: reading errors never quote what
    // they read.
    return r.fail(
        "The server returned a binary_input_format which is not supported by this SDK version. "
        "Supported formats: BASE64, HEX, UTF-8. Please upgrade the SDK to a version that "
        "supports it, or change the pipe's binary encoding to a supported format.");
  }
  return true;
}

const json::RecordSchema<CvParameterOverrides>& CvParameterOverrides::json_schema() {
  using R = CvParameterOverrides;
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

}  // namespace orrery::prod::cv_client
