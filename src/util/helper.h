#pragma once

// Small helpers shared across the library. All functions are safe to call
// from any thread and never block beyond a system call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::platform {
class Clock;
}  // namespace orrery::platform

namespace orrery::util {

// The decimal text of an unsigned 128-bit number (millisecond instants that
// may lie past the 64-bit range), for log lines and error messages.
std::string u128_text(unsigned __int128 value);

// A random UUID version 4 in its lower-case hyphenated text form
// (8-4-4-4-12 hexadecimal digits, 36 characters). Draws from the kernel's
// random source; never fails.
std::string new_uuid_v4();

// Wall-clock time elapsed since the Unix epoch on `clock` (its `wall_now`).
// Fails with `Fatal` "Failed to get current time: ..." when the clock reads
// before the epoch.
Result<std::chrono::nanoseconds> get_current_time_since_epoch(const platform::Clock& clock);
// The same on the process's wall clock (`platform::process_wall_now`, which
// the runtime's clock reads too), for code that has no clock of its own.
Result<std::chrono::nanoseconds> get_current_time_since_epoch();
// The same for a given wall-clock reading.
Result<std::chrono::nanoseconds> duration_since_epoch(std::chrono::system_clock::time_point now);

// The name of the response header that carries the service's session value.
inline constexpr std::string_view kSessionHeader = "x-corvane-session";

// The session value of a service answer's kept headers: exact, case-sensitive
// lookup of "x-corvane-session".
std::optional<std::string> extract_session_header(const HeaderMap& headers);

// A size as the host's signed 32-bit array size; `Fatal`
// "Value {} exceeds i32::MAX" when it does not fit.
Result<int32_t> usize_to_jni_size(std::size_t value);

// Folds future ids into a flat list of runs of consecutive ids,
// [first1, last1, first2, last2, ...], ascending. A single id x gives [x, x];
// a repeated id starts a new run (5, 6, 6 gives [5, 6, 6, 6]). An empty list
// gives an empty result.
std::vector<int64_t> compress_to_flat_ranges(std::span<const int64_t> ids);

}  // namespace orrery::util
