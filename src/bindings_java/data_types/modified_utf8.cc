/*
 * Converts text both ways between UTF-8 and the JVM's modified UTF-8. Reading first tries a strict
 * pass. That pass copies valid bytes unchanged, turns C0 80 into a NUL and joins each surrogate
 * pair of three-byte units into one four-byte character. Any flaw sends the whole input to the
 * platform's lossy UTF-8 reading instead. Writing runs the lossy pass first, so every sequence is
 * whole, then splits NULs and four-byte characters the other way.
 */
#include "bindings_java/data_types/modified_utf8.h"

#include <cstdint>
#include <optional>

#include "platform/text/utf8.h"

namespace orrery::bindings_java::data_types {

namespace {

// True for bytes 10xxxxxx, 0x80..0xBF, the only bytes that may follow a lead byte.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes the shortest UTF-8 form of one code point. Here it only receives values joined from a
// surrogate pair, 0x10000..0x10FFFF, so the four-byte branch is the one taken; for example,
// 0x1F600 gives F0 9F 98 80.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-16 unit of a three-byte sequence at `i`, if the bytes form one
// (E0 needs a second byte of A0..BF, so no overlong form passes).
std::optional<uint32_t> three_byte_unit(std::string_view bytes, std::size_t i) {
  // All three bytes must lie inside the view; a sequence cut off at the end yields nullopt.
  if (i + 2 >= bytes.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
  const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
  if ((b0 & 0xF0) != 0xE0 || !is_continuation(b1) || !is_continuation(b2)) return std::nullopt;
  if (b0 == 0xE0 && b1 < 0xA0) return std::nullopt;
  return ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

// Returns nullopt at the first flaw, so from_modified_utf8 takes this output for the whole input
// or not at all.
std::optional<std::string> decode_strict(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // Byte 0x00 is excluded here because in modified UTF-8 a NUL appears only as C0 80.
    if (b0 >= 0x01 && b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
    } else if (b0 == 0xC0) {
      if (i + 1 >= n || static_cast<unsigned char>(bytes[i + 1]) != 0x80) return std::nullopt;
      out += '\0';
      i += 2;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (i + 1 >= n || !is_continuation(static_cast<unsigned char>(bytes[i + 1]))) {
        return std::nullopt;
      }
      out.append(bytes.substr(i, 2));
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      const auto unit = three_byte_unit(bytes, i);
      if (!unit) return std::nullopt;
      if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;  // lone low half
      // A high half must be followed at once by a low half. Example: ED A0 BD ED B8 80 gives units
      // D83D and DE00, and 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = three_byte_unit(bytes, i + 3);
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;  // lone high half
        append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        i += 6;
      } else {
        // Any other unit is already valid UTF-8 and is copied byte for byte.
        out.append(bytes.substr(i, 3));
        i += 3;
      }
    } else {
      // A raw NUL, a stray continuation byte, C1, or a four-byte lead.
      return std::nullopt;
    }
  }
  return out;
}

// Writes one UTF-16 unit as three bytes with no range check; the callers pass only surrogate
// halves D800..DFFF.
void append_three(std::string& out, uint32_t unit) {
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

// A NUL counts as not plain, because it must become C0 80.
bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string from_modified_utf8(std::string_view bytes) {
  if (auto strict = decode_strict(bytes)) return std::move(*strict);
  // The fallback reads the original bytes, not the partial strict output.
  return platform::text::utf8_lossy(bytes);
}

std::string to_modified_utf8(std::string_view utf8) {
  // Most texts (JSON envelopes, names) are plain ASCII and pass unchanged.
  if (plain_ascii(utf8)) return std::string(utf8);
  const std::string valid = platform::text::utf8_lossy(utf8);
  std::string out;
  // Room for 1.5 times the input covers the four-to-six growth of supplementary characters; a NUL
  // doubles in size, so the string may still grow.
  out.reserve(valid.size() + valid.size() / 2);
  std::size_t i = 0;
  const std::size_t n = valid.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    if (b0 == 0) {
      out += "\xC0\x80";
      ++i;
    } else if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
    } else if (b0 < 0xE0) {
      out.append(valid, i, 2);
      i += 2;
    } else if (b0 < 0xF0) {
      out.append(valid, i, 3);
      i += 3;
    } else {
      // Well formed after the lossy pass: four bytes, beyond U+FFFF.
      const uint32_t cp = ((b0 & 0x07u) << 18) |
                          ((static_cast<unsigned char>(valid[i + 1]) & 0x3Fu) << 12) |
                          ((static_cast<unsigned char>(valid[i + 2]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(valid[i + 3]) & 0x3Fu);
      // Example: U+1F600 gives v = 0xF600, halves D83D and DE00, written as ED A0 BD ED B8 80.
      const uint32_t v = cp - 0x10000;
      append_three(out, 0xD800 + (v >> 10));
      append_three(out, 0xDC00 + (v & 0x3FF));
      i += 4;
    }
  }
  return out;
}

}  // namespace orrery::bindings_java::data_types
