#include "prod/cv_client/misclassified_404_retry.h"

#include <fmt/format.h>

#include <utility>

namespace orrery::prod::cv_client {

using util::IngestError;

Misclassified404RetryPolicy::Misclassified404RetryPolicy(
    ExponentialBackoff transient_policy, ExponentialBackoff misclassified_404_policy)
    : transient_policy_(std::move(transient_policy)),
      misclassified_404_policy_(std::move(misclassified_404_policy)) {}

Misclassified404RetryPolicy::Misclassified404RetryPolicy(ExponentialBackoff transient_policy,
                                                         const util::Config& config)
    : Misclassified404RetryPolicy(std::move(transient_policy),
                                  ExponentialBackoff::from_misclassified_404_config(config)) {}

std::string Misclassified404RetryPolicy::debug() const {
  return fmt::format(
      "Misclassified404RetryPolicy {{ transient_policy: {}, misclassified_404_policy: {} }}",
      transient_policy_.debug(), misclassified_404_policy_.debug());
}

std::optional<util::Duration> Misclassified404RetryPolicy::get_backoff_duration(
    const IngestError& error, uint16_t backoff_retry_count, util::Duration elapsed) const {
  // A retryable 404 exists only because the default mapping let it through.
  if (const auto* server = error.get_if<IngestError::CvApiInternalServerError>();
      server != nullptr &&
      is_misclassified_404(server->api_name, server->http_status_code, server->error_code,
                           server->message, server->response_headers)) {
    return misclassified_404_policy_.get_backoff_duration(error, backoff_retry_count, elapsed);
  }
  return transient_policy_.get_backoff_duration(error, backoff_retry_count, elapsed);
}

}  // namespace orrery::prod::cv_client
