#pragma once

// Shared pieces of the local service's .cc files: the parsed request, JSON
// helpers and the JSON forms of its records. Not for use outside this folder.

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service_state.h"

namespace orrery::local_service {

struct StoredObject;  // gcs_store.h

// The rows of a rows call, decoded and counted.
struct DecodedRows {
  uint64_t rows = 0;
  uint64_t bad_rows = 0;          // lines that are not a JSON object
  uint64_t payload_bytes = 0;     // decoded
  std::vector<std::string> kept;  // every row, when rows are kept
};

// Where a fragment's file lies: nullopt on a stage of another kind (taken on
// trust), null when it is missing from the own store.
using FragmentFile = std::optional<std::shared_ptr<const StoredObject>>;

// A fragment read back from its file.
struct FragmentRead {
  std::optional<std::string> refusal;  // why it is refused
  std::vector<std::string> rows;       // its rows, when rows are kept
};

// The fragments of a registration read back before the state lock was taken,
// from these files under this pipe key.
struct FragmentsReadAhead {
  std::string pipe_key_base64;
  std::vector<FragmentFile> files;
  std::vector<FragmentRead> reads;
};

// A request as the endpoints see it: the target split and decoded, the route
// recognised from the path.
struct ServiceState::Request {
  const IncomingRequest& in;
  uint64_t sequence = 0;
  bool target_ok = true;  // false when the path or query holds a malformed '%'
  std::string raw_path;
  std::string path;
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<Endpoint> endpoint;  // by path and method
  bool known_path = false;           // the path is one of the service's, whatever the method
  ChannelKey key;                    // the names the path carries (channel empty for pipe calls)
  // Set by ServiceState::handle, which owns the request: an accepted upload
  // takes the body over instead of copying it.
  std::string* body_to_take = nullptr;
  // The work on a data call that needs no lock, done before the state lock is
  // taken (ServiceState::read_ahead); the endpoint takes it over (hence
  // mutable) where it still holds.
  mutable std::optional<std::variant<DecodedRows, Outcome>> decoded_rows;
  mutable std::optional<FragmentsReadAhead> fragments_read;

  explicit Request(const IncomingRequest& request);
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

int64_t now_ms();
bool iequals(std::string_view a, std::string_view b);

// A JSON value, or nullopt when `text` is not exactly one.
std::optional<boost::json::value> parse_json(std::string_view text);

Outcome json_outcome(uint16_t status, const boost::json::value& body);
// A service error answer: {"code":...,"message":...}.
Outcome error_outcome(uint16_t status, std::string_view code, std::string_view message);

boost::json::value optional_json(const std::optional<std::string>& value);
boost::json::object channel_status_json(const ChannelSnapshot& channel);
boost::json::object snapshot_json(const ChannelSnapshot& channel, bool with_rows);
boost::json::object request_json(const RecordedRequest& request);
boost::json::object settings_json(const ServiceSettings& settings);
// Applies the known keys of `patch` to `settings`; an unknown key or a value
// of the wrong kind gives an error text and leaves `settings` unchanged.
std::optional<std::string> apply_settings_json(const boost::json::object& patch,
                                               ServiceSettings& settings);
// The admin forms of OAuthSettings (oauth_endpoint.cc).
boost::json::object oauth_settings_json(const OAuthSettings& settings);
std::optional<std::string> apply_oauth_settings_json(const boost::json::value& patch,
                                                     OAuthSettings& settings);

// Reads a scripted answer; nullopt and `error` when malformed.
std::optional<Answer> answer_from_json(const boost::json::value& value, std::string& error);

}  // namespace orrery::local_service
