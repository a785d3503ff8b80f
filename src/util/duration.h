#pragma once

// Non-negative time span of whole seconds (u64) and nanoseconds, with exact
// arithmetic. Configuration keys and retry policies use it: a configured
// number of seconds may be as large as 2^64-1, beyond what a signed 64-bit
// nanosecond count can hold.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace orrery::util {

class Duration {
 public:
  static constexpr uint32_t kNanosPerSec = 1'000'000'000;

  constexpr Duration() = default;
  constexpr Duration(uint64_t secs, uint32_t nanos)
      : secs_(secs + nanos / kNanosPerSec), nanos_(nanos % kNanosPerSec) {}

  static constexpr Duration zero() { return {}; }
  static constexpr Duration max() { return Duration(UINT64_MAX, kNanosPerSec - 1); }
  static constexpr Duration from_secs(uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(uint64_t ms) {
    return Duration(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u);
  }
  static constexpr Duration from_micros(uint64_t us) {
    return Duration(us / 1'000'000, static_cast<uint32_t>(us % 1'000'000) * 1000u);
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration(ns / kNanosPerSec, static_cast<uint32_t>(ns % kNanosPerSec));
  }
  // Saturates negative spans to zero.
  static Duration from_chrono(std::chrono::nanoseconds d);
  // Seconds as a 32-bit float, rounded to the nearest nanosecond (ties to
  // even). None for negative, non-finite or out-of-range values.
  static std::optional<Duration> try_from_secs_f32(float secs);

  constexpr uint64_t as_secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr uint32_t subsec_millis() const { return nanos_ / 1'000'000; }
  // Whole milliseconds, saturating.
  uint64_t as_millis_saturating() const;
  // Whole nanoseconds as a chrono duration, saturating at its maximum.
  std::chrono::nanoseconds to_chrono() const;
  // (float)secs + (float)nanos / 1e9, each step in 32-bit float arithmetic.
  float as_secs_f32() const;
  double as_secs_f64() const;

  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  std::optional<Duration> checked_add(Duration other) const;
  std::optional<Duration> checked_sub(Duration other) const;
  std::optional<Duration> checked_mul(uint32_t factor) const;
  Duration saturating_add(Duration other) const;
  Duration saturating_sub(Duration other) const;

  // Compact text: "1s", "1.5s", "36000s", "250ms", "1.5µs", "0ns".
  std::string debug() const;

  constexpr auto operator<=>(const Duration&) const = default;

 private:
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

}  // namespace orrery::util
