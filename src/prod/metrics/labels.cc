#include "prod/metrics/labels.h"

#include <utility>

namespace orrery::prod::metrics {

Labels Labels::new_with_client(std::string db_name, std::string schema_name,
                               std::string pipe_name, std::string client_name) {
  Labels labels;
  labels.client_name = std::move(client_name);
  labels.db_name = std::move(db_name);
  labels.schema_name = std::move(schema_name);
  labels.pipe_name = std::move(pipe_name);
  labels.telemetry = false;
  return labels;
}

Labels Labels::new_with_channel(std::string db_name, std::string schema_name,
                                std::string pipe_name, std::string client_name,
                                std::string channel_name) {
  Labels labels = new_with_client(std::move(db_name), std::move(schema_name),
                                  std::move(pipe_name), std::move(client_name));
  labels.channel_name = std::move(channel_name);
  return labels;
}

Labels Labels::with_stage_type(std::string stage_type) const& {
  return Labels(*this).with_stage_type(std::move(stage_type));
}

Labels Labels::with_stage_type(std::string stage_type) && {
  this->stage_type = std::move(stage_type);
  return std::move(*this);
}

std::optional<Labels> Labels::from_key_for_client(const platform::metrics::Key& key,
                                                  std::string_view db_name,
                                                  std::string_view schema_name,
                                                  std::string_view pipe_name,
                                                  std::string_view client_name) {
  Labels labels;
  for (const auto& [name, value] : key.labels()) {
    if (name == "client_name") {
      labels.client_name = value;
    } else if (name == "db_name") {
      labels.db_name = value;
    } else if (name == "schema_name") {
      labels.schema_name = value;
    } else if (name == "pipe_name") {
      labels.pipe_name = value;
    } else if (name == "channel_name") {
      labels.channel_name = value;
    } else if (name == "api_name") {
      labels.api_name = value;
    } else if (name == "stage_type") {
      labels.stage_type = value;
    } else if (name == "telemetry") {
      labels.telemetry = value == "true";
    }
  }
  if (labels.client_name != client_name || labels.db_name != db_name ||
      labels.schema_name != schema_name || labels.pipe_name != pipe_name) {
    return std::nullopt;
  }
  return labels;
}

}  // namespace orrery::prod::metrics
