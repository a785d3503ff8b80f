#pragma once

#include <optional>
#include <string>

#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "prod/cv_client/retry_policy.h"

namespace orrery::prod::cv_client {

// The channel-open policy: a 409 user error whose service code says the
// channel has uncommitted data or an open is already in progress (ASCII case
// ignored) is retried under `open_channel_409_policy`; everything else is
// judged and spaced as by `transient_policy`.
class OpenChannelRetryPolicy final : public RetryPolicy {
 public:
  OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy,
                         ExponentialBackoff open_channel_409_policy);
  // `transient_policy` as given, the open-channel 409 settings of `config`.
  OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy, const util::Config& config);

  std::string debug() const override;
  std::optional<util::Duration> get_backoff_duration(const util::IngestError& error,
                                                     uint16_t backoff_retry_count,
                                                     util::Duration elapsed) const override;
  bool is_non_retryable(const util::IngestError& error) const override;

  const Misclassified404RetryPolicy& transient_policy() const { return transient_policy_; }
  const ExponentialBackoff& open_channel_409_policy() const { return open_channel_409_policy_; }

 private:
  Misclassified404RetryPolicy transient_policy_;
  ExponentialBackoff open_channel_409_policy_;
};

// The 409 test of the channel-open policy.
bool is_retryable_open_channel_409(const util::IngestError& error);

}  // namespace orrery::prod::cv_client
