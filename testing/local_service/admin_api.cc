// The admin HTTP API (under /__admin/) and the JSON forms of the service's
// records, for tests in other languages and for the standalone program.

#include <charconv>

#include "codec.h"
#include "gcs_store.h"
#include "internal.h"
#include "keypair_jwt.h"

namespace orrery::local_service {
namespace {

using Request = ServiceState::Request;
namespace json = boost::json;

// Every admin failure has the body {"error": message} and carries the given HTTP status.
Outcome admin_error(uint16_t status, std::string_view message) {
  return json_outcome(status, json::object{{"error", message}});
}

Outcome ok() { return json_outcome(200, json::object{{"ok", true}}); }

// The refusal of an API name that names no endpoint, with the names there are.
Outcome unknown_endpoint(std::string_view name) {
  // Lists Endpoint values by integer from HostLookup through OAuthToken inclusive. The list is
  // complete only if those two are the first and last of a contiguous run of values.
  std::string names;
  for (auto e = static_cast<size_t>(Endpoint::HostLookup);
       e <= static_cast<size_t>(Endpoint::OAuthToken); ++e) {
    // The ", " separator goes only between names, never before the first one.
    names += (names.empty() ? "" : ", ") + std::string(endpoint_name(static_cast<Endpoint>(e)));
  }
  return admin_error(400,
                     "unknown endpoint '" + std::string(name) + "'; the API names are " + names);
}

// An absent or empty value gives nullopt. So does any text that from_chars cannot read completely
// as a uint64_t: "12x" leaves `end` short, "-1" is not read at all, and a number above 2^64-1
// reports out of range.
std::optional<uint64_t> parse_u64(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

json::value stage_json(const std::string& text) {
  // Text that parses as JSON is embedded as that value, for example an object. Anything else is
  // embedded as a JSON string holding the text.
  if (auto parsed = parse_json(text)) return *parsed;
  return json::value(text);
}

std::string text_of(const json::value& v) {
  // A string comes out raw, without quotes. Any other value is serialized, so the object {"a":1}
  // becomes the text {"a":1} and the number 5 becomes "5".
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

std::optional<ChannelKey> key_from(const json::object& object, std::string& error) {
  ChannelKey key;
  // fields and names are parallel arrays, and index i pairs a key member with its JSON field name.
  std::string* fields[] = {&key.database, &key.schema, &key.pipe, &key.channel};
  const char* names[] = {"database", "schema", "pipe", "channel"};
  for (int i = 0; i < 4; ++i) {
    const auto* v = object.if_contains(names[i]);
    // All four names must be present and must be strings. The first missing one is named in
    // `error`, and nothing is returned.
    if (v == nullptr || !v->is_string()) {
      error = std::string(names[i]) + " (text) is required";
      return std::nullopt;
    }
    *fields[i] = std::string(v->as_string());
  }
  return key;
}

// Same four names as key_from, read from the query string. Only absence is refused here.
std::optional<ChannelKey> key_from_query(const Request& request, std::string& error) {
  ChannelKey key;
  std::string* fields[] = {&key.database, &key.schema, &key.pipe, &key.channel};
  const char* names[] = {"database", "schema", "pipe", "channel"};
  for (int i = 0; i < 4; ++i) {
    auto v = request.query_value(names[i]);
    if (!v) {
      error = std::string(names[i]) + " is required";
      return std::nullopt;
    }
    *fields[i] = std::move(*v);
  }
  return key;
}

// Applies the status fields of `patch`; keys not named keep their values.
std::optional<std::string> apply_status_json(const json::object& patch, ChannelStatus& status) {
  // The patch is applied to a copy, so a bad key or value anywhere leaves `status` exactly as it
  // was.
  ChannelStatus next = status;
  for (const auto& [key, value] : patch) {
    // For optional text fields, null clears the field, a string sets it, and any other kind is
    // refused.
    const auto text = [&](std::optional<std::string>& field) {
      if (value.is_null()) {
        field.reset();
      } else if (value.is_string()) {
        field = std::string(value.as_string());
      } else {
        return false;
      }
      return true;
    };
    // Only values stored as int64 are accepted. A double such as 1.0, or a positive number too
    // large for int64, is refused.
    const auto integer = [&](int64_t& field) {
      if (!value.is_int64()) return false;
      field = value.as_int64();
      return true;
    };
    const auto optional_integer = [&](std::optional<int64_t>& field) {
      if (value.is_null()) {
        field.reset();
        return true;
      }
      if (!value.is_int64()) return false;
      field = value.as_int64();
      return true;
    };
    bool good = false;
    // Unlike the optional text fields, channel_status_code cannot be cleared with null.
    if (key == "channel_status_code") {
      good = value.is_string();
      if (good) next.channel_status_code = std::string(value.as_string());
    } else if (key == "last_committed_offset_token") {
      good = text(next.last_committed_offset_token);
    } else if (key == "created_on_ms") {
      good = integer(next.created_on_ms);
    } else if (key == "rows_inserted") {
      good = integer(next.rows_inserted);
    } else if (key == "rows_parsed") {
      good = integer(next.rows_parsed);
    } else if (key == "rows_error_count") {
      good = integer(next.rows_error_count);
    } else if (key == "last_error_offset_upper_bound") {
      good = text(next.last_error_offset_upper_bound);
    } else if (key == "last_error_message") {
      good = text(next.last_error_message);
    } else if (key == "last_error_timestamp_ms") {
      good = optional_integer(next.last_error_timestamp_ms);
    } else if (key == "corvane_avg_processing_latency_ms") {
      good = optional_integer(next.corvane_avg_processing_latency_ms);
    } else {
      // An unrecognised key aborts the whole patch, including keys that were already checked.
      return "unknown status field " + std::string(key);
    }
    if (!good) return "wrong kind of value for " + std::string(key);
  }
  // The copy is committed only after every key has passed.
  status = std::move(next);
  return std::nullopt;
}

}  // namespace

// ---- JSON forms -----------------------------------------------------------

json::object channel_status_json(const ChannelSnapshot& channel) {
  const ChannelStatus& s = channel.status;
  // An absent optional integer becomes JSON null, mirroring optional_json for text.
  const auto optional_int = [](const std::optional<int64_t>& v) -> json::value {
    if (v) return *v;
    return nullptr;
  };
  return json::object{
      {"database_name", channel.key.database},
      {"schema_name", channel.key.schema},
      {"pipe_name", channel.key.pipe},
      {"channel_name", channel.key.channel},
      {"channel_status_code", s.channel_status_code},
      {"last_committed_offset_token", optional_json(s.last_committed_offset_token)},
      {"created_on_ms", s.created_on_ms},
      {"rows_inserted", s.rows_inserted},
      {"rows_parsed", s.rows_parsed},
      {"rows_error_count", s.rows_error_count},
      {"last_error_offset_upper_bound", optional_json(s.last_error_offset_upper_bound)},
      {"last_error_message", optional_json(s.last_error_message)},
      {"last_error_timestamp_ms", optional_int(s.last_error_timestamp_ms)},
      {"corvane_avg_processing_latency_ms", optional_int(s.corvane_avg_processing_latency_ms)},
  };
}

json::object snapshot_json(const ChannelSnapshot& channel, bool with_rows) {
  json::array batches;
  for (const auto& b : channel.batches) {
    // Any kind other than Rows is reported as "file_fragment".
    json::object batch{
        {"kind", b.kind == AcceptedBatch::Kind::Rows ? "rows" : "file_fragment"},
        {"request_sequence", b.request_sequence},
        {"elastic", b.elastic},
        {"start_offset_token", b.start_offset_token},
        {"end_offset_token", b.end_offset_token},
        {"row_count", b.row_count},
        {"payload_bytes", b.payload_bytes},
    };
    // The "fragment" key appears only for batches with fragment text. It is embedded as JSON when
    // it parses and as a string otherwise.
    if (!b.fragment_json.empty()) batch["fragment"] = stage_json(b.fragment_json);
    batches.push_back(std::move(batch));
  }
  // "row_count" is always present. The row values themselves are added only when `with_rows` is
  // true.
  json::object out{
      {"database", channel.key.database},
      {"schema", channel.key.schema},
      {"pipe", channel.key.pipe},
      {"channel", channel.key.channel},
      {"dropped", channel.dropped},
      {"uncommitted_data", channel.uncommitted_data},
      {"open_count", channel.open_count},
      {"continuation_token", channel.continuation_token},
      {"session", optional_json(channel.session)},
      {"status", channel_status_json(channel)},
      {"batches", std::move(batches)},
      {"row_count", channel.rows.size()},
  };
  if (with_rows) {
    json::array rows;
    rows.reserve(channel.rows.size());
    for (const auto& row : channel.rows) rows.emplace_back(row);
    out["rows"] = std::move(rows);
  }
  return out;
}

json::object request_json(const RecordedRequest& r) {
  json::array query;
  // The query and headers are written as [name, value] arrays, which keeps their order and any
  // repeated names that a JSON object could not hold.
  for (const auto& [k, v] : r.query) query.push_back(json::array{json::value(k), json::value(v)});
  json::array headers;
  for (const auto& h : r.headers)
    headers.push_back(json::array{json::value(h.name), json::value(h.value)});
  // A JSON string must be text, so body_text is null for a body that is not valid UTF-8.
  // body_base64 is always present.
  const bool text = codec::is_valid_utf8(r.body);
  return json::object{
      {"sequence", r.sequence},
      {"connection_id", r.connection_id},
      {"tls", r.tls},
      {"endpoint", r.endpoint},
      {"method", r.method},
      {"target", r.target},
      {"raw_path", r.raw_path},
      {"path", r.path},
      {"raw_query", r.raw_query},
      {"query", std::move(query)},
      {"headers", std::move(headers)},
      {"content_length", optional_json(r.content_length)},
      {"transfer_encoding", optional_json(r.transfer_encoding)},
      {"expect", optional_json(r.expect)},
      {"body_size", r.body_size},
      {"body_truncated", r.body_truncated},
      {"body_base64", codec::base64_encode(r.body)},
      {"body_text", text ? json::value(r.body) : json::value(nullptr)},
      {"status", r.status},
      {"scripted", r.scripted},
  };
}

// Uses the key names that apply_settings_json reads back. For example, the "pipe_key" key carries
// pipe_key_base64.
json::object settings_json(const ServiceSettings& s) {
  json::array tokens;
  for (const auto& t : s.accepted_base_tokens) tokens.emplace_back(t);
  json::object public_keys;
  for (const auto& [user, pem] : s.keypair_public_keys) public_keys[user] = pem;
  const PipeSettings& p = s.pipe;
  json::object pipe{
      {"pipe_key", p.pipe_key_base64},
      {"pipe_key_id", p.pipe_key_id},
      {"diversifier", p.diversifier},
      {"send_parameter_overrides", p.send_parameter_overrides},
      {"binary_input_format", optional_json(p.binary_input_format)},
      {"max_append_request_buffer_duration_ms",
       p.max_append_request_buffer_duration_ms
           ? json::value(*p.max_append_request_buffer_duration_ms)
           : json::value(nullptr)},
      {"rowset_stage_location", stage_json(p.rowset_stage_location_json)},
      {"durable_stage_location", stage_json(p.durable_stage_location_json)},
      {"stage_credentials_ttl_ms", p.stage_credentials_ttl_ms},
  };
  return json::object{
      {"account_host", s.account_host},
      {"scoped_token_ttl_seconds", s.scoped_token_ttl_seconds},
      {"accepted_base_tokens", std::move(tokens)},
      {"keypair_public_keys", std::move(public_keys)},
      {"check_session", s.check_session},
      {"send_session", s.send_session},
      {"pipe", std::move(pipe)},
      {"oauth", oauth_settings_json(s.oauth)},
      {"vumo_service_token", optional_json(s.vumo_service_token)},
  };
}

std::optional<std::string> apply_settings_json(const json::object& patch,
                                               ServiceSettings& settings) {
  // Works on a copy. Any refused key returns its message, and `settings` is left unchanged.
  ServiceSettings next = settings;
  const auto wrong = [](std::string_view key) {
    return "wrong kind of value for " + std::string(key);
  };
  for (const auto& [key, value] : patch) {
    if (key == "account_host") {
      if (!value.is_string()) return wrong(key);
      next.account_host = std::string(value.as_string());
    } else if (key == "scoped_token_ttl_seconds") {
      if (!value.is_int64()) return wrong(key);
      next.scoped_token_ttl_seconds = value.as_int64();
    } else if (key == "accepted_base_tokens") {
      if (!value.is_array()) return wrong(key);
      // The token list is replaced as a whole rather than merged, so [] leaves no accepted tokens.
      next.accepted_base_tokens.clear();
      for (const auto& t : value.as_array()) {
        if (!t.is_string()) return wrong(key);
        next.accepted_base_tokens.emplace_back(t.as_string());
      }
    } else if (key == "keypair_public_keys") {
      // The whole map is replaced; {} turns the key-pair check off again.
      if (!value.is_object()) return wrong(key);
      next.keypair_public_keys.clear();
      for (const auto& [user, pem] : value.as_object()) {
        if (!pem.is_string()) return wrong(key);
        std::string text(pem.as_string());
        // Each PEM is checked as it is read. One bad key refuses the whole patch.
        if (!is_public_key_pem(text)) {
          return "the public key of " + std::string(user) + " is not a PEM public key";
        }
        next.keypair_public_keys.emplace(std::string(user), std::move(text));
      }
    } else if (key == "check_session" || key == "send_session") {
      if (!value.is_bool()) return wrong(key);
      (key == "check_session" ? next.check_session : next.send_session) = value.as_bool();
    } else if (key == "oauth") {
      // The oauth value is checked and applied by apply_oauth_settings_json, and its problem text
      // is returned unchanged.
      if (auto problem = apply_oauth_settings_json(value, next.oauth)) return problem;
    } else if (key == "vumo_service_token") {
      // null clears the token and a string sets it. Any other kind is refused.
      if (!value.is_string() && !value.is_null()) return wrong(key);
      next.vumo_service_token =
          value.is_null() ? std::nullopt : std::optional<std::string>(value.as_string());
    } else if (key == "pipe") {
      if (!value.is_object()) return wrong(key);
      // Inside "pipe", only the keys that are named change, unlike the list and the map above. The
      // two stage locations take any JSON value and store it as text through text_of.
      PipeSettings& p = next.pipe;
      for (const auto& [pk, pv] : value.as_object()) {
        if (pk == "pipe_key" || pk == "pipe_key_id" || pk == "diversifier") {
          if (!pv.is_string()) return wrong(pk);
          (pk == "pipe_key"      ? p.pipe_key_base64
           : pk == "pipe_key_id" ? p.pipe_key_id
                                 : p.diversifier) = std::string(pv.as_string());
        } else if (pk == "send_parameter_overrides") {
          if (!pv.is_bool()) return wrong(pk);
          p.send_parameter_overrides = pv.as_bool();
        } else if (pk == "binary_input_format") {
          if (pv.is_null()) {
            p.binary_input_format.reset();
          } else if (pv.is_string()) {
            p.binary_input_format = std::string(pv.as_string());
          } else {
            return wrong(pk);
          }
        } else if (pk == "max_append_request_buffer_duration_ms") {
          if (pv.is_null()) {
            p.max_append_request_buffer_duration_ms.reset();
          } else if (pv.is_int64() && pv.as_int64() >= 0) {
            p.max_append_request_buffer_duration_ms = static_cast<uint64_t>(pv.as_int64());
          } else if (pv.is_uint64()) {
            p.max_append_request_buffer_duration_ms = pv.as_uint64();
          } else {
            return wrong(pk);
          }
        } else if (pk == "rowset_stage_location" || pk == "durable_stage_location") {
          (pk == "rowset_stage_location" ? p.rowset_stage_location_json
                                         : p.durable_stage_location_json) = text_of(pv);
        } else if (pk == "stage_credentials_ttl_ms") {
          // Only non-negative int64 values are accepted here, so a value above INT64_MAX is
          // refused, unlike the buffer duration above.
          if (!pv.is_int64() || pv.as_int64() < 0) return wrong(pk);
          p.stage_credentials_ttl_ms = static_cast<uint64_t>(pv.as_int64());
        } else {
          return "unknown pipe setting " + std::string(pk);
        }
      }
    } else {
      return "unknown setting " + std::string(key);
    }
  }
  // Reached only when every key has passed, so the new settings replace the old ones all at once.
  settings = std::move(next);
  return std::nullopt;
}

std::optional<Answer> answer_from_json(const json::value& value, std::string& error) {
  if (!value.is_object()) {
    error = "an answer is a JSON object";
    return std::nullopt;
  }
  Answer answer;
  for (const auto& [key, v] : value.as_object()) {
    if (key == "action") {
      // A non-string action is treated as the empty text, which then fails the checks below.
      const std::string_view a = v.is_string() ? std::string_view(v.as_string()) : "";
      if (a == "respond") {
        answer.action = AnswerAction::Respond;
      } else if (a == "real") {
        answer.action = AnswerAction::Real;
      } else if (a == "hang") {
        answer.action = AnswerAction::Hang;
      } else if (a == "drop") {
        answer.action = AnswerAction::Drop;
      } else {
        error = "action is one of respond, real, hang, drop";
        return std::nullopt;
      }
    } else if (key == "status") {
      // Any integer from 100 to 999 is accepted, so codes with no standard meaning can be
      // scripted.
      if (!v.is_int64() || v.as_int64() < 100 || v.as_int64() > 999) {
        error = "status is a number from 100 to 999";
        return std::nullopt;
      }
      answer.status = static_cast<uint16_t>(v.as_int64());
    } else if (key == "headers") {
      // Either [["name","value"], ...] (order and repeats kept) or {"name":"value"}.
      if (v.is_object()) {
        for (const auto& [name, hv] : v.as_object()) {
          if (!hv.is_string()) {
            error = "header values are text";
            return std::nullopt;
          }
          answer.headers.push_back({std::string(name), std::string(hv.as_string())});
        }
      } else if (v.is_array()) {
        for (const auto& pair : v.as_array()) {
          const auto* p = pair.if_array();
          // Each element must be an array of exactly two strings. Anything else refuses the whole
          // answer.
          if (p == nullptr || p->size() != 2 || !(*p)[0].is_string() || !(*p)[1].is_string()) {
            error = "headers are [name, value] pairs of text";
            return std::nullopt;
          }
          answer.headers.push_back(
              {std::string((*p)[0].as_string()), std::string((*p)[1].as_string())});
        }
      } else {
        error = "headers are a list of pairs or an object";
        return std::nullopt;
      }
    } else if (key == "body") {
      if (!v.is_string()) {
        error = "body is text (use body_base64 for bytes)";
        return std::nullopt;
      }
      // "body" and "body_base64" both write answer.body, so whichever key comes later in the
      // object wins.
      answer.body = std::string(v.as_string());
    } else if (key == "body_base64") {
      auto bytes = v.is_string() ? codec::base64_decode(v.as_string()) : std::nullopt;
      if (!bytes) {
        error = "body_base64 is standard Base64";
        return std::nullopt;
      }
      answer.body = std::move(*bytes);
    } else if (key == "delay_ms") {
      // 3,600,000 ms is one hour, which also keeps the cast to uint32_t in range.
      if (!v.is_int64() || v.as_int64() < 0 || v.as_int64() > 3'600'000) {
        error = "delay_ms is a number of milliseconds up to an hour";
        return std::nullopt;
      }
      answer.delay_ms = static_cast<uint32_t>(v.as_int64());
    } else {
      error = "unknown answer field " + std::string(key);
      return std::nullopt;
    }
  }
  // This runs after the loop, so a status given alongside a non-respond action is cleared to 0
  // whatever order the keys came in.
  if (answer.action != AnswerAction::Respond) answer.status = 0;
  return answer;
}

// ---- the admin endpoints --------------------------------------------------

std::variant<Outcome, AdminWait> ServiceState::handle_admin(const IncomingRequest& incoming) {
  // The whole admin call, including every handler below, runs with mutex_ held.
  std::lock_guard lock(mutex_);
  Request request(incoming);
  const std::string_view path = request.path;
  const std::string_view method = incoming.method;
  // Health and reset answer only their one method. Other methods fall through to the final 404.
  if (path == "/__admin/health" && method == "GET") return ok();
  if (path == "/__admin/reset" && method == "POST") {
    reset_locked();
    return ok();
  }
  // These paths accept any method, and their handlers refuse the methods they do not serve.
  if (path == "/__admin/state") return admin_state(request);
  if (path == "/__admin/script") return admin_script(request);
  // DELETE empties the recorded requests. Every other method lists them.
  if (path == "/__admin/requests") {
    if (method == "DELETE") {
      records_.clear();
      return ok();
    }
    return admin_requests(request);
  }
  if (path == "/__admin/wait" && method == "GET") {
    const auto count = parse_u64(request.query_value("count"));
    const auto timeout = parse_u64(request.query_value("timeout_ms"));
    std::optional<Endpoint> endpoint;
    if (auto name = request.query_value("endpoint")) {
      endpoint = endpoint_from_name(*name);
      // An unknown endpoint name is refused before count and timeout_ms are checked.
      if (!endpoint) return unknown_endpoint(*name);
    }
    // A count of 0 is allowed. A timeout above 600000 ms (ten minutes) is refused.
    if (!count || !timeout || *timeout > 600'000) {
      return admin_error(400, "count and timeout_ms (at most 600000) are required");
    }
    // Returns an AdminWait instead of an Outcome. It holds an absolute steady_clock deadline fixed
    // at this moment, and admin_wait_result turns such a wait into its answer.
    return AdminWait{*count, endpoint,
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout)};
  }
  if (path == "/__admin/tokens" && method == "POST") {
    return json_outcome(200,
                        json::object{{"token", make_scoped_token(settings_.account_host, "")}});
  }
  if (path == "/__admin/tokens/revoke" && method == "POST") {
    revoked_below_ = next_token_id_;
    return ok();
  }
  if (path == "/__admin/gcs/tokens" && method == "POST") {
    // The body must be a JSON object whose "token" is a non-empty string. Malformed JSON, a
    // missing key or "" all give the same 400.
    const auto body = parse_json(request.in.body);
    const auto* object = body ? body->if_object() : nullptr;
    const auto* token = object ? object->if_contains("token") : nullptr;
    if (token == nullptr || !token->is_string() || token->as_string().empty()) {
      return admin_error(400, "expected {\"token\": non-empty text}");
    }
    gcs_->accept_access_token(std::string(token->as_string()));
    return ok();
  }
  if (path == "/__admin/channels" && method == "GET") return admin_channels(request);
  if (path == "/__admin/channel") return admin_channel(request);
  if (path == "/__admin/channel/status" && method == "POST") return admin_channel_status(request);
  // Any path or method not matched above ends here.
  return admin_error(404, "unknown admin call");
}

Outcome ServiceState::admin_wait_result(const AdminWait& wait) const {
  // "ok" turns true once the requests counted by request_count reach the wanted count. The current
  // count is reported either way.
  const size_t count = request_count(wait.endpoint);
  return json_outcome(200, json::object{{"ok", count >= wait.count}, {"count", count}});
}

Outcome ServiceState::admin_state(const Request& request) {
  // PUT and POST both patch the settings, and both answer with the full settings after the patch.
  if (request.in.method == "GET") return json_outcome(200, settings_json(settings_));
  if (request.in.method != "PUT" && request.in.method != "POST") {
    return admin_error(405, "GET or PUT");
  }
  const auto body = parse_json(request.in.body);
  if (!body || !body->is_object()) return admin_error(400, "expected a JSON object");
  // apply_settings_json works on a copy, so a refused patch leaves settings_ unchanged.
  if (auto problem = apply_settings_json(body->as_object(), settings_))
    return admin_error(400, *problem);
  return json_outcome(200, settings_json(settings_));
}

Outcome ServiceState::admin_script(const Request& request) {
  if (request.in.method == "DELETE") {
    scripts_.clear();
    return ok();
  }
  if (request.in.method == "GET") {
    // The pending count adds up the answers in every script queue.
    size_t pending = 0;
    for (const auto& q : scripts_) pending += q.answers.size();
    return json_outcome(200, json::object{{"pending", pending}});
  }
  if (request.in.method != "POST") return admin_error(405, "GET, POST or DELETE");
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  if (object == nullptr) return admin_error(400, "expected a JSON object");
  Route route;
  // An "endpoint" name takes precedence over "method" and "path" when both are given.
  if (const auto* name = object->if_contains("endpoint")) {
    const auto endpoint = name->is_string() ? endpoint_from_name(name->as_string()) : std::nullopt;
    // text_of lets the error show a non-string endpoint value as JSON text.
    if (!endpoint) return unknown_endpoint(text_of(*name));
    route = Route::of(*endpoint);
  } else {
    const auto* m = object->if_contains("method");
    const auto* p = object->if_contains("path");
    if (m == nullptr || p == nullptr || !m->is_string() || !p->is_string()) {
      return admin_error(400, "name an endpoint, or a method and a path pattern");
    }
    route = Route{std::string(m->as_string()), std::string(p->as_string())};
  }
  uint32_t times = 1;
  if (const auto* t = object->if_contains("times")) {
    // times must be from 1 to 100000. Without it, the answers are queued once.
    if (!t->is_int64() || t->as_int64() < 1 || t->as_int64() > 100'000) {
      return admin_error(400, "times is a number from 1 to 100000");
    }
    times = static_cast<uint32_t>(t->as_int64());
  }
  std::vector<Answer> answers;
  std::string error;
  // An "answers" list takes precedence over "answer". An empty list queues nothing but still
  // answers ok.
  if (const auto* list = object->if_contains("answers")) {
    if (!list->is_array()) return admin_error(400, "answers is a list");
    for (const auto& a : list->as_array()) {
      auto answer = answer_from_json(a, error);
      if (!answer) return admin_error(400, error);
      answers.push_back(std::move(*answer));
    }
  } else if (const auto* one = object->if_contains("answer")) {
    auto answer = answer_from_json(*one, error);
    if (!answer) return admin_error(400, error);
    answers.push_back(std::move(*answer));
  } else {
    return admin_error(400, "give an answer or a list of answers");
  }
  // The whole list is repeated `times` times. Example: [A, B] with times 2 queues A, B, A, B.
  auto& queue = script_queue(route);
  for (uint32_t i = 0; i < times; ++i) {
    for (const auto& a : answers) queue.push_back(a);
  }
  return ok();
}

Outcome ServiceState::admin_requests(const Request& request) const {
  std::optional<std::string> endpoint = request.query_value("endpoint");
  // A record is listed only if its sequence is greater than `since`. With the default of 0, every
  // sequence from 1 upward is listed.
  const uint64_t since = parse_u64(request.query_value("since")).value_or(0);
  json::array list;
  for (const auto& r : records_) {
    // The endpoint filter compares the raw query text. An unknown name is not refused here; it
    // simply matches nothing.
    if (r.sequence <= since || (endpoint && r.endpoint != *endpoint)) continue;
    list.push_back(request_json(r));
  }
  return json_outcome(200, list);
}

Outcome ServiceState::admin_channels(const Request& request) const {
  // Rows are included only when the query value is exactly "true".
  const bool rows = request.query_value("rows") == "true";
  json::array list;
  for (const auto& [key, channel] : channels_)
    list.push_back(snapshot_json(channel.snapshot, rows));
  return json_outcome(200, list);
}

Outcome ServiceState::admin_channel(const Request& request) {
  std::string error;
  if (request.in.method == "GET") {
    // GET takes the key from the query string and answers with the full snapshot, rows included.
    const auto key = key_from_query(request, error);
    if (!key) return admin_error(400, error);
    const auto it = channels_.find(*key);
    if (it == channels_.end()) return admin_error(404, "no such channel");
    return json_outcome(200, snapshot_json(it->second.snapshot, true));
  }
  if (request.in.method != "POST") return admin_error(405, "GET or POST");
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  if (object == nullptr) return admin_error(400, "expected a JSON object");
  const auto key = key_from(*object, error);
  if (!key) return admin_error(400, error);
  std::optional<std::string> offset;
  // A missing or null offset_token leaves the committed offset empty. Any other non-string value
  // is refused.
  if (const auto* o = object->if_contains("offset_token"); o != nullptr && !o->is_null()) {
    if (!o->is_string()) return admin_error(400, "offset_token is text or null");
    offset = std::string(o->as_string());
  }
  bool uncommitted = false;
  if (const auto* u = object->if_contains("uncommitted_data"); u != nullptr) {
    if (!u->is_bool()) return admin_error(400, "uncommitted_data is a boolean");
    uncommitted = u->as_bool();
  }
  // The channel returned by new_channel gets the given committed offset and uncommitted flag, plus
  // a newly rotated continuation token. The response leaves out the rows.
  Channel& channel = new_channel(*key);
  channel.snapshot.status.last_committed_offset_token = std::move(offset);
  channel.snapshot.uncommitted_data = uncommitted;
  rotate_continuation_token(channel);
  return json_outcome(200, snapshot_json(channel.snapshot, false));
}

Outcome ServiceState::admin_channel_status(const Request& request) {
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  if (object == nullptr) return admin_error(400, "expected a JSON object");
  std::string error;
  const auto key = key_from(*object, error);
  if (!key) return admin_error(400, error);
  const auto* status = object->if_contains("status");
  // The "status" value must be a JSON object. It is applied as a patch by apply_status_json.
  if (status == nullptr || !status->is_object()) return admin_error(400, "status is an object");
  const auto it = channels_.find(*key);
  // Only a channel that already exists can be patched. Unlike POST /__admin/channel, this call
  // never creates one.
  if (it == channels_.end()) return admin_error(404, "no such channel");
  // apply_status_json commits all the fields or none, so a refused patch leaves the channel's
  // status unchanged.
  if (auto problem = apply_status_json(status->as_object(), it->second.snapshot.status)) {
    return admin_error(400, *problem);
  }
  return json_outcome(200, snapshot_json(it->second.snapshot, false));
}

}  // namespace orrery::local_service
