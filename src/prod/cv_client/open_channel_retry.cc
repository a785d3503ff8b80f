/*
 * Sends 409 user errors with either of two service codes to the open-channel 409 backoff and keeps
 * those errors retryable. Every other error is judged and spaced by the wrapped
 * Misclassified404RetryPolicy.
 */
#include "prod/cv_client/open_channel_retry.h"

#include <string_view>
#include <utility>

#include "platform/text/ascii.h"

namespace orrery::prod::cv_client {

using util::IngestError;

// Only user errors with status 409 qualify, and the code is compared ignoring ASCII case.
bool is_retryable_open_channel_409(const IngestError& error) {
  const auto* user = error.get_if<IngestError::CvApiUserError>();
  if (user == nullptr || user->http_status_code != 409) return false;
  return platform::text::ascii_iequals(user->error_code, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA") ||
         platform::text::ascii_iequals(user->error_code, "ERR_OPEN_CHANNEL_IN_PROGRESS");
}

OpenChannelRetryPolicy::OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy,
                                               const util::Config& config)
    : OpenChannelRetryPolicy(std::move(transient_policy),
                             ExponentialBackoff::from_open_channel_409_config(config)) {}

bool OpenChannelRetryPolicy::picks(const IngestError& error) const {
  return is_retryable_open_channel_409(error);
}

// The two 409 codes are retryable here whatever the transient policy says; every other error is
// judged by it.
bool OpenChannelRetryPolicy::is_non_retryable(const IngestError& error) const {
  if (is_retryable_open_channel_409(error)) return false;
  return transient_policy().is_non_retryable(error);
}

}  // namespace orrery::prod::cv_client
