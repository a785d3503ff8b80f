#pragma once

// Compact JSON writer: appends tokens to a byte buffer with no whitespace.
// The caller is responsible for well-formed nesting; commas are inserted
// automatically between members and elements.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::platform::json {

// Appends `text` as a JSON string literal (quotes included). Escapes '"', '\\'
// and control characters; everything else, including non-ASCII UTF-8, is
// written unchanged.
void append_quoted(std::string& out, std::string_view text);

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Member name inside an object; the next value call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& number(int64_t value);
  JsonWriter& number(uint64_t value);
  JsonWriter& number(int32_t value) { return number(static_cast<int64_t>(value)); }
  JsonWriter& number(uint32_t value) { return number(static_cast<uint64_t>(value)); }
  JsonWriter& number(uint16_t value) { return number(static_cast<uint64_t>(value)); }
  // Unsigned 128-bit value written in full as a JSON integer.
  JsonWriter& number_u128(unsigned __int128 value);
  // Pre-formatted JSON number or other raw JSON text, written as one value.
  JsonWriter& raw_value(std::string_view json);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One flag per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace orrery::platform::json
