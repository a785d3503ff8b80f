#pragma once

// Strict Base64 codecs (see platform/text/base64.h for the rules). A decoding
// failure is `Fatal` whose message describes the fault by its offset only.
// All functions are pure and safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/base64.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::util {

using platform::text::base64_encode;
using platform::text::base64url_encode;

inline Result<ByteArray> base64_decode(std::string_view text) {
  return platform::text::base64_decode(text);
}
inline Result<ByteArray> base64url_decode(std::string_view text) {
  return platform::text::base64url_decode(text);
}

}  // namespace orrery::util
