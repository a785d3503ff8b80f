#pragma once

// Strict Base64 codecs.
//
// Standard alphabet ("A-Z a-z 0-9 + /"): encoding always pads with "=";
// decoding requires canonical padding (the length is a multiple of 4 with
// exactly the padding the data needs) and refuses non-zero trailing bits,
// white space and line breaks.
//
// URL-safe alphabet ("- _" in place of "+ /"), unpadded: encoding writes no
// "="; decoding refuses "=" and non-zero trailing bits, and a length that
// leaves a single character in the last group.
//
// A decoding failure is an Error whose message describes the fault by its
// offset only: the refused character is never quoted, because the decoded
// text is often a secret.
//
// All functions are pure and safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/bytes/stream.h"

namespace orrery::platform::text {

using bytes::ByteArray;

std::string base64_encode(std::span<const uint8_t> data);
Result<ByteArray> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const uint8_t> data);
Result<ByteArray> base64url_decode(std::string_view text);

inline std::string base64_encode(std::string_view data) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
inline std::string base64url_encode(std::string_view data) {
  return base64url_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace orrery::platform::text
