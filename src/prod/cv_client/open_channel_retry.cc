#include "prod/cv_client/open_channel_retry.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "platform/text/ascii.h"

namespace orrery::prod::cv_client {

using util::IngestError;

bool is_retryable_open_channel_409(const IngestError& error) {
  const auto* user = error.get_if<IngestError::CvApiUserError>();
  if (user == nullptr || user->http_status_code != 409) return false;
  return platform::text::ascii_iequals(user->error_code, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA") ||
         platform::text::ascii_iequals(user->error_code, "ERR_OPEN_CHANNEL_IN_PROGRESS");
}

OpenChannelRetryPolicy::OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy,
                                               ExponentialBackoff open_channel_409_policy)
    : transient_policy_(std::move(transient_policy)),
      open_channel_409_policy_(std::move(open_channel_409_policy)) {}

OpenChannelRetryPolicy::OpenChannelRetryPolicy(Misclassified404RetryPolicy transient_policy,
                                               const util::Config& config)
    : OpenChannelRetryPolicy(std::move(transient_policy),
                             ExponentialBackoff::from_open_channel_409_config(config)) {}

std::string OpenChannelRetryPolicy::debug() const {
  return fmt::format("OpenChannelRetryPolicy {{ transient_policy: {}, open_channel_409_policy: {} }}",
                     transient_policy_.debug(), open_channel_409_policy_.debug());
}

std::optional<util::Duration> OpenChannelRetryPolicy::get_backoff_duration(
    const IngestError& error, uint16_t backoff_retry_count, util::Duration elapsed) const {
  if (is_retryable_open_channel_409(error)) {
    return open_channel_409_policy_.get_backoff_duration(error, backoff_retry_count, elapsed);
  }
  return transient_policy_.get_backoff_duration(error, backoff_retry_count, elapsed);
}

bool OpenChannelRetryPolicy::is_non_retryable(const IngestError& error) const {
  if (is_retryable_open_channel_409(error)) return false;
  return transient_policy_.is_non_retryable(error);
}

}  // namespace orrery::prod::cv_client
