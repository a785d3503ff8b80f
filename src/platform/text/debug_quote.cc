#include "platform/text/debug_quote.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace orrery::platform::text {

namespace {

// Control, format, private-use, surrogate and unassigned code points, and
// separators other than the plain blank, are not printable: a debug text
// shows them as escapes so that a log line cannot hide or reorder text.
bool is_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    case U_SPACE_SEPARATOR: return c == ' ';
    default: return true;
  }
}

// Decodes the code point at `pos` (a UTF-8 sequence is at most four bytes
// long): its value, or a negative value for a byte that is not UTF-8, and in
// `consumed` the bytes it spans.
UChar32 next_code_point(std::string_view text, std::size_t pos, int32_t& consumed) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data()) + pos;
  const auto window = static_cast<int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  consumed = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, consumed, window, c);
  return c;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    int32_t consumed = 0;
    const UChar32 c = next_code_point(text, pos, consumed);
    const std::size_t start = pos;
    pos += static_cast<std::size_t>(consumed);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      // A byte that is not UTF-8 is shown by its value: raw, a byte such as
      // 0x9B is a control sequence introducer to a Latin-1 terminal.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<uint8_t>(text[start])));
      pos = start + 1;
    } else if (!is_printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string escape_for_log(std::string_view text, std::size_t max_bytes, std::size_t& shown) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    int32_t consumed = 0;
    const UChar32 c = next_code_point(text, pos, consumed);
    std::string piece;
    switch (c) {
      case '\\': piece = "\\\\"; break;
      case '\t': piece = "\\t"; break;
      case '\r': piece = "\\r"; break;
      case '\n': piece = "\\n"; break;
      case '\0': piece = "\\0"; break;
      default:
        if (c < 0) {
          // A byte that is not UTF-8: shown by its value.
          piece = fmt::format("\\x{:02x}", static_cast<unsigned>(bytes[pos]));
          consumed = 1;
        } else if (!is_printable(c)) {
          piece = fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          piece.assign(text.substr(pos, static_cast<std::size_t>(consumed)));
        }
    }
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    pos += static_cast<std::size_t>(consumed);
  }
  shown = pos;
  return out;
}

std::string loggable_text(std::string_view text) {
  std::size_t shown = 0;
  std::string out = escape_for_log(text, kLoggableTextLimit, shown);
  if (shown < text.size()) out += fmt::format("... [{} bytes cut]", text.size() - shown);
  return out;
}

}  // namespace orrery::platform::text
