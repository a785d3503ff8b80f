#pragma once

// JSON records exchanged with the service. Read records expose
// `json_schema()` so that `platform::json::parse<T>(body)` reads them whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_record.h"

namespace orrery::prod::cv_client {

// The service's error body of a failed call: an object with three optional
// texts, or an array of exactly three values in this order.
struct CvApiErrorResponse {
  std::optional<std::string> error_code;
  std::optional<std::string> code;
  std::optional<std::string> message;

  static const platform::json::RecordSchema<CvApiErrorResponse>& json_schema();
};

// The pipe's binary encoding of binary values inside rows.
enum class BinaryInputFormat : uint8_t { BASE64, HEX, UTF8 };

// "BASE64", "HEX" or "UTF-8".
std::string_view to_string(BinaryInputFormat format);

// Client settings that the service overrides for one pipe.
struct CvParameterOverrides {
  // Milliseconds the data processor of a channel opened from now on waits
  // before taking a batch; none keeps the configured value.
  std::optional<uint64_t> max_append_request_buffer_duration_ms;
  BinaryInputFormat binary_input_format = BinaryInputFormat::BASE64;

  static const platform::json::RecordSchema<CvParameterOverrides>& json_schema();
};

// Member readers of the overrides.
// null: none; a JSON integer 0..2^64-1 or a decimal text (an optional "+",
// digits only); anything else fails.
bool deserialize_optional_u64_lenient(platform::json::Reader& reader,
                                      std::optional<uint64_t>& out);
// null and the empty text: BASE64; "BASE64", "HEX", "UTF-8" exactly.
bool deserialize_binary_input_format_lenient(platform::json::Reader& reader,
                                             BinaryInputFormat& out);

}  // namespace orrery::prod::cv_client
