#pragma once

// Unicode text rules shared by the configuration and the token sources:
// White_Space trimming and full, locale-independent case mapping (ICU).
// Text is UTF-8; pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace orrery::util {

// `text` without Unicode White_Space at either end. A byte sequence that is
// not UTF-8 counts as content and ends the run.
std::string_view trim_white_space(std::string_view text);

// Full Unicode upper case ("ß" -> "SS"), the same in every process locale.
std::string to_upper_full(std::string_view text);

// Full Unicode lower case, the same in every process locale.
std::string to_lower_full(std::string_view text);

}  // namespace orrery::util
