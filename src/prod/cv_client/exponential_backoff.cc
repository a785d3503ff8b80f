/*
 * Computes retry waits that grow geometrically from an initial backoff, are capped, stretched by
 * random jitter and cut to a total time budget. Each ExponentialBackoff holds five settings, given
 * directly or read from one of four groups of configuration fields. get_backoff_duration takes one
 * draw from a per-thread PCG generator and hands it to backoff_for_draw, which does all the
 * arithmetic, so a fixed draw always gives the same result. The policy object is never written
 * after construction, and each thread lazily builds its own generator.
 */
#include "prod/cv_client/exponential_backoff.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "util/config.h"
#include "util/debug_format.h"

namespace orrery::prod::cv_client {

using util::Duration;

namespace {

// PCG-XSH-RR 32: small state, uniform 32-bit outputs. One per thread, so
// concurrent decisions never contend.
class Pcg32 {
 public:
  // Seeds from two 64-bit values, each assembled from two random_device calls. The increment is
  // made odd by shifting the stream left and setting bit 0. The state is stepped before and after
  // adding the seed, so the first output already depends on it.
  Pcg32() {
    std::random_device device;
    const uint64_t seed = (static_cast<uint64_t>(device()) << 32) | device();
    const uint64_t stream = (static_cast<uint64_t>(device()) << 32) | device();
    inc_ = (stream << 1) | 1u;
    next();
    state_ += seed;
    next();
  }

  uint32_t next() {
    // Steps the 64-bit LCG state but builds the output from the previous state: an xorshift folded
    // down to 32 bits, rotated right by that state's top five bits. The mask on the left shift
    // turns a rotation of 0 into a shift of 0, avoiding an undefined shift by 32.
    const uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + inc_;
    const auto xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rot = static_cast<uint32_t>(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
  }

 private:
  uint64_t state_ = 0;
  uint64_t inc_ = 0;
};

}  // namespace

uint32_t next_jitter_draw() {
  // Built on the first call in each thread and kept for that thread's life.
  thread_local Pcg32 generator;
  return generator.next();
}

ExponentialBackoff::ExponentialBackoff(Duration initial_backoff, uint8_t backoff_multiplier,
                                       Duration max_backoff, Duration total_backoff,
                                       float jitter_ratio)
    : initial_backoff_(initial_backoff),
      backoff_multiplier_(backoff_multiplier),
      max_backoff_(max_backoff),
      total_backoff_(total_backoff),
      jitter_ratio_(jitter_ratio) {}

ExponentialBackoff ExponentialBackoff::from_mgmt_config(const util::Config& c) {
  return {c.mgmt_retry_initial_backoff_seconds, c.mgmt_retry_backoff_multiplier,
          c.mgmt_retry_max_backoff_seconds, c.mgmt_retry_total_backoff_seconds,
          c.mgmt_retry_jitter_ratio};
}

ExponentialBackoff ExponentialBackoff::from_data_config(const util::Config& c) {
  return {c.data_retry_initial_backoff_seconds, c.data_retry_backoff_multiplier,
          c.data_retry_max_backoff_seconds, c.data_retry_total_backoff_seconds,
          c.data_retry_jitter_ratio};
}

ExponentialBackoff ExponentialBackoff::from_open_channel_409_config(const util::Config& c) {
  return {c.open_channel_409_retry_initial_backoff_seconds,
          c.open_channel_409_retry_backoff_multiplier, c.open_channel_409_retry_max_backoff_seconds,
          c.open_channel_409_retry_total_backoff_seconds, c.open_channel_409_retry_jitter_ratio};
}

ExponentialBackoff ExponentialBackoff::from_misclassified_404_config(const util::Config& c) {
  return {c.misclassified_404_retry_initial_backoff_seconds,
          c.misclassified_404_retry_backoff_multiplier,
          c.misclassified_404_retry_max_backoff_seconds,
          c.misclassified_404_retry_total_backoff_seconds, c.misclassified_404_retry_jitter_ratio};
}

std::string ExponentialBackoff::debug() const {
  return util::DebugStruct("ExponentialBackoff")
      .field("initial_backoff", initial_backoff_.debug())
      .field("backoff_multiplier", fmt::format("{}", backoff_multiplier_))
      .field("max_backoff", max_backoff_.debug())
      .field("total_backoff", total_backoff_.debug())
      .field("jitter_ratio", float_debug(jitter_ratio_))
      .finish();
}

std::optional<Duration> ExponentialBackoff::get_backoff_duration(const util::IngestError& /*error*/,
                                                                 uint16_t backoff_retry_count,
                                                                 Duration elapsed) const {
  // Drawn on every decision, also when the budget is spent.
  return backoff_for_draw(next_jitter_draw(), backoff_retry_count, elapsed);
}

std::optional<Duration> ExponentialBackoff::backoff_for_draw(uint32_t draw,
                                                             uint16_t backoff_retry_count,
                                                             Duration elapsed) const {
  // The top 24 bits of the draw, scaled by 2^-24, give U in [0, 1). 24 bits fit a float's
  // significand exactly, so U never rounds up to 1.
  const float u = static_cast<float>(draw >> 8) * 0x1p-24f;
  if (elapsed >= total_backoff_) return std::nullopt;
  const Duration remaining = total_backoff_.saturating_sub(elapsed);

  Duration base = initial_backoff_;
  // Worked case: initial 1s, multiplier 2, max 10s and count 4 grow 1, 2, 4, 8, 16s, and the cap
  // below then gives 10s. The early breaks end the loop once growth can no longer change the base,
  // even for a count up to 65535.
  for (uint32_t i = 0; i < backoff_retry_count; ++i) {
    if (base >= max_backoff_) break;
    // Zero stays zero and a factor of 1 changes nothing: no need to go on.
    if (base.is_zero() || backoff_multiplier_ == 1) break;
    const auto grown = base.checked_mul(backoff_multiplier_);
    if (!grown) {
      // Beyond any duration: far past the cap.
      base = max_backoff_;
      break;
    }
    base = *grown;
  }
  if (base > max_backoff_) base = max_backoff_;

  const float seconds = base.as_secs_f32();
  // Worked case: with jitter_ratio 0.5 and U 0.5 the factor is 1.25, so a 10s base becomes 12.5s.
  // With 50s elapsed of a 60s budget, the result is then cut to the 10s that are left.
  const float factor = u * jitter_ratio_ + 1.0f;
  const float product = factor * seconds;
  Duration jittered;
  if (std::isnan(product)) {
    // A jitter ratio that is not a number: wait the plain base.
    jittered = base;
  } else if (!(product > 0.0f)) {
    // A jitter factor below zero: do not wait.
    jittered = Duration::zero();
  } else if (const auto d = Duration::try_from_secs_f32(product)) {
    jittered = *d;
  } else {
    // Beyond any duration: the rest of the budget bounds it.
    jittered = remaining;
  }
  return remaining < jittered ? remaining : jittered;
}

}  // namespace orrery::prod::cv_client
