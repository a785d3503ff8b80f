/*
 * Trims Unicode White_Space from the ends of UTF-8 text by stepping through code points with ICU's
 * U8 macros, and maps case by converting to an ICU UnicodeString, casing it with the root locale
 * and converting back to UTF-8.
 */
#include "util/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace orrery::util {

namespace {

// Bytes of White_Space at the start (`from_end` false) or the end of `text`.
std::size_t white_space_run(std::string_view text, bool from_end) {
  // The U8 macros read unsigned bytes, so the view's chars are read through a uint8_t pointer.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with int32_t; white space beyond 2 GiB of text is not looked for.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t i = from_end ? length : 0;
  while (from_end ? i > 0 : i < length) {
    UChar32 c = 0;
    int32_t next = i;
    if (from_end) {
      U8_PREV(bytes, 0, next, c);
    } else {
      U8_NEXT(bytes, next, length, c);
    }
    // U8_NEXT and U8_PREV give a negative c for an ill-formed sequence, so bad bytes end the run
    // just as content does.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  // Example: forward over "  ab" stops at i = 2 and returns 2; backward over "ab " stops at i = 2
  // of length 3 and returns 1.
  return static_cast<std::size_t>(from_end ? length - i : i);
}

icu::UnicodeString to_icu(std::string_view text) {
  // Input longer than INT32_MAX bytes is converted only up to that length.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(
      text.data(), static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(white_space_run(text, false));
  // All-blank input is already empty here, so the backward scan is skipped.
  if (text.empty()) return text;
  text.remove_suffix(white_space_run(text, true));
  return text;
}

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString unicode = to_icu(text);
  // The root locale keeps the mapping the same under every process locale, including ones with
  // their own casing rules.
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString unicode = to_icu(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

}  // namespace orrery::util
