#pragma once

// Results handed to the host bindings. The Java binding writes them as JSON
// inside its "Ok" envelope; the Python binding builds its objects from the
// fields. JSON form: compact, keys in declaration order, every key written,
// an absent optional value as null.
//
// Plain values, built and consumed by one task or host thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/json/json_writer.h"
#include "prod/cv_client/binary_input_format.h"
#include "prod/cv_client/cv_channel_contracts.h"

namespace orrery::prod {

// The status of one channel as the hosts see it: the service's status with
// `status_code` for `channel_status_code`, plus the time it was made.
struct CoreChannelStatus {
  std::string database_name;
  std::string schema_name;
  std::string pipe_name;
  std::string channel_name;
  std::string status_code;
  std::optional<std::string> last_committed_offset_token;
  int64_t created_on_ms = 0;
  int64_t rows_inserted = 0;
  int64_t rows_parsed = 0;
  int64_t rows_error_count = 0;
  std::optional<std::string> last_error_offset_upper_bound;
  std::optional<std::string> last_error_message;
  std::optional<int64_t> last_error_timestamp_ms;
  std::optional<int64_t> corvane_avg_processing_latency_ms;
  // Wall-clock ms since the epoch at which this status was made; 0 when the
  // clock reads before the epoch.
  uint64_t last_refreshed_on_ms = 0;

  // Every field of the same name, `channel_status_code` into `status_code`,
  // and the current wall-clock time as the refresh time.
  static CoreChannelStatus from_cv_channel_status(const cv_client::CvChannelStatus& status);
  // Every field of the same name, `status_code` into `channel_status_code`;
  // the refresh time is dropped.
  cv_client::CvChannelStatus to_cv_channel_status() const;

  bool operator==(const CoreChannelStatus&) const = default;
  void write_json(platform::json::JsonWriter& writer) const;
  std::string serialize() const;
};

// Status code of a requested channel that the service did not report.
inline constexpr std::string_view kChannelDoesNotExistOrNotAuthorized =
    "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED";

// The statuses of the channels named in one status query, by channel name.
struct CoreChannelStatusBatch {
  std::map<std::string, CoreChannelStatus> channel_statuses;

  // Gives every requested name without an entry a status with that channel
  // name, the code "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED", empty
  // database, schema and pipe names, zero counts, no optional values and the
  // current time as refresh time. Existing entries are left alone; a name
  // given twice gets one entry. Never fails.
  void handle_non_existent_channels(std::span<const std::string> channel_names);

  void write_json(platform::json::JsonWriter& writer) const;
  std::string serialize() const;
};

// The result of client creation.
struct CoreClientCreateResult {
  // The address of the shared client object, carrying one reference that
  // passes to the binding.
  int64_t client_ref = 0;
  // Written as its text form ("BASE64", "HEX" or "UTF-8").
  cv_client::BinaryInputFormat binary_input_format = cv_client::BinaryInputFormat::BASE64;
  // Display text of this client's client-closed error.
  std::string closed_error_message;

  void write_json(platform::json::JsonWriter& writer) const;
  std::string serialize() const;
};

// The result of opening a channel.
struct CoreOpenChannelResult {
  // The address of the shared channel object, carrying one reference taken
  // for the host.
  int64_t channel_ref = 0;
  CoreChannelStatus channel_status;
  // Display text of the channel's closed error (the elastic one for an
  // elastic channel).
  std::string closed_error_message;

  void write_json(platform::json::JsonWriter& writer) const;
  std::string serialize() const;
};

}  // namespace orrery::prod
