#pragma once

// The metrics of one service API, updated by the request executor on every
// attempt. A default-constructed ApiMetrics has discarding handles, for calls
// that are counted nowhere.

#include <string_view>

#include "platform/metrics/metrics.h"
#include "prod/metrics/labels.h"

namespace orrery::prod::metrics {

struct ApiMetrics {
  // Registers the five metrics, in field order, on a copy of `labels` whose
  // api_name is `api_name` (any earlier API name replaced, all else kept).
  static ApiMetrics create(std::string_view api_name, const Labels& labels);

  platform::metrics::Counter cv_api_total_count;                // attempts
  platform::metrics::Counter cv_api_retryable_error_count;      // failures considered for a retry
  platform::metrics::Counter cv_api_non_retryable_error_count;  // calls ended by such a failure
  platform::metrics::Counter cv_api_auth_error_count;           // authentication failures
  platform::metrics::Histogram cv_api_success_latency_ms;       // successful attempt, ms
};

}  // namespace orrery::prod::metrics
