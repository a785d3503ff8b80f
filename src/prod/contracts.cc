/*
 * Converts the service's channel status to the hosts' form and back, and writes the host result
 * records as compact JSON. One template copies the fields both status forms share, so each
 * direction adds only its status-code field and, toward the host, the wall-clock refresh time from
 * now_ms. Each record's write_json emits its keys in a fixed order, and the two write_optional
 * overloads turn an absent optional value into null. Each serialize runs write_json on a fresh
 * writer and returns its text, and nested records reuse the same write_json on the caller's
 * writer.
 */
#include "prod/contracts.h"

#include <chrono>

#include "util/helper.h"

namespace orrery::prod {
namespace {

using platform::json::JsonWriter;

// Wall-clock milliseconds since the epoch; 0 when the clock reads before it.
uint64_t now_ms() {
  const util::Result<std::chrono::nanoseconds> since_epoch = util::get_current_time_since_epoch();
  // A failed clock read gives 0 rather than an error, so building a status never fails because of
  // the time.
  if (!since_epoch.ok()) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch.value()).count());
}

void write_optional(JsonWriter& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void write_optional(JsonWriter& w, const std::optional<int64_t>& value) {
  if (value) {
    w.number(*value);
  } else {
    w.null();
  }
}

// The fields the host's and the service's status forms share by name; the
// status code (named apart) and the refresh time (the host's own) are left to
// each direction.
template <class To, class From>
To with_shared_status_fields(const From& from) {
  // Fields not copied here keep the defaults of To until the caller sets them.
  To to;
  to.database_name = from.database_name;
  to.schema_name = from.schema_name;
  to.pipe_name = from.pipe_name;
  to.channel_name = from.channel_name;
  to.last_committed_offset_token = from.last_committed_offset_token;
  to.created_on_ms = from.created_on_ms;
  to.rows_inserted = from.rows_inserted;
  to.rows_parsed = from.rows_parsed;
  to.rows_error_count = from.rows_error_count;
  to.last_error_offset_upper_bound = from.last_error_offset_upper_bound;
  to.last_error_message = from.last_error_message;
  to.last_error_timestamp_ms = from.last_error_timestamp_ms;
  to.corvane_avg_processing_latency_ms = from.corvane_avg_processing_latency_ms;
  return to;
}

}  // namespace

CoreChannelStatus CoreChannelStatus::from_cv_channel_status(
    const cv_client::CvChannelStatus& status) {
  auto core = with_shared_status_fields<CoreChannelStatus>(status);
  core.status_code = status.channel_status_code;
  // The status is stamped when this conversion runs, so the time marks the conversion, not the
  // moment the service made the status.
  core.last_refreshed_on_ms = now_ms();
  return core;
}

cv_client::CvChannelStatus CoreChannelStatus::to_cv_channel_status() const {
  auto status = with_shared_status_fields<cv_client::CvChannelStatus>(*this);
  status.channel_status_code = status_code;
  return status;
}

void CoreChannelStatus::write_json(JsonWriter& w) const {
  w.begin_object();
  w.key("database_name").string(database_name);
  w.key("schema_name").string(schema_name);
  w.key("pipe_name").string(pipe_name);
  w.key("channel_name").string(channel_name);
  w.key("status_code").string(status_code);
  write_optional(w.key("last_committed_offset_token"), last_committed_offset_token);
  w.key("created_on_ms").number(created_on_ms);
  w.key("rows_inserted").number(rows_inserted);
  w.key("rows_parsed").number(rows_parsed);
  w.key("rows_error_count").number(rows_error_count);
  write_optional(w.key("last_error_offset_upper_bound"), last_error_offset_upper_bound);
  write_optional(w.key("last_error_message"), last_error_message);
  write_optional(w.key("last_error_timestamp_ms"), last_error_timestamp_ms);
  write_optional(w.key("corvane_avg_processing_latency_ms"), corvane_avg_processing_latency_ms);
  w.key("last_refreshed_on_ms").number(last_refreshed_on_ms);
  w.end_object();
}

std::string CoreChannelStatus::serialize() const {
  JsonWriter w(512);
  write_json(w);
  return std::move(w).str();
}

void CoreChannelStatusBatch::handle_non_existent_channels(
    std::span<const std::string> channel_names) {
  for (const std::string& name : channel_names) {
    if (channel_statuses.contains(name)) continue;
    CoreChannelStatus missing;
    missing.channel_name = name;
    missing.status_code = kChannelDoesNotExistOrNotAuthorized;
    // Each missing name reads the clock on its own, so two missing entries of one batch may differ
    // by a millisecond.
    missing.last_refreshed_on_ms = now_ms();
    channel_statuses.emplace(name, std::move(missing));
  }
}

void CoreChannelStatusBatch::write_json(JsonWriter& w) const {
  w.begin_object().key("channel_statuses").begin_object();
  // The map is ordered by name, so statuses come out sorted by channel name rather than in the
  // order requested; each one becomes a nested object under its name.
  for (const auto& [name, status] : channel_statuses) status.write_json(w.key(name));
  w.end_object().end_object();
}

std::string CoreChannelStatusBatch::serialize() const {
  // The figure grows with the batch: 512 per status, as for a single status, plus 64 for the
  // envelope. For example, three statuses give 64 + 1536 = 1600.
  JsonWriter w(64 + 512 * channel_statuses.size());
  write_json(w);
  return std::move(w).str();
}

void CoreClientCreateResult::write_json(JsonWriter& w) const {
  w.begin_object()
      .key("client_ref")
      .number(client_ref)
      .key("binary_input_format")
      .string(cv_client::to_string(binary_input_format))
      .key("closed_error_message")
      .string(closed_error_message)
      .end_object();
}

std::string CoreClientCreateResult::serialize() const {
  JsonWriter w(256);
  write_json(w);
  return std::move(w).str();
}

void CoreOpenChannelResult::write_json(JsonWriter& w) const {
  // The status is written as a nested object under "channel_status" by its own write_json, so it
  // has the same keys as a standalone status.
  w.begin_object().key("channel_ref").number(channel_ref).key("channel_status");
  channel_status.write_json(w);
  w.key("closed_error_message").string(closed_error_message).end_object();
}

std::string CoreOpenChannelResult::serialize() const {
  JsonWriter w(768);
  write_json(w);
  return std::move(w).str();
}

}  // namespace orrery::prod
