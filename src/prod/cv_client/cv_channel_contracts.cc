/*
 * Sets out how the service's channel and data-API JSON records are read and how request records
 * are written. Each reader schema is built on first call as a function-local static, which C++
 * initializes once even under concurrent calls. It is allocated with new and never destroyed, so
 * the returned reference stays valid until the process exits. Each request's write_json closes
 * every object and array it opened before returning the failure its text fields recorded, or none.
 */
#include "prod/cv_client/cv_channel_contracts.h"

#include "prod/cv_client/cv_contracts_detail.h"

namespace orrery::prod::cv_client {

using namespace contracts_detail;

// ===========================================================================
// Error body.

const json::RecordSchema<CvApiErrorResponse>& CvApiErrorResponse::json_schema() {
  using R = CvApiErrorResponse;
  // None of the three fields is marked Required, and each reads as an optional string.
  static const auto& schema =
      *new json::RecordSchema<R>("CvApiErrorResponse", json::ArrayForm::Exact,
                                 {
                                     {"error_code", kMember<&R::error_code, read_opt_string>},
                                     {"code", kMember<&R::code, read_opt_string>},
                                     {"message", kMember<&R::message, read_opt_string>},
                                 });
  return schema;
}

// ===========================================================================
// Channel records.

util::SharedError CvOpenChannelRequest::write_json(JsonWriter& writer) const {
  RequestWriter w(writer);
  writer.begin_object();
  // The offset token goes through optional_text, while the flag is always written as a boolean.
  w.optional_text("offset_token", offset_token);
  writer.key("fail_on_uncommitted_rows").boolean(fail_on_uncommitted_rows);
  writer.end_object();
  return w.take_failure();
}

const json::RecordSchema<CvChannelStatus>& CvChannelStatus::json_schema() {
  using R = CvChannelStatus;
  // This reader serves the two optional millisecond fields below.
  constexpr auto read_opt_i64 = json::read_optional<json::read_i64>;
  // Nine fields are Required: the four names, the status code and the four counts. The other five
  // read through optional readers and match the optional fields of CoreChannelStatus, into which
  // from_cv_channel_status copies them.
  static const auto& schema = *new json::RecordSchema<R>(
      "CvChannelStatus", json::ArrayForm::Exact,
      {
          {"database_name", kMember<&R::database_name, json::read_string>, Presence::Required},
          {"schema_name", kMember<&R::schema_name, json::read_string>, Presence::Required},
          {"pipe_name", kMember<&R::pipe_name, json::read_string>, Presence::Required},
          {"channel_name", kMember<&R::channel_name, json::read_string>, Presence::Required},
          {"channel_status_code", kMember<&R::channel_status_code, json::read_string>,
           Presence::Required},
          {"last_committed_offset_token",
           kMember<&R::last_committed_offset_token, read_opt_string>},
          {"created_on_ms", kMember<&R::created_on_ms, json::read_i64>, Presence::Required},
          {"rows_inserted", kMember<&R::rows_inserted, json::read_i64>, Presence::Required},
          {"rows_parsed", kMember<&R::rows_parsed, json::read_i64>, Presence::Required},
          {"rows_error_count", kMember<&R::rows_error_count, json::read_i64>, Presence::Required},
          {"last_error_offset_upper_bound",
           kMember<&R::last_error_offset_upper_bound, read_opt_string>},
          {"last_error_message", kMember<&R::last_error_message, read_opt_string>},
          {"last_error_timestamp_ms", kMember<&R::last_error_timestamp_ms, read_opt_i64>},
          {"corvane_avg_processing_latency_ms",
           kMember<&R::corvane_avg_processing_latency_ms, read_opt_i64>},
      });
  return schema;
}

const json::RecordSchema<CvOpenChannelResult>& CvOpenChannelResult::json_schema() {
  using R = CvOpenChannelResult;
  static const auto& schema = *new json::RecordSchema<R>(
      "CvOpenChannelResult", json::ArrayForm::Exact,
      {
          {"next_continuation_token", kMember<&R::next_continuation_token, json::read_string>,
           Presence::Required},
          {"channel_status", kMember<&R::channel_status, json::read_nested<CvChannelStatus>>,
           Presence::Required},
      });
  return schema;
}

const json::RecordSchema<CvDropChannelResult>& CvDropChannelResult::json_schema() {
  using R = CvDropChannelResult;
  static const auto& schema =
      *new json::RecordSchema<R>("CvDropChannelResult", json::ArrayForm::Exact,
                                 {
                                     {"last_committed_offset_token",
                                      kMember<&R::last_committed_offset_token, read_opt_string>},
                                 });
  return schema;
}

util::SharedError CvChannelStatusBatchRequest::write_json(JsonWriter& writer) const {
  RequestWriter w(writer);
  writer.begin_object().key("channel_names").begin_array();
  // Each name goes through the RequestWriter as an array element, with the field name passed
  // along.
  for (const std::string& name : channel_names) w.element("channel_names", name);
  writer.end_array().end_object();
  return w.take_failure();
}

const json::RecordSchema<CvChannelStatusBatchResponse>&
CvChannelStatusBatchResponse::json_schema() {
  using R = CvChannelStatusBatchResponse;
  static const auto& schema = *new json::RecordSchema<R>(
      "CvChannelStatusBatchResponse", json::ArrayForm::Exact,
      {
          {"channel_statuses",
           kMember<&R::channel_statuses, json::read_map<json::read_nested<CvChannelStatus>>>,
           Presence::Required},
      });
  return schema;
}

// ===========================================================================
// Data API records.

const json::RecordSchema<CvInsertRowsResponse>& CvInsertRowsResponse::json_schema() {
  using R = CvInsertRowsResponse;
  static const auto& schema = *new json::RecordSchema<R>(
      "CvInsertRowsResponse", json::ArrayForm::Exact,
      {
          {"next_continuation_token", kMember<&R::next_continuation_token, json::read_string>,
           Presence::Required},
      });
  return schema;
}

const json::RecordSchema<CvFileFragmentsResponse>& CvFileFragmentsResponse::json_schema() {
  using R = CvFileFragmentsResponse;
  static const auto& schema = *new json::RecordSchema<R>(
      "CvFileFragmentsResponse", json::ArrayForm::Exact,
      {
          {"next_continuation_token", kMember<&R::next_continuation_token, json::read_string>,
           Presence::Required},
      });
  return schema;
}

util::SharedError CvFileFragmentInfo::write_json(JsonWriter& writer) const {
  RequestWriter w(writer);
  writer.begin_object();
  w.text("file_path", file_path);
  w.text("content_type", content_type);
  w.text("file_etag", file_etag);
  // Lengths and counts go straight to the writer as numbers; only the text fields pass through the
  // RequestWriter, where a failure can be recorded.
  writer.key("file_length_bytes").number(file_length_bytes);
  writer.key("fragment_length_bytes").number(fragment_length_bytes);
  writer.key("fragment_length_uncompressed_bytes").number(fragment_length_uncompressed_bytes);
  w.text("fragment_start_offset_token", fragment_start_offset_token);
  w.text("fragment_end_offset_token", fragment_end_offset_token);
  writer.key("fragment_row_count").number(fragment_row_count);
  writer.key("fragment_start_byte_offset").number(fragment_start_byte_offset);
  w.optional_text("diversifier", diversifier);
  w.optional_text("master_key_id", master_key_id);
  w.optional_text("iv_base64", iv_base64);
  w.optional_text("encryption_version", encryption_version);
  // The append time is written with the 128-bit number writer.
  writer.key("min_append_timestamp_ms").number_u128(min_append_timestamp_ms);
  writer.end_object();
  return w.take_failure();
}

util::SharedError CvFileFragmentsRequest::write_json(JsonWriter& writer) const {
  util::SharedError failure;
  writer.begin_array();
  // Every fragment is written even after one fails, so the array is always closed; only the first
  // failure is kept and returned.
  for (const CvFileFragmentInfo& fragment : fragments) {
    util::SharedError f = fragment.write_json(writer);
    if (!failure) failure = std::move(f);
  }
  writer.end_array();
  return failure;
}

}  // namespace orrery::prod::cv_client
