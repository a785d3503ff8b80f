#pragma once

#include <optional>
#include <string>

#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/retry_policy.h"

namespace orrery::prod::cv_client {

// Two backoffs: `misclassified_404_policy` for 404 answers that the default
// mapping turned into retryable server errors, `transient_policy` for every
// other retryable failure.
class Misclassified404RetryPolicy final : public RetryPolicy {
 public:
  Misclassified404RetryPolicy(ExponentialBackoff transient_policy,
                              ExponentialBackoff misclassified_404_policy);
  // `transient_policy` as given, the misclassified-404 settings of `config`.
  Misclassified404RetryPolicy(ExponentialBackoff transient_policy, const util::Config& config);

  std::string debug() const override;
  std::optional<util::Duration> get_backoff_duration(const util::IngestError& error,
                                                     uint16_t backoff_retry_count,
                                                     util::Duration elapsed) const override;

  const ExponentialBackoff& transient_policy() const { return transient_policy_; }
  const ExponentialBackoff& misclassified_404_policy() const { return misclassified_404_policy_; }

 private:
  ExponentialBackoff transient_policy_;
  ExponentialBackoff misclassified_404_policy_;
};

}  // namespace orrery::prod::cv_client
