/*
 * Holds stand-alone helpers: decimal text of 128-bit numbers, version 4 UUIDs built from kernel
 * randomness with a clock-based fallback, epoch times that reject readings before the Unix epoch,
 * a session header lookup, a checked narrowing to int32, and the folding of ids into runs. The
 * only state they hold is the fallback's atomic counter.
 */
#include "util/helper.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/runtime/clock.h"

namespace orrery::util {

// Digits are produced least significant first and each is inserted at the front, so 120 gives "0",
// then "20", then "120". Zero is handled first because the loop would otherwise return an empty
// string.
std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

namespace {

// Fills `out` from the kernel's random source. getrandom(2) only blocks
// before the entropy pool is first initialised, which is over long before a
// host process loads this library.
bool fill_from_kernel(std::span<uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A call may return fewer bytes than asked for, so the loop asks only for the remainder.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR abandons getrandom and falls through to reading the device.
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled == out.size()) return true;

  // Kernels without getrandom: read the device instead.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Bytes that getrandom already wrote are overwritten from the start, so the device must fill the
  // whole buffer on its own.
  filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes or a failure other than EINTR stops the loop, and the buffer then
    // counts as not filled.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled == out.size();
}

// Last resort when the kernel gives no random bytes at all: identities must
// still differ, so mix the clock, the process id and a counter.
void fill_fallback(std::span<uint8_t> out) {
  // The counter gives two calls in the same clock tick and the same process different starting
  // states.
  static std::atomic<uint64_t> counter{0};
  uint64_t state =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(::getpid()) << 32) ^
      (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
  // Each step writes eight bytes of output, and the last step copies only what is left, so a
  // 16-byte buffer takes exactly two steps.
  for (std::size_t i = 0; i < out.size(); i += 8) {
    // splitmix64
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  // When the kernel fills the buffer only in part, the fallback overwrites all 16 bytes.
  if (!fill_from_kernel(bytes)) fill_fallback(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping. Each byte
    // becomes two digits, so 0x3a becomes "3a".
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

Result<std::chrono::nanoseconds> duration_since_epoch(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // A reading one second before the epoch fails with "1000000000ns before the Unix epoch". The
  // epoch itself gives zero and succeeds.
  if (since.count() < 0) {
    std::string clock_text =
        fmt::format("system clock reads {}ns before the Unix epoch", -since.count());
    // The message is formatted before clock_text is moved, so the source error object holds only
    // the clock text.
    std::string message = fmt::format("Failed to get current time: {}", clock_text);
    return IngestError::fatal(std::move(message), make_error_object(std::move(clock_text)));
  }
  return since;
}

Result<std::chrono::nanoseconds> get_current_time_since_epoch(const platform::Clock& clock) {
  return duration_since_epoch(clock.wall_now());
}

Result<std::chrono::nanoseconds> get_current_time_since_epoch() {
  return duration_since_epoch(platform::process_wall_now());
}

std::optional<std::string> extract_session_header(const HeaderMap& headers) {
  // Returns a copy of the stored value; a missing header gives nullopt.
  const auto it = headers.find(std::string(kSessionHeader));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Result<int32_t> usize_to_jni_size(std::size_t value) {
  // The largest size accepted is 2147483647; 2147483648 fails.
  if (value > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return IngestError::fatal(fmt::format("Value {} exceeds i32::MAX", value),
                              make_error_object("out of range integral type conversion attempted"));
  }
  return static_cast<int32_t>(value);
}

std::vector<int64_t> compress_to_flat_ranges(std::span<const int64_t> ids) {
  std::vector<int64_t> out;
  if (ids.empty()) return out;
  // Sorting a copy leaves the caller's span untouched and puts each run side by side. For example,
  // [3, 1, 2, 7] sorts to [1, 2, 3, 7] and yields [1, 3, 7, 7].
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());

  int64_t first = sorted.front();
  int64_t prev = first;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const int64_t x = sorted[i];
    // `prev + 1` would overflow at the largest id, which has no successor.
    const bool continues = prev != std::numeric_limits<int64_t>::max() && x == prev + 1;
    // Closing a run emits its first and last id and starts the next run at x.
    if (!continues) {
      out.push_back(first);
      out.push_back(prev);
      first = x;
    }
    prev = x;
  }
  // The last run is never closed inside the loop, so it is emitted here. A single id x reaches
  // this point directly and gives [x, x].
  out.push_back(first);
  out.push_back(prev);
  return out;
}

}  // namespace orrery::util
