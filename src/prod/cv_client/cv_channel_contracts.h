#pragma once

// JSON records of the channel and data APIs: the service's error body, the
// channel records of the management API and the rows and file-fragment
// registrations of the data API.
//
// The reading and writing rules of every record are those of prod/cv_client/cv_contracts.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json_record.h"
#include "platform/json/json_writer.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client {

// ===========================================================================
// Error body of a failed call.

// The service's error body: an object with three optional texts. The
// executor takes the service error code from `error_code`, else `code`, and
// the message from `message`.
struct CvApiErrorResponse {
  std::optional<std::string> error_code;
  std::optional<std::string> code;
  std::optional<std::string> message;

  static const platform::json::RecordSchema<CvApiErrorResponse>& json_schema();
};

// ===========================================================================
// Channel records of the management API.

// Body of the open-channel request.
struct CvOpenChannelRequest {
  std::optional<std::string> offset_token;  // null when absent
  bool fail_on_uncommitted_rows = true;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// The status of one channel as the service reports it; passed on without
// interpretation.
struct CvChannelStatus {
  std::string database_name;
  std::string schema_name;
  std::string pipe_name;
  std::string channel_name;
  std::string channel_status_code;
  std::optional<std::string> last_committed_offset_token;
  int64_t created_on_ms = 0;
  int64_t rows_inserted = 0;
  int64_t rows_parsed = 0;
  int64_t rows_error_count = 0;
  std::optional<std::string> last_error_offset_upper_bound;
  std::optional<std::string> last_error_message;
  std::optional<int64_t> last_error_timestamp_ms;
  std::optional<int64_t> corvane_avg_processing_latency_ms;

  bool operator==(const CvChannelStatus&) const = default;
  static const platform::json::RecordSchema<CvChannelStatus>& json_schema();
};

// Answer of the open-channel request.
struct CvOpenChannelResult {
  std::string next_continuation_token;
  CvChannelStatus channel_status;

  // A copy of `channel_status`.
  CvChannelStatus get_channel_status() const { return channel_status; }

  static const platform::json::RecordSchema<CvOpenChannelResult>& json_schema();
};

// Answer of the drop-channel request.
struct CvDropChannelResult {
  std::optional<std::string> last_committed_offset_token;

  static const platform::json::RecordSchema<CvDropChannelResult>& json_schema();
};

// Body of the bulk-status request; names in the caller's order.
struct CvChannelStatusBatchRequest {
  std::vector<std::string> channel_names;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// Answer of the bulk-status request. A name given twice keeps the later
// status.
struct CvChannelStatusBatchResponse {
  std::map<std::string, CvChannelStatus> channel_statuses;

  static const platform::json::RecordSchema<CvChannelStatusBatchResponse>& json_schema();
};

// ===========================================================================
// Data API records.

// Answer of the rows registration.
struct CvInsertRowsResponse {
  std::string next_continuation_token;

  static const platform::json::RecordSchema<CvInsertRowsResponse>& json_schema();
};

// Answer of the file-fragment registration.
struct CvFileFragmentsResponse {
  std::string next_continuation_token;

  static const platform::json::RecordSchema<CvFileFragmentsResponse>& json_schema();
};

// One uploaded file fragment. All fifteen keys are written every time; the
// four encryption texts as null when absent.
struct CvFileFragmentInfo {
  std::string file_path;
  std::string content_type = "application/x-ndjson";
  std::string file_etag;
  uint64_t file_length_bytes = 0;
  uint64_t fragment_length_bytes = 0;
  uint64_t fragment_length_uncompressed_bytes = 0;
  std::string fragment_start_offset_token;
  std::string fragment_end_offset_token;
  uint64_t fragment_row_count = 0;
  uint64_t fragment_start_byte_offset = 0;
  std::optional<std::string> diversifier;
  std::optional<std::string> master_key_id;
  std::optional<std::string> iv_base64;
  std::optional<std::string> encryption_version;
  // Wall-clock milliseconds since the Unix epoch, written with all digits.
  unsigned __int128 min_append_timestamp_ms = 0;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

// Body of the file-fragment registration: a JSON array of fragments.
struct CvFileFragmentsRequest {
  std::vector<CvFileFragmentInfo> fragments;

  util::SharedError write_json(platform::json::JsonWriter& writer) const;
};

}  // namespace orrery::prod::cv_client
