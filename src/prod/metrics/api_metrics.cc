/*
 * Registers one service API's metric handles through the metric factory, all on the caller's
 * labels with the API name set.
 */
#include "prod/metrics/api_metrics.h"

#include <string>

#include "prod/metrics/metric_factory.h"

namespace orrery::prod::metrics {

ApiMetrics ApiMetrics::create(std::string_view api_name, const Labels& labels) {
  // Working on a copy leaves the caller's labels untouched, so one client label set can feed
  // several APIs, e.g. "open_channel" and "drop_channel" each getting their own keys.
  Labels api_labels = labels;
  api_labels.api_name = std::string(api_name);
  ApiMetrics m;
  m.cv_api_total_count = metric_factory::create_counter("cv_api_total_count", api_labels);
  m.cv_api_retryable_error_count =
      metric_factory::create_counter("cv_api_retryable_error_count", api_labels);
  m.cv_api_non_retryable_error_count =
      metric_factory::create_counter("cv_api_non_retryable_error_count", api_labels);
  m.cv_api_auth_error_count = metric_factory::create_counter("cv_api_auth_error_count", api_labels);
  m.cv_api_success_latency_ms =
      metric_factory::create_histogram("cv_api_success_latency_ms", api_labels);
  return m;
}

}  // namespace orrery::prod::metrics
