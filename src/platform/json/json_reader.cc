/*
 * Implements a strict pull parser over one caller-owned text. `Reader` keeps a byte position, the
 * end of the last consumed token, a stack of container frames and a pending-colon flag, and
 * callers alternate `peek_kind` with the matching read call, or drive containers through
 * `begin_object`/`next_key` and `begin_array`/`next_element`. Every reading call first checks
 * `error_`, either directly or through `prepare_value`, so after the first failure they all return
 * false and the recorded `ReadError` stays as it was. Scalars are scanned in place: strings
 * without escapes come back as views of the text, and those with escapes are decoded into one
 * reused scratch buffer. `skip_value` and `read_value` are built on the same public calls, the
 * first iteratively and the second recursively.
 */
#include "platform/json/json_reader.h"

#include <fmt/format.h>

#include <cassert>
#include <charconv>
#include <limits>

namespace orrery::platform::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A UTF-8 continuation byte has the bit pattern 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at `s[0]`, 0 when the
// bytes there are not one.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t avail) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  // Bytes 0x80 to 0xC1 are either lone continuation bytes or lead bytes of overlong two-byte
  // forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && is_continuation(s[1])) ? 2 : 0;
  if (c < 0xF0) {
    // `avail` guards reads past the end of the text, so a truncated sequence counts as malformed.
    if (avail < 3) return 0;
    // Narrowed second-byte ranges reject overlong three-byte forms after 0xE0 and the surrogate
    // range U+D800 to U+DFFF after 0xED.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (s[1] >= lo && s[1] <= hi && is_continuation(s[2])) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // exceed U+10FFFF; lead bytes from 0xF5 up fall through to 0.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (s[1] >= lo && s[1] <= hi && is_continuation(s[2]) && is_continuation(s[3])) ? 4 : 0;
  }
  return 0;
}

// Encodes a code point as 1 to 4 bytes; scan_string passes only values up to U+10FFFF with
// surrogates excluded.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number that the double conversion found out of range is too
// small (it then reads as zero) rather than too large: the decimal exponent
// of its first significant digit is negative.
bool underflows(std::string_view lexeme) {
  // Works on a lexeme that scan_number already validated, so a digit always follows an exponent
  // marker and its sign. Example: `1e-400` gets magnitude 0 from its integer part and -400 from
  // the exponent, so it underflows; `123e400` gets 2 + 400 and is too large.
  std::size_t i = lexeme.front() == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool found = false;
  const std::size_t int_start = i;
  while (i < lexeme.size() && is_digit(lexeme[i])) ++i;
  const std::size_t int_end = i;
  for (std::size_t k = int_start; k < int_end; ++k) {
    if (lexeme[k] != '0') {
      // When the first nonzero integer digit lies k places from the end of the integer part, it
      // contributes k - 1: `123` gives 2.
      magnitude = static_cast<int64_t>(int_end - k) - 1;
      found = true;
      break;
    }
  }
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < lexeme.size() && is_digit(lexeme[i])) {
      if (!found && lexeme[i] != '0') {
        // The first nonzero fraction digit at offset j gives -(j + 1): `0.005` gives -3.
        magnitude = -static_cast<int64_t>(i - frac_start) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (!found) return true;  // all zeros: cannot happen for an out-of-range value
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
    int64_t exponent = 0;
    for (; i < lexeme.size(); ++i) {
      // The clamp keeps the accumulated exponent from overflowing int64, however many digits it
      // has.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude < 0;
}

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::optional<uint64_t> Number::as_u64() const {
  if (type_ == Type::PosInt) return u_;
  return std::nullopt;
}

std::optional<int64_t> Number::as_i64() const {
  if (type_ == Type::NegInt) return i_;
  if (type_ == Type::PosInt && u_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(u_);
  }
  return std::nullopt;
}

double Number::as_f64() const {
  switch (type_) {
    case Type::PosInt: return static_cast<double>(u_);
    case Type::NegInt: return static_cast<double>(i_);
    case Type::Float: return f_;
  }
  // Reached only with an out-of-range enumerator; it keeps every path returning.
  return f_;
}

std::string Number::describe() const {
  switch (type_) {
    case Type::PosInt: return fmt::format("integer `{}`", u_);
    case Type::NegInt: return fmt::format("integer `{}`", i_);
    case Type::Float: break;
  }
  // fmt's shortest form prints a whole double such as 2.0 as `2`, so `.0` is appended to tell it
  // from an integer; forms holding a point or an exponent are left as they are.
  std::string digits = fmt::format("{}", f_);
  if (digits.find_first_not_of("-0123456789") == std::string::npos) digits += ".0";
  return fmt::format("floating point `{}`", digits);
}

Value::Value() = default;

std::string Value::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return number.describe();
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only with an out-of-range enumerator.
  return "null";
}

// Empty text is valid; the scan stops at the first malformed sequence.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence_length(s + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Failures

bool Reader::fail_at(std::size_t end, std::string message) {
  // Only the first failure is kept; later ones return false and leave it untouched.
  if (error_) return false;
  uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = ReadError{std::move(message), line, static_cast<uint32_t>(end - line_start)};
  return false;
}

// `token_end_` is the end of the last consumed token, so the column lands on that token's last
// byte.
bool Reader::fail(std::string message) { return fail_at(token_end_, std::move(message)); }

bool Reader::fail_at_next(std::string message) {
  if (error_) return false;
  // Whitespace is skipped first so that the column points at the offending byte itself and not at
  // the gap before it.
  skip_whitespace();
  return fail_at(at_end() ? text_.size() : pos_ + 1, std::move(message));
}

bool Reader::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The scalar is consumed so that the column lands on its last byte and numbers and booleans can be
// shown; a string is read but only its type is reported. If reading the scalar fails, that syntax
// error is kept instead.
bool Reader::fail_unexpected(std::string_view expected) {
  Kind kind;
  if (!peek_kind(kind)) return false;
  std::string found;
  switch (kind) {
    case Kind::Null:
      if (!read_null()) return false;
      found = "null";
      break;
    case Kind::Bool: {
      bool b = false;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      Number n;
      if (!read_number(n)) return false;
      found = n.describe();
      break;
    }
    case Kind::String: {
      std::string_view ignored;
      if (!read_string(ignored)) return false;
      found = "string";
      break;
    }
    case Kind::Array:
    case Kind::Object:
      // Only the bracket: the container's content does not matter to the
      // failure, and reading stops here.
      token_end_ = ++pos_;
      found = kind == Kind::Array ? "sequence" : "map";
      break;
  }
  return fail_invalid_type(found, expected);
}

// ---------------------------------------------------------------------------
// Tokens

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

bool Reader::prepare_value() {
  if (error_) return false;
  // Consumes the ':' that `next_key` left pending, so a member's value is read through the same
  // calls as any other value.
  if (pending_colon_) {
    skip_whitespace();
    if (at_end()) return fail_at(text_.size(), "EOF while parsing an object");
    if (text_[pos_] != ':') return fail_at(pos_ + 1, "expected `:`");
    token_end_ = ++pos_;
    pending_colon_ = false;
  }
  skip_whitespace();
  // Callers may index `text_[pos_]` once this returns true.
  if (at_end()) return fail_at(text_.size(), "EOF while parsing a value");
  return true;
}

bool Reader::peek_kind(Kind& kind) {
  if (!prepare_value()) return false;
  // The kind is judged from one byte only: `tru` is reported as Bool here and fails later in
  // scan_literal, and a digit or '-' is a Number even when the rest is malformed.
  switch (text_[pos_]) {
    case '"': kind = Kind::String; return true;
    case '{': kind = Kind::Object; return true;
    case '[': kind = Kind::Array; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case 'n': kind = Kind::Null; return true;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        kind = Kind::Number;
        return true;
      }
      return fail_at(pos_ + 1, "expected value");
  }
}

bool Reader::scan_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    // A mismatch is reported at the byte that differs, and a truncation at the end of the text.
    if (pos_ + i >= text_.size()) return fail_at(text_.size(), "EOF while parsing a value");
    if (text_[pos_ + i] != word[i]) return fail_at(pos_ + i + 1, "expected ident");
  }
  pos_ += word.size();
  token_end_ = pos_;
  return true;
}

bool Reader::read_null() {
  if (!prepare_value()) return false;
  return scan_literal("null");
}

bool Reader::read_bool(bool& value) {
  if (!prepare_value()) return false;
  // The literal is chosen from the first byte, which peek_kind found to be 't' or 'f'.
  value = text_[pos_] == 't';
  return scan_literal(value ? "true" : "false");
}

bool Reader::read_number(Number& value) {
  if (!prepare_value()) return false;
  return scan_number(value);
}

bool Reader::read_string(std::string_view& value, bool* escaped) {
  if (!prepare_value()) return false;
  if (text_[pos_] != '"') return fail_at(pos_ + 1, "expected value");
  return scan_string(value, escaped);
}

bool Reader::scan_number(Number& value) {
  // The JSON number grammar is checked first (no leading zeros, digits required after '.' and
  // after the exponent marker), and only then is the number converted.
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const bool negative = text_[i] == '-';
  if (negative) ++i;
  if (i >= n) return fail_at(n, "EOF while parsing a value");
  const std::size_t int_start = i;
  if (text_[i] == '0') {
    ++i;
    // A leading zero may not be followed by another digit: `01` fails at the `1`.
    if (i < n && is_digit(text_[i])) return fail_at(i + 1, "invalid number");
  } else if (is_digit(text_[i])) {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    return fail_at(i + 1, "invalid number");
  }
  const std::size_t int_end = i;
  bool integral = true;
  if (i < n && text_[i] == '.') {
    integral = false;
    ++i;
    if (i >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(text_[i])) return fail_at(i + 1, "invalid number");
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(text_[i])) return fail_at(i + 1, "invalid number");
    while (i < n && is_digit(text_[i])) ++i;
  }
  pos_ = i;
  token_end_ = i;
  const std::string_view lexeme = text_.substr(start, i - start);

  // Integers with no fraction or exponent are accumulated in 64 bits; the test `magnitude > (max -
  // digit) / 10` detects that one more digit would overflow before it happens.
  if (integral) {
    uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      const auto digit = static_cast<uint64_t>(text_[k] - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (!negative) {
        value = Number::pos_int(magnitude);
        return true;
      }
      // 2^63 is the magnitude of INT64_MIN, which cannot be produced by negating a positive int64,
      // so it is handled separately.
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        value = Number::neg_int(magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(magnitude));
        return true;
      }
      // -0 and negative integers beyond 64 bits read as doubles.
    }
  }
  // Every other number goes through from_chars on the whole lexeme, sign included, and must
  // consume all of it.
  double d = 0.0;
  const auto result = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  // When out of range, a value too small for a double reads as a zero with the lexeme's sign, and
  // one too large fails.
  if (result.ec == std::errc::result_out_of_range) {
    if (!underflows(lexeme)) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != lexeme.data() + lexeme.size()) {
    return fail("invalid number");
  }
  value = Number::floating(d);
  return true;
}

bool Reader::scan_string(std::string_view& value, bool* escaped) {
  // The returned view points into the text when the string held no escape, else into `scratch_`,
  // which is cleared at the first escape of each string and then filled with runs and decoded
  // escapes.
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t i = pos_ + 1;
  std::size_t run_start = i;
  bool has_escape = false;
  while (true) {
    // Plain bytes need no decoding; only quotes, escapes, control and
    // non-ASCII bytes stop the run.
    while (i < n && bytes[i] >= 0x20 && bytes[i] < 0x80 && bytes[i] != '"' && bytes[i] != '\\') {
      ++i;
    }
    // An unterminated string fails at the end of the text.
    if (i >= n) return fail_at(n, "EOF while parsing a string");
    const unsigned char c = bytes[i];
    if (c == '"') {
      if (has_escape) {
        // Flushes the last plain run before the closing quote.
        scratch_.append(text_.substr(run_start, i - run_start));
        value = scratch_;
      } else {
        value = text_.substr(pos_ + 1, i - pos_ - 1);
      }
      if (escaped != nullptr) *escaped = has_escape;
      pos_ = i + 1;
      token_end_ = pos_;
      return true;
    }
    if (c < 0x20) {
      return fail_at(i + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Non-ASCII bytes are validated as whole UTF-8 sequences and kept in the run undecoded.
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(bytes + i, n - i);
      if (len == 0) return fail_at(i + 1, "invalid unicode code point");
      i += len;
      continue;
    }
    // A backslash.
    if (!has_escape) {
      has_escape = true;
      scratch_.clear();
    }
    // The plain run before the backslash is copied first and then the decoded escape; `run_start`
    // restarts after the escape.
    scratch_.append(text_.substr(run_start, i - run_start));
    ++i;
    if (i >= n) return fail_at(n, "EOF while parsing a string");
    switch (text_[i]) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits after `at` (the 'u'); fails like a bad escape.
        auto hex4 = [&](std::size_t at, uint32_t& cp) {
          cp = 0;
          for (std::size_t k = 1; k <= 4; ++k) {
            if (at + k >= n) return fail_at(n, "EOF while parsing a string");
            const int h = hex_value(text_[at + k]);
            if (h < 0) return fail_at(at + k + 1, "invalid escape");
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(i, cp)) return false;
        i += 4;
        // A trailing surrogate with no leading one before it is rejected.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i + 1, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by "\u" and a trailing one.
          for (std::size_t k = 1; k <= 2; ++k) {
            if (i + k >= n) return fail_at(n, "EOF while parsing a string");
            if (text_[i + k] != "\\u"[k - 1]) {
              return fail_at(i + k + 1, "lone leading surrogate in hex escape");
            }
          }
          uint32_t low = 0;
          if (!hex4(i + 2, low)) return false;
          // `i` now sits on the last hex digit of the second escape, just as it does after a
          // single escape.
          i += 6;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail_at(i + 1, "lone leading surrogate in hex escape");
          }
          // Combines the pair: 0xD800 with 0xDC00 gives 0x10000, and 0xDBFF with 0xDFFF gives
          // 0x10FFFF.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default: return fail_at(i + 1, "invalid escape");
    }
    // Steps past the escape's last byte.
    ++i;
    run_start = i;
  }
}

// ---------------------------------------------------------------------------
// Containers

bool Reader::push(bool object) {
  // Fails once `depth_` reaches 127, so at most 127 containers are open at once and `frames_`
  // stays within its 128 entries.
  if (depth_ + 1 >= kMaxDepth) return fail("recursion limit exceeded");
  // A new frame has no items yet, so its first key or element takes no leading comma.
  frames_[depth_++] = object ? kObject : 0;
  return true;
}

bool Reader::begin_object() {
  if (!prepare_value()) return false;
  if (text_[pos_] != '{') return fail_at(pos_ + 1, "expected value");
  token_end_ = ++pos_;
  return push(true);
}

bool Reader::begin_array() {
  if (!prepare_value()) return false;
  if (text_[pos_] != '[') return fail_at(pos_ + 1, "expected value");
  token_end_ = ++pos_;
  return push(false);
}

bool Reader::next_key(bool& has_key, std::string_view& key, bool* escaped) {
  if (error_) return false;
  // Precondition: the innermost open container is an object, and the previous key's value has been
  // read so its colon is no longer pending.
  assert(depth_ > 0 && (frames_[depth_ - 1] & kObject) && !pending_colon_);
  uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (at_end()) return fail_at(text_.size(), "EOF while parsing an object");
  char c = text_[pos_];
  // The closing brace is checked before the comma, so both `{}` and the end after a member close
  // the frame.
  if (c == '}') {
    token_end_ = ++pos_;
    --depth_;
    has_key = false;
    return true;
  }
  // After the first member a comma must come first, and a brace right after that comma is a
  // trailing comma.
  if (frame & kHasItems) {
    if (c != ',') return fail_at(pos_ + 1, "expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_at(text_.size(), "EOF while parsing a value");
    c = text_[pos_];
    if (c == '}') return fail_at(pos_ + 1, "trailing comma");
  }
  // The key is scanned without prepare_value, so no colon is consumed here.
  if (c != '"') return fail_at(pos_ + 1, "key must be a string");
  if (!scan_string(key, escaped)) return false;
  frame |= kHasItems;
  // The ':' is consumed by the next value read, through prepare_value.
  pending_colon_ = true;
  has_key = true;
  return true;
}

bool Reader::next_element(bool& has_element) {
  if (error_) return false;
  assert(depth_ > 0 && !(frames_[depth_ - 1] & kObject));
  uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (at_end()) return fail_at(text_.size(), "EOF while parsing a list");
  const char c = text_[pos_];
  // Same rules as next_key, without a key or colon; the element itself is read by the next value
  // call.
  if (c == ']') {
    token_end_ = ++pos_;
    --depth_;
    has_element = false;
    return true;
  }
  if (frame & kHasItems) {
    if (c != ',') return fail_at(pos_ + 1, "expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_at(text_.size(), "EOF while parsing a value");
    if (text_[pos_] == ']') return fail_at(pos_ + 1, "trailing comma");
  }
  frame |= kHasItems;
  has_element = true;
  return true;
}

bool Reader::finish() {
  if (error_) return false;
  skip_whitespace();
  // Runs once after the top-level value; a tail of whitespace only passes.
  if (!at_end()) return fail_at(pos_ + 1, "trailing characters");
  return true;
}

// ---------------------------------------------------------------------------
// Whole values

bool Reader::skip_value() {
  // Walks nested containers iteratively from the current depth: each turn either advances inside
  // the innermost container opened here or reads one value, and opening a container only pushes a
  // frame, with no recursion.
  const uint32_t base = depth_;
  std::string_view ignored;
  bool has = false;
  do {
    if (depth_ > base) {
      if (frames_[depth_ - 1] & kObject) {
        if (!next_key(has, ignored)) return false;
      } else {
        if (!next_element(has)) return false;
      }
      // In a do-while, `continue` jumps to the condition, so closing the outermost container
      // opened here ends the loop.
      if (!has) continue;  // a container closed
    }
    Kind kind;
    if (!peek_kind(kind)) return false;
    switch (kind) {
      case Kind::Null:
        if (!read_null()) return false;
        break;
      case Kind::Bool: {
        bool b;
        if (!read_bool(b)) return false;
        break;
      }
      case Kind::Number: {
        Number n;
        if (!read_number(n)) return false;
        break;
      }
      case Kind::String:
        if (!read_string(ignored)) return false;
        break;
      case Kind::Object:
        if (!begin_object()) return false;
        break;
      case Kind::Array:
        if (!begin_array()) return false;
        break;
    }
  } while (depth_ > base);
  return true;
}

bool Reader::read_value(Value& value) {
  // Resets the target so that nothing from an earlier use remains.
  value = Value{};
  return read_value_at_depth(value);
}

// Recursive, with its depth bounded by push's nesting limit.
bool Reader::read_value_at_depth(Value& value) {
  Kind kind;
  if (!peek_kind(kind)) return false;
  value.kind = kind;
  switch (kind) {
    case Kind::Null: return read_null();
    case Kind::Bool: return read_bool(value.boolean);
    case Kind::Number: return read_number(value.number);
    case Kind::String: {
      std::string_view text;
      // Copied out because the view may point into `scratch_`, which the next escaped string
      // overwrites.
      if (!read_string(text, &value.string_escaped)) return false;
      value.string.assign(text);
      return true;
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      bool has = false;
      while (true) {
        if (!next_element(has)) return false;
        if (!has) return true;
        value.items.emplace_back();
        // The element is default-constructed first and then read in place.
        if (!read_value_at_depth(value.items.back())) return false;
      }
    }
    case Kind::Object: {
      if (!begin_object()) return false;
      bool has = false;
      std::string_view key;
      while (true) {
        if (!next_key(has, key)) return false;
        if (!has) return true;
        // Members keep document order and duplicates; the key is copied before the value is read,
        // since reading the value can reuse `scratch_`.
        value.members.emplace_back(std::string(key), Value{});
        if (!read_value_at_depth(value.members.back().second)) return false;
      }
    }
  }
  return true;
}

}  // namespace orrery::platform::json
