/*
 * Sends internal server errors that is_misclassified_404 accepts to the misclassified-404 backoff,
 * and every other error to the transient backoff.
 */
#include "prod/cv_client/misclassified_404_retry.h"

#include <utility>

namespace orrery::prod::cv_client {

using util::IngestError;

Misclassified404RetryPolicy::Misclassified404RetryPolicy(ExponentialBackoff transient_policy,
                                                         const util::Config& config)
    : Misclassified404RetryPolicy(std::move(transient_policy),
                                  ExponentialBackoff::from_misclassified_404_config(config)) {}

// Only the internal-server-error variant is examined; every other kind of error falls to the
// transient policy.
bool Misclassified404RetryPolicy::picks(const IngestError& error) const {
  const auto* server = error.get_if<IngestError::CvApiInternalServerError>();
  return server != nullptr &&
         is_misclassified_404(server->api_name, server->http_status_code, server->error_code,
                              server->message, server->response_headers);
}

}  // namespace orrery::prod::cv_client
