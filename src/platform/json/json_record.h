#pragma once

// Typed records over the strict Reader: a record type lists its members, each
// with one reader, and `RecordSchema<T>::read` fills a T from a JSON object
// (or, in declaration order, from a JSON array).
//
// Object form: members in document order; an unknown member is skipped (its
// value is still checked for well-formedness); a known member met twice fails
// with "duplicate field `{name}`" before its value is read; after the object,
// the first required member that is absent (in declaration order) fails with
// "missing field `{name}`". An absent optional member keeps the value the
// record already holds, so the caller presets defaults.
// Array form: element i is read by member i; an element beyond the last
// member fails with "trailing characters".
// Any other value fails with "invalid type: {found}, expected struct {Name}".
//
// A record type usually exposes its schema as `static const
// RecordSchema<T>& json_schema()`, which `parse<T>` and `read_record<T>` use.
// The schema is made once and never destroyed: runtime threads may still
// read answers while the process's exit handlers run.
//
// Example:
//   struct Token { std::string next_continuation_token; std::optional<int64_t> ttl; };
//   const RecordSchema<Token>& Token::json_schema() {
//     static const auto& schema = *new RecordSchema<Token>("Token", ArrayForm::Exact, {
//         {"next_continuation_token", &member<&Token::next_continuation_token, read_string>,
//          Presence::Required},
//         {"ttl", &member<&Token::ttl, read_optional<read_i64>>},
//     });
//     return schema;
//   }
//   ReadResult<Token> t = parse<Token>(body);   // t.error().text() on failure

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json_reader.h"

namespace orrery::platform::json {

enum class Presence : uint8_t {
  Optional,  // absent: the record keeps its preset value
  Required,  // absent: "missing field `{name}`"
};

enum class ArrayForm : uint8_t {
  Exact,   // the array holds one element per member
  Prefix,  // elements may stop early; the rest keep their preset values
};

// Non-template part of a member: its names and presence.
struct MemberShape {
  std::string_view name;
  Presence presence = Presence::Optional;
  // A second key accepted for the same member; giving both is a duplicate.
  std::string_view alias = {};
};

namespace detail {
using ReadMemberFn = bool (*)(Reader&, const void* schema, std::size_t index, void* out);
// Index of the member named or aliased `key`; `shape.size()` when there is none.
std::size_t find_member(std::span<const MemberShape> shape, std::string_view key);
bool read_record(Reader& reader, std::string_view type_name, std::span<const MemberShape> shape,
                 ArrayForm array_form, const void* schema, ReadMemberFn read_member, void* out);
}  // namespace detail

template <class T>
class RecordSchema {
 public:
  using ReadFn = bool (*)(Reader&, T&);
  struct Member {
    std::string_view name;
    ReadFn read;
    Presence presence = Presence::Optional;
    std::string_view alias = {};
  };

  // `type_name` is the record's name in "struct {Name}". At most 256 members.
  RecordSchema(std::string_view type_name, ArrayForm array_form,
               std::initializer_list<Member> members)
      : type_name_(type_name), array_form_(array_form), members_(members) {
    shape_.reserve(members_.size());
    for (const Member& m : members_) shape_.push_back({m.name, m.presence, m.alias});
  }

  // Reads one record value into `out` (which holds the presets).
  [[nodiscard]] bool read(Reader& reader, T& out) const {
    return detail::read_record(reader, type_name_, shape_, array_form_, this, &read_member, &out);
  }

  std::string_view type_name() const { return type_name_; }
  std::span<const MemberShape> shape() const { return shape_; }

  // One member on its own, for input that arrives as key and value pairs rather
  // than as a record text: the index of the member that `key` names
  // (`shape().size()` when none does), and the reading of that member's value
  // into `out` with the member's own reader.
  std::size_t member_index(std::string_view key) const { return detail::find_member(shape_, key); }
  [[nodiscard]] bool read_member_at(Reader& reader, std::size_t index, T& out) const {
    return members_[index].read(reader, out);
  }

 private:
  static bool read_member(Reader& reader, const void* schema, std::size_t index, void* out) {
    const auto* self = static_cast<const RecordSchema*>(schema);
    return self->members_[index].read(reader, *static_cast<T*>(out));
  }

  std::string_view type_name_;
  ArrayForm array_form_;
  std::vector<Member> members_;
  std::vector<MemberShape> shape_;
};

// ---------------------------------------------------------------------------
// Results of reading a whole text.

template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ReadError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadError> v_;
};

// Reads one whole text: `read_top` reads the top-level value, then only
// whitespace may follow. Returns the first failure, if any.
template <class F>
std::optional<ReadError> read_document(std::string_view text, F&& read_top) {
  Reader reader(text);
  if (read_top(reader) && reader.finish()) return std::nullopt;
  return reader.take_error();
}

// Reads a record through `T::json_schema()`, starting from a default T.
template <class T>
[[nodiscard]] bool read_record(Reader& reader, T& out) {
  return T::json_schema().read(reader, out);
}

// Reads a whole text as one record T (presets from `T{}`).
template <class T>
ReadResult<T> parse(std::string_view text) {
  T value{};
  if (auto error = read_document(text, [&](Reader& r) { return read_record(r, value); })) {
    return std::move(*error);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Member readers. Each reads one value; a value of another kind fails with
// "invalid type: {found}, expected {expectation}".

// Binds a value reader to a data member: `&member<&T::field, read_string>`.
template <class M>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Object = C;
  using Value = V;
};
template <auto Field, auto Read>
bool member(Reader& reader, typename MemberPointer<decltype(Field)>::Object& out) {
  return Read(reader, out.*Field);
}

bool read_string(Reader& reader, std::string& out);  // "a string"
bool read_bool(Reader& reader, bool& out);           // "a boolean"
// Integers in range only; a fraction or exponent is refused ("u64", "i64").
bool read_u64(Reader& reader, uint64_t& out);
bool read_i64(Reader& reader, int64_t& out);

// The value type that a reader `bool (*)(Reader&, V&)` fills.
template <class F>
struct ReaderValue;
template <class V>
struct ReaderValue<bool (*)(Reader&, V&)> {
  using type = V;
};
template <auto Read>
using reader_value_t = typename ReaderValue<decltype(Read)>::type;

// null reads as none; anything else through `Read`.
template <auto Read, class V = reader_value_t<Read>>
bool read_optional(Reader& reader, std::optional<V>& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind == Kind::Null) {
    out.reset();
    return reader.read_null();
  }
  out.emplace();
  return Read(reader, *out);
}

// A record nested as a member.
template <class T>
bool read_nested(Reader& reader, T& out) {
  return read_record(reader, out);
}

// A JSON array of values read by `Read` ("a sequence").
template <auto Read, class Vec = std::vector<reader_value_t<Read>>>
bool read_sequence(Reader& reader, Vec& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != Kind::Array) return reader.fail_unexpected("a sequence");
  out.clear();
  if (!reader.begin_array()) return false;
  bool has = false;
  while (true) {
    if (!reader.next_element(has)) return false;
    if (!has) return true;
    out.emplace_back();
    if (!Read(reader, out.back())) return false;
  }
}

// A JSON object read as a map from key to a value read by `Read` ("a map");
// a key given twice keeps its last value.
template <auto Read, class Map = std::map<std::string, reader_value_t<Read>>>
bool read_map(Reader& reader, Map& out) {
  Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != Kind::Object) return reader.fail_unexpected("a map");
  out.clear();
  if (!reader.begin_object()) return false;
  bool has = false;
  std::string_view key;
  while (true) {
    if (!reader.next_key(has, key)) return false;
    if (!has) return true;
    typename Map::mapped_type value{};
    std::string name(key);  // the view dies with the next read
    if (!Read(reader, value)) return false;
    out.insert_or_assign(std::move(name), std::move(value));
  }
}

// ---------------------------------------------------------------------------
// Decimal integer text, for readers that accept numbers given as text:
// an optional sign ("+" always; "-" only when `min` is negative), then one or
// more digits 0-9 and nothing else. Returns none on success, else one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type".
std::optional<std::string_view> parse_decimal_u64(std::string_view text, uint64_t max,
                                                  uint64_t& out);
std::optional<std::string_view> parse_decimal_i64(std::string_view text, int64_t min, int64_t max,
                                                  int64_t& out);

}  // namespace orrery::platform::json
