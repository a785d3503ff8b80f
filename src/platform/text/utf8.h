#pragma once

// UTF-8 helpers for text that comes from outside (answer bodies, telemetry
// texts). Pure; safe from any thread.

#include <string>
#include <string_view>

namespace orrery::platform::text {

// Decodes UTF-8, replacing each maximal invalid subsequence (the longest
// prefix of a well-formed sequence, or a single byte that starts none) by
// U+FFFD. Well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orrery::platform::text
