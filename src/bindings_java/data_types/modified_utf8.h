#pragma once

// Text between the library (UTF-8) and the JVM's string functions, which
// speak "modified UTF-8": U+0000 is the two bytes C0 80, and a character
// beyond U+FFFF is its UTF-16 surrogate pair, each half a three-byte
// sequence. Pure functions, safe from any thread; no JNI call.

#include <string>
#include <string_view>

namespace orrery::bindings_java::data_types {

// The UTF-8 text of a string the JVM handed out in modified UTF-8. When
// `bytes` is not well-formed modified UTF-8 (a lone surrogate, a raw NUL, a
// four-byte sequence, an overlong form other than C0 80), the whole input is
// read as UTF-8 instead, each invalid sequence becoming U+FFFD.
std::string from_modified_utf8(std::string_view bytes);

// The modified UTF-8 form of `utf8`, ready for the JVM's string creation. An
// invalid UTF-8 sequence becomes U+FFFD, so the output is always well formed.
std::string to_modified_utf8(std::string_view utf8);

}  // namespace orrery::bindings_java::data_types
