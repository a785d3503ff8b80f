#pragma once

// The quoted form of a text in debug output and error texts. Pure; safe from
// any thread.

#include <string>
#include <string_view>

namespace orrery::platform::text {

// Debug text of a string: quoted, with \" \\ \t \r \n \0 escapes and
// \u{hex} for every other non-printable character.
std::string debug_quote(std::string_view text);

}  // namespace orrery::platform::text
