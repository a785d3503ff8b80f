/*
 * Maps JSON onto fixed records described by a member shape, and reads scalars with invalid-type
 * and invalid-value messages. `read_record` accepts either an object, whose keys are matched to
 * shape entries by name or alias, or an array, whose elements fill entries by position. Each
 * matched value goes to the caller's `read_member` callback along with the schema, the index and
 * the output pointer, and the callback must read exactly that value. The scalar readers peek first
 * so that a wrong kind is reported through `fail_unexpected`. The decimal parsers handle integers
 * written as text and return an error message, or none on success.
 */
#include "platform/json/json_record.h"

#include <fmt/format.h>

#include <bitset>
#include <cassert>
#include <limits>

namespace orrery::platform::json {
namespace detail {
namespace {

// Upper bound on shape entries, set by the bitset that records which entries were seen.
constexpr std::size_t kMaxMembers = 256;

}  // namespace

// Returns the first entry whose name, or nonempty alias, equals the key, or `shape.size()` when
// none does.
std::size_t find_member(std::span<const MemberShape> shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i].name == key || (!shape[i].alias.empty() && shape[i].alias == key)) return i;
  }
  return shape.size();
}

bool read_record(Reader& reader, std::string_view type_name, std::span<const MemberShape> shape,
                 ArrayForm array_form, const void* schema, ReadMemberFn read_member, void* out) {
  assert(shape.size() <= kMaxMembers);
  Kind kind;
  if (!reader.peek_kind(kind)) return false;

  if (kind == Kind::Object) {
    if (!reader.begin_object()) return false;
    std::bitset<kMaxMembers> seen;
    bool has = false;
    std::string_view key;
    while (true) {
      if (!reader.next_key(has, key)) return false;
      if (!has) break;
      const std::size_t index = find_member(shape, key);
      if (index == shape.size()) {
        if (!reader.skip_value()) return false;
        continue;
      }
      // Name and alias map to one index, so giving both counts as a duplicate; the failure lands
      // on the key's last byte.
      if (seen[index]) return reader.fail(fmt::format("duplicate field `{}`", shape[index].name));
      seen[index] = true;
      if (!read_member(reader, schema, index, out)) return false;
    }
    // Checked only after the closing brace, so the column points at that brace.
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i].presence == Presence::Required && !seen[i]) {
        return reader.fail(fmt::format("missing field `{}`", shape[i].name));
      }
    }
    return true;
  }

  if (kind == Kind::Array) {
    if (!reader.begin_array()) return false;
    bool has = false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (!reader.next_element(has)) return false;
      if (!has) {
        // The prefix form lets an array stop early, and the remaining entries stay unread.
        if (array_form == ArrayForm::Prefix) return true;
        // Example: an array of two elements for a three-entry shape gives `invalid length 2,
        // expected struct T with 3 elements`.
        return reader.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                       type_name, shape.size(), shape.size() == 1 ? "" : "s"));
      }
      if (!read_member(reader, schema, i, out)) return false;
    }
    // One element beyond the shape is reported at its first byte.
    if (!reader.next_element(has)) return false;
    if (has) return reader.fail_at_next("trailing characters");
    return true;
  }

  // Neither an object nor an array.
  return reader.fail_unexpected(fmt::format("struct {}", type_name));
}

}  // namespace detail

bool read_string(Reader& reader, std::string& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != Kind::String) return reader.fail_unexpected("a string");
  std::string_view text;
  if (!reader.read_string(text)) return false;
  out.assign(text);
  return true;
}

bool read_bool(Reader& reader, bool& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != Kind::Bool) return reader.fail_unexpected("a boolean");
  return reader.read_bool(out);
}

bool read_u64(Reader& reader, uint64_t& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != Kind::Number) return reader.fail_unexpected("u64");
  Number n;
  if (!reader.read_number(n)) return false;
  // A negative integer has the right type but lies out of range, so it is an invalid value; a
  // float is an invalid type.
  switch (n.type()) {
    case Number::Type::PosInt: out = *n.as_u64(); return true;
    case Number::Type::NegInt:
      return reader.fail(fmt::format("invalid value: {}, expected u64", n.describe()));
    case Number::Type::Float: return reader.fail_invalid_type(n.describe(), "u64");
  }
  return false;
}

bool read_i64(Reader& reader, int64_t& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != Kind::Number) return reader.fail_unexpected("i64");
  Number n;
  if (!reader.read_number(n)) return false;
  if (n.type() == Number::Type::Float) return reader.fail_invalid_type(n.describe(), "i64");
  const std::optional<int64_t> v = n.as_i64();
  // A PosInt above INT64_MAX fails here.
  if (!v) return reader.fail(fmt::format("invalid value: {}, expected i64", n.describe()));
  out = *v;
  return true;
}

std::optional<std::string_view> parse_decimal_u64(std::string_view text, uint64_t max,
                                                  uint64_t& out) {
  // Returns a message on failure and leaves `out` untouched, or returns none after storing the
  // value. A leading '+' is accepted, but a lone '+' is not.
  if (text.empty()) return "cannot parse integer from empty string";
  std::size_t i = text.front() == '+' ? 1 : 0;
  if (i == text.size()) return "invalid digit found in string";
  uint64_t value = 0;
  bool too_large = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<uint64_t>(c - '0');
    // Example with max 255: for `256`, value 25 exceeds (255 - 6) / 10 = 24, so the number is too
    // large; `255` passes because 25 is not above (255 - 5) / 10 = 25.
    if (too_large || value > (max - digit) / 10) {
      // Keep scanning: a bad digit later still decides the message.
      too_large = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (too_large) return "number too large to fit in target type";
  out = value;
  return std::nullopt;
}

std::optional<std::string_view> parse_decimal_i64(std::string_view text, int64_t min, int64_t max,
                                                  int64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  // A '-' counts as a sign only when negatives are allowed; otherwise it reaches parse_decimal_u64
  // and fails as an invalid digit.
  const bool negative = min < 0 && text.front() == '-';
  if (!negative) {
    uint64_t value = 0;
    if (auto error = parse_decimal_u64(text, max < 0 ? 0 : static_cast<uint64_t>(max), value)) {
      return error;
    }
    out = static_cast<int64_t>(value);
    return std::nullopt;
  }
  if (text.size() == 1) return "invalid digit found in string";
  // Accumulate the magnitude downwards so the minimum itself fits.
  int64_t value = 0;
  bool too_small = false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return "invalid digit found in string";
    const int64_t digit = c - '0';
    // Example with min -128: for `-128`, -12 is not below (-128 + 8) / 10 = -12, so the result is
    // -128; for `-129`, -12 is below (-128 + 9) / 10 = -11, so the number is too small.
    if (too_small || value < (min + digit) / 10) {
      too_small = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (too_small) return "number too small to fit in target type";
  out = value;
  return std::nullopt;
}

}  // namespace orrery::platform::json
