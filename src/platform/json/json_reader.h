#pragma once

// Strict JSON reading: a pull tokenizer (`Reader`) that record readers drive
// value by value, plus a generic value (`Value`) for readers that accept
// several forms of one member.
//
// Reading stops at the first failure; the failure keeps a message and the
// position at which reading stopped. Positions: lines are 1-based and advance
// at '\n'; the column counts the bytes of the current line up to and including
// the byte at which reading stopped (the offending byte of a syntax error, the
// last byte of a value that has the wrong form, the end of the text for a text
// that ends early).
//
// No failure message ever quotes text that was read: a string is described by
// its type only. Numbers and booleans are shown.
//
// A Reader works on one caller-owned text and is used by one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::platform::json {

// Nesting depth (objects and arrays together) at which reading fails with
// "recursion limit exceeded"; one level less is read.
inline constexpr uint32_t kMaxDepth = 128;

struct ReadError {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;

  // "{message} at line {line} column {column}".
  std::string text() const;
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as read: a non-negative integer that fits 64 bits, a negative
// integer that fits 64 bits, or anything else as a double (a fraction, an
// exponent, an integer beyond both ranges, and -0).
class Number {
 public:
  enum class Type : uint8_t { PosInt, NegInt, Float };

  static Number pos_int(uint64_t v) { return Number(Type::PosInt, v, 0, 0.0); }
  static Number neg_int(int64_t v) { return Number(Type::NegInt, 0, v, 0.0); }
  static Number floating(double v) { return Number(Type::Float, 0, 0, v); }
  Number() = default;

  Type type() const { return type_; }
  bool is_integer() const { return type_ != Type::Float; }
  // The integer when it lies in the target range, none otherwise (floats give none).
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  // The value as a double (integers converted to the nearest double).
  double as_f64() const;

  // "integer `5`", "integer `-5`" or "floating point `1.5`".
  std::string describe() const;

 private:
  Number(Type t, uint64_t u, int64_t i, double f) : type_(t), u_(u), i_(i), f_(f) {}
  Type type_ = Type::PosInt;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0.0;
};

// A whole JSON value, owned. Object members keep document order and
// duplicates.
struct Value {
  // Defined out of line: clang 14 (which clang-tidy parses with) cannot
  // define the implicit one against libstdc++ 12, since `members` needs its
  // element type, and so `Value`, complete.
  Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string string;           // decoded content
  bool string_escaped = false;  // the string was written with escape sequences
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // The "found" part of an invalid-type message: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string", "sequence" or "map".
  std::string describe() const;
};

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Every reading call returns false once reading has failed; the first
  // failure is kept in `error()`.

  // Kind of the next value, judged from its first byte; consumes only
  // whitespace (and the ':' of a member whose key was just read).
  [[nodiscard]] bool peek_kind(Kind& kind);

  // Scalars; each is called after `peek_kind` reported its kind.
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& value);
  [[nodiscard]] bool read_number(Number& value);
  // The decoded content; the view stays valid until the next call on this
  // reader. `escaped` tells whether the string held escape sequences.
  [[nodiscard]] bool read_string(std::string_view& value, bool* escaped = nullptr);

  // Any value, whole.
  [[nodiscard]] bool read_value(Value& value);
  // Any value, checked for well-formedness and discarded without allocating.
  [[nodiscard]] bool skip_value();

  // Objects: `begin_object`, then `next_key` until it reports no key; after a
  // key, the member's value is the next value to read.
  [[nodiscard]] bool begin_object();
  [[nodiscard]] bool next_key(bool& has_key, std::string_view& key, bool* escaped = nullptr);
  // Arrays: `begin_array`, then `next_element` until it reports none; after
  // it reports one, that element is the next value to read.
  [[nodiscard]] bool begin_array();
  [[nodiscard]] bool next_element(bool& has_element);

  // After the top-level value: only whitespace may follow.
  [[nodiscard]] bool finish();

  // Reads the next value's first token (a scalar whole, only the bracket of a
  // container) and fails with "invalid type: {found}, expected {expected}".
  [[nodiscard]] bool fail_unexpected(std::string_view expected);
  // Fails with the invalid-type message for a value already read.
  [[nodiscard]] bool fail_invalid_type(std::string_view found, std::string_view expected);
  // Fails at the last byte consumed (a value's or a key's own problem).
  [[nodiscard]] bool fail(std::string message);
  // Fails at the next non-whitespace byte (or at the end of the text).
  [[nodiscard]] bool fail_at_next(std::string message);

  bool failed() const { return error_.has_value(); }
  const ReadError& error() const { return *error_; }
  ReadError take_error() { return std::move(*error_); }

 private:
  enum Frame : uint8_t { kObject = 1, kHasItems = 2 };

  bool at_end() const { return pos_ >= text_.size(); }
  void skip_whitespace();
  bool prepare_value();  // pending ':' and whitespace; fails at the end of the text
  bool fail_at(std::size_t end, std::string message);
  bool scan_string(std::string_view& value, bool* escaped);
  bool scan_number(Number& value);
  bool scan_literal(std::string_view rest);
  bool push(bool object);
  bool read_value_at_depth(Value& value);

  std::string_view text_;
  std::size_t pos_ = 0;        // next byte to read
  std::size_t token_end_ = 0;  // end of the last token consumed
  bool pending_colon_ = false;
  uint32_t depth_ = 0;
  std::array<uint8_t, kMaxDepth> frames_{};
  std::string scratch_;  // decoded strings that held escapes
  std::optional<ReadError> error_;
};

}  // namespace orrery::platform::json
