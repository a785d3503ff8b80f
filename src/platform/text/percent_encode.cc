/*
 * Percent-encodes text byte by byte, keeping unreserved bytes and any listed in `also_plain`;
 * encode_path_component adds the dot-segment escape on top of percent_encode.
 */
#include "platform/text/percent_encode.h"

namespace orrery::platform::text {

std::string percent_encode(std::string_view text, std::string_view also_plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved_byte(c) || also_plain.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string encode_path_component(std::string_view text) {
  // Only a whole segment of dots is escaped: "a.b" or "..." stay plain, since '.' is unreserved.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

}  // namespace orrery::platform::text
