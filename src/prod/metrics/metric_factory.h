#pragma once

// Builds metric keys from `Labels` and registers them with the process-wide
// recorder. Metrics are created once, when their owner is built; the owner
// keeps the handles, and each event is then only a handle update.

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/key.h"
#include "platform/metrics/metrics.h"
#include "prod/metrics/labels.h"

namespace orrery::prod::metrics::metric_factory {

// The ordered label list of a key: client_name, db_name, schema_name,
// pipe_name, channel_name (empty text when absent; always present), then
// api_name when present, telemetry = "true" only when the flag is true, and
// stage_type when present.
std::vector<platform::metrics::Label> construct_labels(const Labels& labels);

// Register `name` with the labels' key. Registering an existing key returns a
// handle to the same storage; without an installed recorder the handle
// discards updates (for good). Never fail. Any thread.
platform::metrics::Counter create_counter(std::string_view name, const Labels& labels);
platform::metrics::Gauge create_gauge(std::string_view name, const Labels& labels);
platform::metrics::Histogram create_histogram(std::string_view name, const Labels& labels);

}  // namespace orrery::prod::metrics::metric_factory
