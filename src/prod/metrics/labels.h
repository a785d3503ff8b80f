#pragma once

// The label set every metric of the system carries: which client (database,
// schema, pipe, client name) and, where it applies, which channel, API and
// stage the figures belong to, plus the flag that sends a metric to telemetry.

#include <optional>
#include <string>

#include "platform/metrics/key.h"
#include "util/channel_identifier.h"
#include "util/client_identifier.h"

namespace orrery::prod::metrics {

struct Labels {
  std::string client_name;
  std::string db_name;
  std::string schema_name;
  std::string pipe_name;
  std::optional<std::string> channel_name;
  std::optional<std::string> api_name;
  // False from the constructors; an owner sets it to true on its copy before
  // creating metrics that must also reach telemetry.
  std::optional<bool> telemetry;
  // "transient" or "durable" for stage-upload metrics.
  std::optional<std::string> stage_type;

  // The client's four names (not its uuid); no channel, API or stage;
  // telemetry false.
  static Labels new_with_client(const util::ClientIdentifier& client);
  // As above, plus the channel name.
  static Labels new_with_channel(const util::ChannelIdentifier& channel);

  // The same labels with `stage_type` set (a previous stage type replaced).
  Labels with_stage_type(std::string stage_type) const&;
  Labels with_stage_type(std::string stage_type) &&;
  // The same labels with `telemetry` true: for the metrics that must also
  // reach telemetry.
  Labels with_telemetry() const&;
  Labels with_telemetry() &&;

  // Reads the labels of a registered key back, for the telemetry of `client`.
  // Labels are taken in order, a repeated label overriding the earlier one,
  // unknown labels ignored; a missing name is empty, a missing optional
  // absent; "telemetry" is true only for exactly "true". None when the key's
  // client, database, schema or pipe name differs from the client's: a
  // process may run several clients with the same client name, and each
  // reports only its own metrics. (The uuid is not a label, so two clients
  // with all four names equal still share their metrics.)
  static std::optional<Labels> from_key_for_client(const platform::metrics::Key& key,
                                                   const util::ClientIdentifier& client);

  friend bool operator==(const Labels&, const Labels&) = default;
};

}  // namespace orrery::prod::metrics
