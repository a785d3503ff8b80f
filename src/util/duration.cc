/*
 * Implements the `Duration` operations that need wide arithmetic or rounding: conversion from
 * float seconds and chrono, clamped conversions out, checked and saturating arithmetic, and the
 * debug text. Each result is built as whole seconds plus a nanosecond part below `kNanosPerSec`,
 * carrying or borrowing one second where the nanoseconds cross that bound. Intermediate values use
 * 128-bit integers so they cannot overflow before being clamped or rejected.
 */
#include "util/duration.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace orrery::util {

namespace {

using u128 = unsigned __int128;

// Integer part, then the fraction without trailing zeros, then the unit.
std::string decimal(uint64_t integer, uint32_t fraction, uint32_t fraction_scale,
                    const char* unit) {
  std::string out = fmt::format("{}", integer);
  if (fraction != 0) {
    out.push_back('.');
    uint32_t scale = fraction_scale / 10;
    // Emits one digit per power of ten and stops once the remaining fraction is zero; for example,
    // fraction 500000000 at scale 1000000000 prints "5" and stops, so 1 second and a half prints
    // as "1.5s".
    while (fraction != 0 && scale != 0) {
      out.push_back(static_cast<char>('0' + fraction / scale));
      fraction %= scale;
      scale /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  // `Duration` has no sign, so negative and zero chrono values both become zero.
  if (d.count() <= 0) return zero();
  return from_nanos(static_cast<uint64_t>(d.count()));
}

std::optional<Duration> Duration::try_from_secs_f32(float secs) {
  if (!std::isfinite(secs) || secs < 0.0f) return std::nullopt;
  if (secs == 0.0f) return zero();
  int exp = 0;
  const float mant = std::frexp(secs, &exp);  // secs = mant * 2^exp, mant in [0.5, 1)
  // A float mantissa has 24 bits, so scaling by 2^24 gives an exact integer; for example, 1.5f is
  // 0.75 * 2^1, giving m = 12582912 and e = -23.
  const auto m = static_cast<uint64_t>(std::ldexp(mant, 24));  // exact 24-bit integer
  const int e = exp - 24;                                      // secs = m * 2^e
  const u128 scaled = static_cast<u128>(m) * kNanosPerSec;     // nanoseconds * 2^-e
  u128 total = 0;
  if (e >= 0) {
    // Since scaled is below 2^54, shifts up to 64 stay within 128 bits; larger ones are rejected.
    if (e > 64) return std::nullopt;
    total = scaled << e;
  } else {
    const int shift = -e;
    if (shift >= 64) {
      // scaled < 2^54: the value lies below half a nanosecond.
      total = 0;
    } else {
      total = scaled >> shift;
      const u128 rem = scaled & ((static_cast<u128>(1) << shift) - 1);
      const u128 half = static_cast<u128>(1) << (shift - 1);
      // Rounds half to even: a remainder of exactly half a nanosecond rounds up only when the
      // truncated count is odd.
      if (rem > half || (rem == half && (total & 1) != 0)) ++total;
    }
  }
  const u128 whole = total / kNanosPerSec;
  // Seconds beyond the 64-bit range cannot be held, so the conversion fails.
  if (whole > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return Duration(static_cast<uint64_t>(whole), static_cast<uint32_t>(total % kNanosPerSec));
}

uint64_t Duration::as_millis_saturating() const {
  const u128 ms = static_cast<u128>(secs_) * 1000 + nanos_ / 1'000'000;
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

std::chrono::nanoseconds Duration::to_chrono() const {
  const u128 ns = static_cast<u128>(secs_) * kNanosPerSec + nanos_;
  constexpr auto kMax = static_cast<u128>(std::numeric_limits<int64_t>::max());
  // Durations longer than the largest int64 nanosecond count clamp to it.
  return std::chrono::nanoseconds(static_cast<int64_t>(ns > kMax ? kMax : ns));
}

float Duration::as_secs_f32() const {
  return static_cast<float>(secs_) + static_cast<float>(nanos_) / 1e9f;
}

double Duration::as_secs_f64() const {
  return static_cast<double>(secs_) + static_cast<double>(nanos_) / 1e9;
}

std::optional<Duration> Duration::checked_add(Duration other) const {
  uint64_t secs = 0;
  if (__builtin_add_overflow(secs_, other.secs_, &secs)) return std::nullopt;
  uint32_t nanos = nanos_ + other.nanos_;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    if (__builtin_add_overflow(secs, uint64_t{1}, &secs)) return std::nullopt;
  }
  return Duration(secs, nanos);
}

std::optional<Duration> Duration::checked_sub(Duration other) const {
  // A larger subtrahend has no result; `saturating_sub` turns this into zero.
  if (*this < other) return std::nullopt;
  uint64_t secs = secs_ - other.secs_;
  uint32_t nanos = nanos_;
  if (nanos < other.nanos_) {
    nanos += kNanosPerSec;
    --secs;
  }
  return Duration(secs, nanos - other.nanos_);
}

std::optional<Duration> Duration::checked_mul(uint32_t factor) const {
  // The nanosecond part times a 32-bit factor fits in 64 bits, and whole seconds from it carry
  // into `secs`.
  const uint64_t total_nanos = static_cast<uint64_t>(nanos_) * factor;
  const uint64_t carry = total_nanos / kNanosPerSec;
  uint64_t secs = 0;
  if (__builtin_mul_overflow(secs_, static_cast<uint64_t>(factor), &secs)) return std::nullopt;
  if (__builtin_add_overflow(secs, carry, &secs)) return std::nullopt;
  return Duration(secs, static_cast<uint32_t>(total_nanos % kNanosPerSec));
}

Duration Duration::saturating_add(Duration other) const {
  return checked_add(other).value_or(max());
}

Duration Duration::saturating_sub(Duration other) const {
  return checked_sub(other).value_or(zero());
}

std::string Duration::debug() const {
  if (secs_ > 0) return decimal(secs_, nanos_, kNanosPerSec, "s");
  // The unit follows the magnitude: 2500000 ns becomes `decimal(2, 500000, 1000000, "ms")`, which
  // prints "2.5ms".
  if (nanos_ >= 1'000'000) return decimal(nanos_ / 1'000'000, nanos_ % 1'000'000, 1'000'000, "ms");
  if (nanos_ >= 1'000) return decimal(nanos_ / 1'000, nanos_ % 1'000, 1'000, "\xC2\xB5s");
  return decimal(nanos_, 0, 1, "ns");
}

}  // namespace orrery::util
