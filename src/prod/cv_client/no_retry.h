#pragma once

#include <optional>
#include <string>

#include "prod/cv_client/retry_policy.h"

namespace orrery::prod::cv_client {

// Never waits: the first failure that reaches the wait decision ends the call
// with retries exhausted. Authentication failures are still retried after a
// token refresh, since the executor handles them before asking for a wait.
class NoRetryPolicy final : public RetryPolicy {
 public:
  std::string debug() const override;
  std::optional<util::Duration> get_backoff_duration(const util::IngestError& error,
                                                     uint16_t backoff_retry_count,
                                                     util::Duration elapsed) const override;
};

}  // namespace orrery::prod::cv_client
