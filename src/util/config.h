#pragma once

// The client configuration record, its reader and its validation.
//
// `Config` holds every setting of one client, credentials included, so it has
// no text form: no stream operator, no debug or string conversion. Never log
// or print one, or any of its credential fields.
//
// Built once per client by `PropsParser::get_config` (or
// `config::get_config_from_json_str`), then immutable; every component keeps
// its own copy (copies are deep).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/json/json_record.h"
#include "util/auth_type.h"
#include "util/duration.h"
#include "util/ingest_result.h"

namespace orrery::util {

// Extra headers of the data calls (name -> value).
using HeaderOverrides = std::map<std::string, std::string>;

// Fields are named as their configuration keys and appear in key order (the
// order of the array form). Defaults are those of `Config{}`.
struct Config {
  AuthType authorization_type = AuthType::JWT;
  std::string private_key;
  std::string private_key_file;
  std::string private_key_passphrase;
  std::string oauth_client_id;
  std::string oauth_client_secret;
  std::string oauth_refresh_token;
  std::string oauth_token_endpoint;
  std::string oauth_scope;
  bool oauth_include_scope = true;
  std::string personal_access_token;
  std::string vumo_token_path = "/corvane/session/token";
  std::string vumo_service_token_path = "/corvane/session/vumo_token";
  std::string account;
  std::string url;
  std::string user;
  std::string role;
  std::string host;
  std::string scheme = "https";
  int32_t port = 443;
  std::string ssl = "on";
  bool replace_underscore_with_dash_in_host = true;
  uint16_t mem_throttle_threshold_percentage = 90;
  uint32_t mem_throttle_threshold_mb_by_process = 0;
  uint32_t skip_mem_throttle_if_available_mb = 1024;
  bool mem_throttle_by_process = true;
  bool mem_throttle_by_system = true;
  bool mem_throttle_by_pod = true;
  Duration mgmt_http_timeout_seconds = Duration::from_secs(60);
  Duration data_http_timeout_seconds = Duration::from_secs(30);
  Duration mgmt_retry_initial_backoff_seconds = Duration::from_secs(1);
  uint8_t mgmt_retry_backoff_multiplier = 2;
  Duration mgmt_retry_max_backoff_seconds = Duration::from_secs(60);
  Duration mgmt_retry_total_backoff_seconds = Duration::from_secs(36000);
  float mgmt_retry_jitter_ratio = 0.5f;
  Duration data_retry_initial_backoff_seconds = Duration::from_secs(1);
  uint8_t data_retry_backoff_multiplier = 2;
  Duration data_retry_max_backoff_seconds = Duration::from_secs(60);
  Duration data_retry_total_backoff_seconds = Duration::from_secs(36000);
  float data_retry_jitter_ratio = 0.5f;
  Duration open_channel_409_retry_initial_backoff_seconds = Duration::from_secs(1);
  uint8_t open_channel_409_retry_backoff_multiplier = 2;
  Duration open_channel_409_retry_max_backoff_seconds = Duration::from_secs(20);
  Duration open_channel_409_retry_total_backoff_seconds = Duration::from_secs(120);
  float open_channel_409_retry_jitter_ratio = 0.5f;
  Duration misclassified_404_retry_initial_backoff_seconds = Duration::from_secs(1);
  uint8_t misclassified_404_retry_backoff_multiplier = 2;
  Duration misclassified_404_retry_max_backoff_seconds = Duration::from_secs(60);
  Duration misclassified_404_retry_total_backoff_seconds = Duration::from_secs(7200);
  float misclassified_404_retry_jitter_ratio = 0.5f;
  Duration per_file_upload_timeout_seconds = Duration::from_secs(300);
  Duration file_upload_initial_backoff_seconds = Duration::from_secs(1);
  Duration file_upload_max_backoff_seconds = Duration::from_secs(30);
  Duration file_upload_total_backoff_seconds = Duration::from_secs(1800);
  uint32_t file_upload_max_retry_count = 60;
  std::string file_upload_endpoint;
  uint64_t gcs_streaming_chunk_size_bytes = 65536;
  uint32_t max_buffered_kb_for_rowset_mode = 1024;
  uint8_t target_rowset_payload_size_mb = 4;
  uint8_t max_rowset_payload_size_mb = 4;
  uint16_t target_buffer_file_size_mb = 64;
  bool ignore_switch_to_file_mode = false;
  uint8_t num_failure_before_forcing_file_mode = 6;
  Duration force_file_mode_seconds = Duration::from_secs(300);
  uint16_t max_append_request_size_mb = 256;
  uint32_t max_append_requests_to_buffer = 1048576;
  uint64_t max_append_bytes_to_buffer = 268435456;
  uint32_t max_outstanding_corvane_requests = 1;
  Duration max_append_request_buffer_duration_ms = Duration::from_millis(1000);
  Duration telemetry_reporting_interval_seconds = Duration::from_secs(300);
  Duration telemetry_flush_timeout_seconds = Duration::from_secs(60);
  bool enable_rowset_compression = true;
  bool treat_misclassified_404_as_500 = true;
  HeaderOverrides data_header_overrides;
  bool enable_telemetry_reporting = true;
  Duration pipe_info_refresh_buffer_duration_seconds = Duration::from_secs(60);
  Duration auth_refresh_buffer_duration_seconds = Duration::from_secs(300);
  uint32_t auth_refresh_max_retry_count = 20;
  Duration oauth_access_token_default_expires_in_seconds = Duration::from_secs(3600);
  Duration channel_status_cache_refresh_interval_seconds = Duration::from_secs(1);
  std::string application;
  bool http11_disable_connection_reuse = false;

  // The record with every default (the same as `Config{}`).
  static Config defaults() { return Config{}; }
  // A deep copy.
  Config clone() const { return *this; }

  bool operator==(const Config&) const = default;
};

// Number of configuration keys.
inline constexpr std::size_t kConfigKeyCount = 82;

// Checks a configured port: 0 to 65535, else `ConfigError` with key "port".
Status validate_port(int32_t port);

namespace config {

// Reads and validates a configuration given as JSON text (an object of keys,
// or an array of values in key order). Failures are `ConfigError` (or
// `Fatal` when the account URL pattern cannot be compiled).
Result<Config> get_config_from_json_str(std::string_view json);

// Reads a `Config` from JSON text without completing or validating it. The
// error is the reader's failure ("{message} at line L column C").
platform::json::ReadResult<Config> read_config(std::string_view json);

// The readers of the lenient key kinds, usable on their own (each reads one
// value; failures stay in the reader).
bool from_authorization_type(platform::json::Reader& reader, AuthType& out);
bool deserialize_to_u64(platform::json::Reader& reader, uint64_t& out);
bool deserialize_map_from_string(platform::json::Reader& reader, HeaderOverrides& out);

}  // namespace config

class PropsParser {
 public:
  // Reads and validates the properties exactly as `config::get_config_from_json_str`
  // reads and validates the JSON object of them in key order (every value a
  // string), with the same results and error texts, without writing that text.
  static Result<Config> get_config(const std::map<std::string, std::string>& props);
};

}  // namespace orrery::util
