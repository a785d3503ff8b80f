#pragma once

// Helpers shared by the record implementations of prod/cv_client/cv_*_contracts.cc:
// member readers, the writer of records sent to the service, debug forms
// and the shortest-decimal number form. Not for use outside those files.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_record.h"
#include "platform/json/json_writer.h"
#include "platform/text/debug_quote.h"
#include "platform/text/utf8.h"
#include "util/debug_format.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client::contracts_detail {

namespace json = platform::json;
using json::JsonWriter;
using json::Kind;
using json::Presence;
using json::Reader;

template <auto Field, auto Read>
constexpr auto kMember = &json::member<Field, Read>;

constexpr auto read_opt_string = json::read_optional<json::read_string>;
using platform::text::utf8_lossy;

constexpr std::string_view kNoVariantMatched =
    "data did not match any variant of untagged enum StringOrNumber";

// ---------------------------------------------------------------------------
// Texts.

// Telemetry texts and keys: writing never fails, a bad byte becomes U+FFFD.
inline void put_lossy(JsonWriter& w, std::string_view text) {
  if (json::valid_utf8(text)) {
    w.string(text);
  } else {
    w.string(utf8_lossy(text));
  }
}

inline JsonWriter& key_lossy(JsonWriter& w, std::string_view name) {
  return json::valid_utf8(name) ? w.key(name) : w.key(utf8_lossy(name));
}

// Writes a record sent to the service and remembers the first text that is
// not valid UTF-8 (the body is then discarded by the caller).
class RequestWriter {
 public:
  explicit RequestWriter(JsonWriter& w) : w_(w) {}

  RequestWriter& text(std::string_view key, std::string_view value) {
    check(key, value);
    w_.key(key).string(value);
    return *this;
  }
  RequestWriter& optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) {
      w_.key(key).null();
      return *this;
    }
    return text(key, *value);
  }
  // An element of an array of texts named `key`.
  RequestWriter& element(std::string_view key, std::string_view value) {
    check(key, value);
    w_.string(value);
    return *this;
  }
  util::SharedError take_failure() { return std::move(failure_); }

 private:
  void check(std::string_view key, std::string_view value) {
    if (failure_ || json::valid_utf8(value)) return;
    // The text itself is not repeated: it may be a token.
    failure_ = util::make_error_object(
        fmt::format("cannot write the text of `{}`: it is not valid UTF-8", key));
  }

  JsonWriter& w_;
  util::SharedError failure_;
};

// ---------------------------------------------------------------------------
// Debug forms.

using util::DebugStruct;

inline std::string debug_text(std::string_view text) { return util::debug_quote(text); }

template <class T>
inline std::string debug_optional_number(const std::optional<T>& value) {
  return platform::text::debug_optional(value, [](const T& v) { return fmt::format("{}", v); });
}

// A secret shows only that it is there and how long it is.
inline std::string debug_secret(std::string_view text) {
  return fmt::format("\"***\" ({} bytes)", text.size());
}

inline std::string debug_optional_secret(const std::optional<std::string>& text) {
  return platform::text::debug_optional(text, debug_secret);
}

inline std::string_view debug_bool(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------------------
// Numbers.

// Appends `value` (finite) as the shortest decimal text that reads back as
// the same value of its type, in plain notation. A whole value gets ".0"
// when `whole_keeps_decimal`, else no fraction.
template <class F>
inline void append_plain_shortest(std::string& out, F value, bool whole_keeps_decimal) {
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // s is "d[.ddd]e±xx": the value is d.ddd times ten to the exponent.
  const std::size_t e = s.find('e');
  const std::string_view mantissa = s.substr(0, e);
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  std::string_view exp_text = s.substr(e + 1);
  const bool negative_exponent = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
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
inline void write_rounded(JsonWriter& w, F value) {
  const F rounded = std::round(value * F(1000)) / F(1000);
  if (!std::isfinite(rounded)) {
    w.null();
    return;
  }
  std::string text;
  append_plain_shortest(text, rounded, /*whole_keeps_decimal=*/true);
  w.raw_value(text);
}

// Unsigned integers narrower than 64 bits, strictly; `name` is "u16" or "u8".
template <class U>
bool read_narrow_unsigned(Reader& r, U& out, std::string_view name) {
  Kind kind;
  if (!r.peek_kind(kind)) return false;
  if (kind != Kind::Number) return r.fail_unexpected(name);
  json::Number n;
  if (!r.read_number(n)) return false;
  if (n.type() == json::Number::Type::Float) return r.fail_invalid_type(n.describe(), name);
  const std::optional<uint64_t> v = n.as_u64();
  if (!v || *v > std::numeric_limits<U>::max()) {
    return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
  }
  out = static_cast<U>(*v);
  return true;
}

inline bool read_u16(Reader& r, uint16_t& out) { return read_narrow_unsigned(r, out, "u16"); }
inline bool read_u8(Reader& r, uint8_t& out) { return read_narrow_unsigned(r, out, "u8"); }

}  // namespace orrery::prod::cv_client::contracts_detail
