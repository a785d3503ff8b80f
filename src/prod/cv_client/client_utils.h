#pragma once

// The one executor of every service call, and the pieces it is made of:
// request building, the reading of answers and the mapping of failed answers
// to errors.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/ingest_error.h"

namespace orrery::prod::cv_client {

// The error of an answer whose status lies outside 200-299, by status class:
// 401 and 403 are authentication errors; 408, 429, 499 and 500 or above are
// retryable server errors; every other status is a user error.
util::IngestError error_for_failed_status(util::IngestError::CvApiFields fields);

// A header value worth keeping: visible ASCII (0x20-0x7E) and tabs only.
bool is_visible_ascii(std::string_view value);

// None when `bytes` is well-formed UTF-8; otherwise the decoding error, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
util::SharedError check_utf8(std::string_view bytes);

}  // namespace orrery::prod::cv_client
