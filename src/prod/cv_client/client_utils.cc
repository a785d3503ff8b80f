/*
 * Maps failed service answers to error kinds and checks header values and bodies byte by byte.
 * check_utf8 walks the text one sequence at a time through utf8_sequence. It stops at the first
 * bad spot and reports its index and how many bytes were bad.
 */
#include "prod/cv_client/client_utils.h"

#include <fmt/format.h>

#include <utility>

namespace orrery::prod::cv_client {

using util::IngestError;

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad_len` set to
// the length of the maximal invalid prefix (0 when the text ends inside a
// sequence that could still be valid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  // The lead-byte ranges and the tighter bounds on the second byte follow the UTF-8 standard. Any
  // other lead byte, including a stray continuation byte, fails with length 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of text before the sequence is complete is reported apart from a wrong byte
    // (bad_len 0). For example, text ending in a lone three-byte lead gives the incomplete error.
    if (i + k >= s.size()) {
      bad_len = 0;  // cut short
      return 0;
    }
    const uint8_t b = byte(i + k);
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // bad_len counts the lead byte and the valid continuation bytes before the wrong one. For
      // example, a two-byte lead followed by an ASCII byte gives 1.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

IngestError error_for_failed_status(IngestError::CvApiFields fields) {
  const uint16_t status = fields.http_status_code;
  if (status == 401 || status == 403) {
    IngestError::CvApiAuthError e;
    // The service fields form the base of each error kind, so the whole field set moves into the
    // chosen kind. For example, 404 falls through to a user error.
    static_cast<IngestError::CvApiFields&>(e) = std::move(fields);
    return e;
  }
  if (status == 408 || status == 429 || status == 499 || status >= 500) {
    IngestError::CvApiInternalServerError e;
    static_cast<IngestError::CvApiFields&>(e) = std::move(fields);
    return e;
  }
  IngestError::CvApiUserError e;
  static_cast<IngestError::CvApiFields&>(e) = std::move(fields);
  return e;
}

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<uint8_t>(c);
    // Tab is the only control byte let through, and an empty value passes.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

util::SharedError check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad_len = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad_len);
    if (n == 0) {
      std::string text =
          bad_len == 0
              ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
              : fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, i);
      // The second text gives the valid prefix length and the bad length, or None when the text
      // was cut short. For example, "Utf8Error { valid_up_to: 3, error_len: Some(1) }".
      return util::make_error_object(text, fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", i,
                                                       bad_len == 0 ? std::string("None")
                                                                    : fmt::format("Some({})", bad_len)));
    }
    i += n;
  }
  return nullptr;
}

}  // namespace orrery::prod::cv_client
