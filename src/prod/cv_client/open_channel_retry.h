#pragma once

#include <optional>
#include <string>
#include <utility>

#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "prod/cv_client/retry_policy.h"

namespace orrery::prod::cv_client {

// The channel-open policy: a 409 user error whose service code says the
// channel has uncommitted data or an open is already in progress (ASCII case
// ignored) is retried under `open_channel_409_policy`; everything else is
// judged and spaced as by `transient_policy`.
class OpenChannelRetryPolicy final : public SplitRetryPolicy<Misclassified404RetryPolicy> {
 public:
  OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy,
                         ExponentialBackoff open_channel_409_policy)
      : SplitRetryPolicy({"OpenChannelRetryPolicy", "open_channel_409_policy"},
                         std::move(transient_policy), std::move(open_channel_409_policy)) {}
  // `transient_policy` as given, the open-channel 409 settings of `config`.
  OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy, const util::Config& config);

  bool is_non_retryable(const util::IngestError& error) const override;

  const ExponentialBackoff& open_channel_409_policy() const { return special(); }

 private:
  bool picks(const util::IngestError& error) const override;
};

// The 409 test of the channel-open policy.
bool is_retryable_open_channel_409(const util::IngestError& error);

}  // namespace orrery::prod::cv_client
