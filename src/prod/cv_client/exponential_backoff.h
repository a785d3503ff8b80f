#pragma once

// Capped exponential growth with random jitter inside a time budget measured
// from the start of the call. Also used directly, outside the executor, by
// token fetches that retry on their own.

#include <cstdint>
#include <optional>
#include <string>

#include "prod/cv_client/retry_policy.h"
#include "util/duration.h"

namespace orrery::prod::cv_client {

class ExponentialBackoff final : public RetryPolicy {
 public:
  ExponentialBackoff(util::Duration initial_backoff, uint8_t backoff_multiplier,
                     util::Duration max_backoff, util::Duration total_backoff, float jitter_ratio);

  // One policy per group of five settings of the client configuration.
  static ExponentialBackoff from_mgmt_config(const util::Config& config);
  static ExponentialBackoff from_data_config(const util::Config& config);
  static ExponentialBackoff from_open_channel_409_config(const util::Config& config);
  static ExponentialBackoff from_misclassified_404_config(const util::Config& config);

  std::string debug() const override;

  // Draws one value from the calling thread's random generator, then applies
  // `backoff_for_draw`. The error is not looked at.
  std::optional<util::Duration> get_backoff_duration(const util::IngestError& error,
                                                     uint16_t backoff_retry_count,
                                                     util::Duration elapsed) const override;

  // The wait rule for a given 32-bit random draw: none once `elapsed` has
  // reached the budget; otherwise the base grown `backoff_retry_count` times
  // (stopping at `max_backoff`), capped at `max_backoff`, scaled by
  // 1 + U * jitter_ratio in 32-bit float arithmetic with U = (draw >> 8) * 2^-24,
  // and cut to what is left of the budget. Allocates nothing.
  std::optional<util::Duration> backoff_for_draw(uint32_t draw, uint16_t backoff_retry_count,
                                                 util::Duration elapsed) const;

  util::Duration initial_backoff() const { return initial_backoff_; }
  uint8_t backoff_multiplier() const { return backoff_multiplier_; }
  util::Duration max_backoff() const { return max_backoff_; }
  util::Duration total_backoff() const { return total_backoff_; }
  float jitter_ratio() const { return jitter_ratio_; }

 private:
  util::Duration initial_backoff_;
  uint8_t backoff_multiplier_;
  util::Duration max_backoff_;
  util::Duration total_backoff_;
  float jitter_ratio_;
};

// One uniform 32-bit value from the calling thread's generator (seeded once
// per thread from the OS). Lock-free.
uint32_t next_jitter_draw();

}  // namespace orrery::prod::cv_client
