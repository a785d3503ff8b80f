/*
 * Builds metric label sets from client or channel identifiers, derives copies carrying a stage
 * type or the telemetry flag, and reads a registered key's labels back so a client's telemetry can
 * pick out its own metrics.
 */
#include "prod/metrics/labels.h"

#include <utility>

namespace orrery::prod::metrics {

Labels Labels::new_with_client(const util::ClientIdentifier& client) {
  Labels labels;
  labels.client_name = client.client_name();
  labels.db_name = client.db_name();
  labels.schema_name = client.schema_name();
  labels.pipe_name = client.pipe_name();
  labels.telemetry = false;
  return labels;
}

Labels Labels::new_with_channel(const util::ChannelIdentifier& channel) {
  Labels labels;
  labels.client_name = channel.client_name();
  labels.db_name = channel.db_name();
  labels.schema_name = channel.schema_name();
  labels.pipe_name = channel.pipe_name();
  labels.channel_name = channel.channel_name();
  labels.telemetry = false;
  return labels;
}

// The lvalue form copies and hands the copy to the rvalue form, so the original is kept; a
// temporary is changed in place and moved out without a copy.
Labels Labels::with_stage_type(std::string stage_type) const& {
  return Labels(*this).with_stage_type(std::move(stage_type));
}

Labels Labels::with_stage_type(std::string stage_type) && {
  this->stage_type = std::move(stage_type);
  return std::move(*this);
}

Labels Labels::with_telemetry() const& { return Labels(*this).with_telemetry(); }

Labels Labels::with_telemetry() && {
  telemetry = true;
  return std::move(*this);
}

std::optional<Labels> Labels::from_key_for_client(const platform::metrics::Key& key,
                                                  const util::ClientIdentifier& client) {
  // Starting from a default Labels leaves telemetry absent rather than false unless the key
  // carries that label, unlike the two constructors above.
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
  // The match uses the values as parsed, so a key without a client_name label has empty text there
  // and fails against a non-empty client name; channel, API and stage labels take no part in it.
  if (labels.client_name != client.client_name() || labels.db_name != client.db_name() ||
      labels.schema_name != client.schema_name() || labels.pipe_name != client.pipe_name()) {
    return std::nullopt;
  }
  return labels;
}

}  // namespace orrery::prod::metrics
