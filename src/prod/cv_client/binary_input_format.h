#pragma once

#include <cstdint>
#include <string_view>

namespace orrery::prod::cv_client {

// The pipe's encoding of binary values inside rows.
enum class BinaryInputFormat : uint8_t { BASE64, HEX, UTF8 };

// "BASE64", "HEX" or "UTF-8".
std::string_view to_string(BinaryInputFormat format);

}  // namespace orrery::prod::cv_client
