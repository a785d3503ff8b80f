/*
 * Turns a Labels value into an ordered metric key and registers counters, gauges and histograms
 * under it, all sharing one metadata entry at Info level.
 */
#include "prod/metrics/metric_factory.h"

namespace orrery::prod::metrics::metric_factory {

namespace {

namespace pm = platform::metrics;

constexpr pm::Metadata kMetadata{"core::prod::metrics::metric_factory", pm::Level::Info};

pm::Key make_key(std::string_view name, const Labels& labels) {
  return pm::Key(std::string(name), construct_labels(labels));
}

}  // namespace

std::vector<pm::Label> construct_labels(const Labels& labels) {
  std::vector<pm::Label> out;
  // Eight is the most the list can hold: five fixed labels plus the three optional ones.
  out.reserve(8);
  out.push_back({"client_name", labels.client_name});
  out.push_back({"db_name", labels.db_name});
  out.push_back({"schema_name", labels.schema_name});
  out.push_back({"pipe_name", labels.pipe_name});
  // Because an absent channel name is written as empty text, a client-level metric and one whose
  // channel name is empty give the same key and so share storage.
  out.push_back({"channel_name", labels.channel_name.value_or(std::string())});
  if (labels.api_name) out.push_back({"api_name", *labels.api_name});
  if (labels.telemetry.value_or(false)) out.push_back({"telemetry", "true"});
  if (labels.stage_type) out.push_back({"stage_type", *labels.stage_type});
  return out;
}

pm::Counter create_counter(std::string_view name, const Labels& labels) {
  return pm::register_counter(make_key(name, labels), kMetadata);
}

pm::Gauge create_gauge(std::string_view name, const Labels& labels) {
  return pm::register_gauge(make_key(name, labels), kMetadata);
}

pm::Histogram create_histogram(std::string_view name, const Labels& labels) {
  return pm::register_histogram(make_key(name, labels), kMetadata);
}

}  // namespace orrery::prod::metrics::metric_factory
