/*
 * Copies well-formed UTF-8 through unchanged and writes one U+FFFD for each byte that starts no
 * sequence and for each broken or truncated sequence, skipping that sequence only up to its valid
 * prefix.
 */
#include "platform/text/utf8.h"

namespace orrery::platform::text {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi narrow the second byte so that overlongs (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4) are refused; every later byte takes the plain continuation range.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Length of the valid prefix of this sequence.
    std::size_t good = 1;
    while (good < len && i + good < n) {
      const unsigned char c = at(i + good);
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Advancing by `good` rather than `len` resumes at the byte that broke the sequence: E2 82 41
    // gives one U+FFFD, then 'A'.
    i += good;
  }
  return out;
}

}  // namespace orrery::platform::text
