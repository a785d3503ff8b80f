#pragma once

// Percent-encoding of names written into URLs, so that a name never changes
// the shape of a URL. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace orrery::platform::text {

// Letters, digits, "-", "_" and ".": the bytes a name keeps as they are.
constexpr bool is_unreserved_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Every byte but the unreserved ones and those of `also_plain` as %XX, with
// upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view also_plain = {});

// One path segment or query value: `percent_encode`d, and "." and ".." sent
// as %2E and %2E%2E, since URL handling would resolve them as dot segments,
// turning a name into a step up the path.
std::string encode_path_component(std::string_view text);

}  // namespace orrery::platform::text
