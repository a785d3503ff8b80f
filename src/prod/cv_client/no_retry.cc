/*
 * A retry policy that never yields a wait, whatever the error, count or elapsed time.
 */
#include "prod/cv_client/no_retry.h"

namespace orrery::prod::cv_client {

std::string NoRetryPolicy::debug() const { return "NoRetryPolicy"; }

std::optional<util::Duration> NoRetryPolicy::get_backoff_duration(
    const util::IngestError& /*error*/, uint16_t /*backoff_retry_count*/,
    util::Duration /*elapsed*/) const {
  return std::nullopt;
}

}  // namespace orrery::prod::cv_client
