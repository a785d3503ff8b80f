/*
 * Builds compact JSON text in `out_` by appending one token per call. Every value call, and `key`,
 * first goes through `before_value`, which decides whether a comma is needed, using a stack of
 * per-container "already has an element" flags plus the `after_key_` flag. Each
 * `end_object`/`end_array` pops the flag pushed by its `begin_*`, and a `key` must be followed by
 * exactly one value call. Nesting and key/value order are left to the caller.
 */
#include "platform/json/json_writer.h"

#include <fmt/format.h>

namespace orrery::platform::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        // Bytes 0x20 and above (UTF-8 included) stay in the current run; only the quote, the
        // backslash and bytes below 0x20 reach the flush below.
        if (c >= 0x20) continue;
    }
    out.append(text.substr(run_start, i - run_start));
    if (escape != nullptr) {
      out.append(escape);
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(unicode, sizeof(unicode));
    }
    run_start = i + 1;
  }
  // Flushes the run after the last escaped byte, or the whole text if nothing needed escaping.
  out.append(text.substr(run_start));
  out.push_back('"');
}

// A value right after a key follows the colon, so it gets no comma and the container's flag is
// left alone. Inside a container, every element but the first is preceded by a comma. At top level
// the stack is empty and nothing is added.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::number(int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::number(uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

// Digits come out least significant first and are then copied in reverse; for 120 the buffer holds
// "021" and "120" is written. The do-while makes zero write "0", and 2^128-1 has 39 digits, so 40
// bytes suffice.
JsonWriter& JsonWriter::number_u128(unsigned __int128 value) {
  before_value();
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out_.push_back(digits[--n]);
  return *this;
}

// The text is not checked; it counts as a single value when placing commas.
JsonWriter& JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace orrery::platform::json
