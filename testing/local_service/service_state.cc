/*
 * Keeps the local service's shared state behind one mutex: the route table, scripted answers,
 * recorded requests, settings, channels, issued tokens and the own object store.
 * ServiceState::handle turns each IncomingRequest into a Request, which decodes the path and query
 * and finds the endpoint and channel key from kRoutes. It then records the request and either
 * plays the next matching scripted Answer or calls real_answer. The admin methods each take mutex_
 * themselves, while reset_locked and the endpoint code reached from handle run with it already
 * held. After each handled request, handle wakes the waiters in wait_for_requests through
 * recorded_.
 */
#include "service_state.h"

#include <algorithm>
#include <array>

#include "codec.h"
#include "gcs_store.h"
#include "internal.h"

namespace orrery::local_service {
namespace {

constexpr std::string_view kAdminPrefix = "/__admin/";
constexpr std::string_view kOwnStageBucket = "orrery-stage";

struct RouteInfo {
  Endpoint endpoint;
  std::string_view method;
  std::string_view pattern;
};

// Route::of indexes this table by the numeric value of Endpoint, and endpoint_name indexes kNames
// the same way. Both orders must therefore follow the enum. Patterns are matched against the raw,
// still-encoded path.
constexpr std::array<RouteInfo, 10> kRoutes{{
    {Endpoint::HostLookup, "GET", "/v2/streaming/hostname"},
    {Endpoint::ScopedToken, "POST", "/oauth/token"},
    {Endpoint::PipeInfo, "POST", "/v2/streaming/databases/*/schemas/*/pipes/*:pipe-info"},
    {Endpoint::OpenChannel, "PUT", "/v2/streaming/databases/*/schemas/*/pipes/*/channels/*"},
    {Endpoint::DropChannel, "DELETE", "/v2/streaming/databases/*/schemas/*/pipes/*/channels/*"},
    {Endpoint::ChannelStatus, "POST",
     "/v2/streaming/databases/*/schemas/*/pipes/*:bulk-channel-status"},
    {Endpoint::InsertRows, "POST",
     "/v2/streaming/data/databases/*/schemas/*/pipes/*/channels/*/rows"},
    {Endpoint::InsertFileFragments, "POST",
     "/v2/streaming/data/databases/*/schemas/*/pipes/*/channels/*/filebuffer"},
    {Endpoint::Telemetry, "POST", "/telemetry/send/sessionless"},
    {Endpoint::OAuthToken, "POST", "/oauth/token-request"},
}};

constexpr std::array<std::string_view, 10> kNames{"get_subdomain_name", "refresh_scoped_token",
                                                  "get_pipe_info",      "open_channel",
                                                  "drop_channel",       "get_channel_status_batch",
                                                  "insert_rows",        "insert_file_fragments",
                                                  "send_telemetry",     "oauth_token"};

// '*' matches any run of characters other than '/'.
bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (size_t i = 0;; ++i) {
      if (glob_match(pattern.substr(1), text.substr(i))) return true;
      if (i == text.size() || text[i] == '/') return false;
    }
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob_match(pattern.substr(1), text.substr(1));
}

// Empty parts are kept and there is always at least one: "/v2/x" gives ["", "v2", "x"], and "a&"
// gives ["a", ""].
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string hex_suffix() { return codec::hex(codec::random_bytes(4)); }

// A fixed S3 description with literal credentials, located at "orrery-stage/<path>".
std::string default_stage(std::string_view path) {
  boost::json::object creds{{"AWS_KEY_ID", "local-key-id"},
                            {"AWS_SECRET_KEY", "local-secret-key"},
                            {"AWS_TOKEN", "local-session-token"}};
  boost::json::object stage{{"location_type", "S3"},
                            {"use_s3_regional_url", false},
                            {"location", std::string("orrery-stage/") + std::string(path)},
                            {"region", "us-east-1"},
                            {"storage_account", nullptr},
                            {"storage_endpoint", nullptr},
                            {"bucket_name", "orrery-stage"},
                            {"path_prefix", path},
                            {"use_fips", false},
                            {"creds", std::move(creds)}};
  return boost::json::serialize(stage);
}

// A stage on this service's own Google Cloud Storage store, which accepts
// `token` for uploads.
std::string own_gcs_stage(std::string_view path, const std::string& token) {
  // The credentials carry the token that the constructor and reset_locked register with gcs_, so
  // uploads to this stage are accepted by the service's own store.
  boost::json::object stage{{"location_type", "GCS"},
                            {"use_s3_regional_url", false},
                            {"location", std::string(kOwnStageBucket) + "/" + std::string(path)},
                            {"region", "local"},
                            {"creds", boost::json::object{{"GCS_ACCESS_TOKEN", token}}}};
  return boost::json::serialize(stage);
}

// `own_stage_token` empty: S3 placeholder stages; else both stages on the
// own store.
ServiceSettings default_settings(const std::string& own_stage_token) {
  ServiceSettings settings;
  // Each call draws a new 32-byte pipe key and diversifier, so reset_locked hands clients fresh
  // values.
  settings.pipe.pipe_key_base64 = codec::base64_encode(codec::random_bytes(32));
  settings.pipe.diversifier = "div-" + hex_suffix();
  const bool own = !own_stage_token.empty();
  settings.pipe.rowset_stage_location_json =
      own ? own_gcs_stage("rowset", own_stage_token) : default_stage("rowset");
  settings.pipe.durable_stage_location_json =
      own ? own_gcs_stage("durable", own_stage_token) : default_stage("durable");
  return settings;
}

// Returns a copy of the first header whose name matches case-insensitively; later duplicates are
// ignored here.
std::optional<Header> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h;
  }
  return std::nullopt;
}

}  // namespace

// ---- small public pieces --------------------------------------------------

std::string_view endpoint_name(Endpoint endpoint) { return kNames[static_cast<size_t>(endpoint)]; }

// A linear scan over kNames; an unknown name gives nullopt.
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Endpoint>(i);
  }
  return std::nullopt;
}

Route Route::of(Endpoint endpoint) {
  const auto& info = kRoutes[static_cast<size_t>(endpoint)];
  return Route{std::string(info.method), std::string(info.pattern)};
}

bool Route::matches(std::string_view request_method, std::string_view raw_path) const {
  // A method of "*" matches any request method, which lets a script cover every method on a path.
  return (method == "*" || method == request_method) && glob_match(path_pattern, raw_path);
}

Answer Answer::respond(uint16_t status, std::string body, std::vector<Header> headers) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// Same body and headers as error_outcome, but packed as a scripted Answer.
Answer Answer::error(uint16_t status, std::string_view code, std::string_view message) {
  const Outcome o = error_outcome(status, code, message);
  return respond(status, o.body, o.headers);
}

Answer Answer::real(uint32_t delay_ms) {
  Answer a;
  a.action = AnswerAction::Real;
  a.delay_ms = delay_ms;
  return a;
}

// Status 0 stands for "no HTTP response": handle also records 0 for every action other than
// Respond.
Answer Answer::hang() {
  Answer a;
  a.action = AnswerAction::Hang;
  a.status = 0;
  return a;
}

Answer Answer::drop(uint32_t delay_ms) {
  Answer a;
  a.action = AnswerAction::Drop;
  a.status = 0;
  a.delay_ms = delay_ms;
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto h = find_header(headers, name);
  return h ? std::optional<std::string>(h->value) : std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) values.push_back(h.value);
  }
  return values;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// ---- shared helpers -------------------------------------------------------

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only ASCII A–Z are folded; every other byte, UTF-8 included, must be equal.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Any parse error, including empty text, gives nullopt instead of throwing.
std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

Outcome json_outcome(uint16_t status, const boost::json::value& body) {
  Outcome o;
  o.status = status;
  o.headers.push_back({"Content-Type", "application/json"});
  o.body = boost::json::serialize(body);
  return o;
}

Outcome error_outcome(uint16_t status, std::string_view code, std::string_view message) {
  return json_outcome(status, boost::json::object{{"code", code}, {"message", message}});
}

boost::json::value optional_json(const std::optional<std::string>& value) {
  if (value) return boost::json::value(*value);
  return nullptr;
}

// ---- request parsing ------------------------------------------------------

ServiceState::Request::Request(const IncomingRequest& request) : in(request) {
  // The target is split at the first '?'. raw_query stays empty both without a '?' and when the
  // '?' ends the target.
  const std::string_view target = request.target;
  const size_t q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) raw_query = std::string(target.substr(q + 1));

  // If decoding fails, target_ok is cleared but the raw path is kept, so routing and recording
  // still work; handlers decide what to do through target_ok.
  if (auto decoded = codec::percent_decode(raw_path, false)) {
    path = std::move(*decoded);
  } else {
    target_ok = false;
    path = raw_path;
  }
  if (!raw_query.empty()) {
    // Undecodable pairs clear target_ok and are skipped. Repeated names are kept in order, and
    // query_value returns the first.
    for (const auto part : split(raw_query, '&')) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      auto name = codec::percent_decode(part.substr(0, eq), false);
      auto value = codec::percent_decode(
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), false);
      if (!name || !value) {
        target_ok = false;
        continue;
      }
      query.emplace_back(std::move(*name), std::move(*value));
    }
  }

  // known_path is set by a matching pattern whatever the method, while endpoint needs the method
  // too. So "GET /oauth/token" has known_path set but no endpoint, which tells a wrong method
  // apart from an unknown path.
  for (const auto& info : kRoutes) {
    if (!glob_match(info.pattern, raw_path)) continue;
    known_path = true;
    if (info.method == request.method) endpoint = info.endpoint;
  }
  if (!known_path) return;

  // Names in the path are percent-encoded segments; a pipe segment carries
  // its ":pipe-info" or ":bulk-channel-status" suffix after the last ':'.
  const auto segments = split(raw_path, '/');
  // "/v2/streaming/databases/D/schemas/S/pipes/P/channels/C" splits to "" then v2, streaming,
  // databases, D, and so on, putting D at 4, S at 6, P at 8 and C at 10. A "data" path has one
  // more segment in front, so base is 5.
  const bool data = segments.size() > 3 && segments[3] == "data";
  const size_t base = data ? 5 : 4;  // index of the database name
  const auto decode = [this](std::string_view raw) {
    auto decoded = codec::percent_decode(raw, false);
    if (!decoded) target_ok = false;
    return decoded.value_or(std::string(raw));
  };
  // A pipe needs base+5 segments, so the hostname, token and telemetry paths leave key empty. When
  // the pipe is the last segment, as in ".../pipes/P:pipe-info" (9 segments with base 4), the
  // suffix after the last ':' is cut, giving "P".
  if (segments.size() > base + 4) {
    key.database = decode(segments[base]);
    key.schema = decode(segments[base + 2]);
    std::string_view pipe = segments[base + 4];
    if (segments.size() == base + 5) pipe = pipe.substr(0, pipe.rfind(':'));
    key.pipe = decode(pipe);
    // Only channel paths, which have a segment at base+6, set the channel.
    if (segments.size() > base + 6) key.channel = decode(segments[base + 6]);
  }
}

std::optional<std::string> ServiceState::Request::header(std::string_view name) const {
  const auto h = find_header(in.headers, name);
  return h ? std::optional<std::string>(h->value) : std::nullopt;
}

std::vector<std::string> ServiceState::Request::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : in.headers) {
    if (iequals(h.name, name)) values.push_back(h.value);
  }
  return values;
}

std::optional<std::string> ServiceState::Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// ---- the state ------------------------------------------------------------

ServiceState::ServiceState(const Options& options)
    : full_body_limit_(options.full_body_limit),
      body_prefix_limit_(options.body_prefix_limit),
      keep_rows_(options.keep_rows),
      lean_(options.lean),
      token_key_(codec::random_bytes(32)),
      own_stage_token_(options.own_stage ? "local-stage-" + codec::hex(codec::random_bytes(16))
                                         : std::string()),
      settings_(default_settings(own_stage_token_)),
      gcs_(std::make_unique<GcsStore>()) {
  // default_settings reads own_stage_token_ in the initialiser list, so own_stage_token_ has to be
  // declared before settings_. Without own_stage the token is empty and the stages stay on S3.
  if (options.own_stage) gcs_->accept_access_token(own_stage_token_);
}

ServiceState::~ServiceState() = default;

bool ServiceState::is_admin_target(std::string_view target) {
  // A target shorter than the prefix yields a shorter substring, which compares unequal, so it is
  // not an admin target.
  return target.substr(0, kAdminPrefix.size()) == kAdminPrefix;
}

// Bodies up to full_body_limit_ are kept whole; longer ones keep only body_prefix_limit_ bytes and
// set body_truncated, while body_size keeps the true length. For example, with limits 1000 and
// 100, a 5000-byte body records 100 bytes and body_size 5000.
RecordedRequest ServiceState::record(const Request& request) const {
  const IncomingRequest& in = request.in;
  RecordedRequest r;
  r.sequence = request.sequence;
  r.connection_id = in.connection_id;
  r.tls = in.tls;
  if (request.endpoint) r.endpoint = std::string(endpoint_name(*request.endpoint));
  r.method = in.method;
  r.target = in.target;
  r.raw_path = request.raw_path;
  r.path = request.path;
  r.raw_query = request.raw_query;
  r.query = request.query;
  r.headers = in.headers;
  r.content_length = in.content_length;
  r.transfer_encoding = in.transfer_encoding;
  r.expect = in.expect;
  r.body_size = in.body.size();
  if (in.body.size() <= full_body_limit_) {
    r.body = in.body;
  } else {
    r.body = in.body.substr(0, body_prefix_limit_);
    r.body_truncated = true;
  }
  return r;
}

// Queues are tried in creation order. Empty queues are passed over, so a later queue whose route
// matches the same request can still answer. Each call consumes at most one answer.
std::optional<Answer> ServiceState::take_scripted_answer(const Request& request) {
  for (auto& queue : scripts_) {
    if (!queue.answers.empty() && queue.route.matches(request.in.method, request.raw_path)) {
      Answer answer = std::move(queue.answers.front());
      queue.answers.pop_front();
      return answer;
    }
  }
  return std::nullopt;
}

// For insert requests, a scripted answer's x-corvane-session header becomes the stored channel's
// session. Nothing changes when the channel is unknown or the header is absent.
void ServiceState::adopt_scripted_session(const Request& request, const Answer& answer) {
  if (request.endpoint != Endpoint::InsertRows &&
      request.endpoint != Endpoint::InsertFileFragments) {
    return;
  }
  const auto session = find_header(answer.headers, "x-corvane-session");
  const auto it = channels_.find(request.key);
  if (session && it != channels_.end()) it->second.snapshot.session = session->value;
}

Outcome ServiceState::handle(IncomingRequest incoming) {
  Request request(incoming);
  // read_ahead runs before mutex_ is taken. body_to_take points into incoming, which lives until
  // handle returns.
  request.body_to_take = &incoming.body;
  read_ahead(request);
  std::unique_lock lock(mutex_);
  request.sequence = next_sequence_++;
  records_.push_back(record(request));
  // An index is kept rather than a reference, because records_ may reallocate before the record is
  // completed below.
  const size_t index = records_.size() - 1;

  Outcome outcome;
  std::optional<Answer> scripted = take_scripted_answer(request);
  if (scripted && scripted->action != AnswerAction::Real) {
    adopt_scripted_session(request, *scripted);
    outcome.action = scripted->action;
    outcome.status = scripted->status;
    outcome.headers = std::move(scripted->headers);
    outcome.body = std::move(scripted->body);
    outcome.delay_ms = scripted->delay_ms;
  } else {
    outcome = real_answer(request);
    // A Real script lets the service answer normally and only adds its delay.
    if (scripted) outcome.delay_ms = scripted->delay_ms;
  }
  RecordedRequest& recorded = records_[index];
  recorded.scripted = scripted.has_value();
  recorded.status = outcome.action == AnswerAction::Respond ? outcome.status : 0;
  // Unlocking before notify_all lets woken waiters take mutex_ at once.
  lock.unlock();
  recorded_.notify_all();
  return outcome;
}

// Queues are keyed on the exact method and pattern text, created on demand and removed only by
// clear_scripts or reset. Creation order sets their priority in take_scripted_answer.
std::deque<Answer>& ServiceState::script_queue(const Route& route) {
  for (auto& queue : scripts_) {
    if (queue.route.method == route.method && queue.route.path_pattern == route.path_pattern) {
      return queue.answers;
    }
  }
  scripts_.push_back(ScriptQueue{route, {}});
  return scripts_.back().answers;
}

void ServiceState::script(const Route& route, Answer answer, uint32_t times) {
  std::lock_guard lock(mutex_);
  auto& queue = script_queue(route);
  // times of 0 still creates an empty queue for the route.
  for (uint32_t i = 0; i < times; ++i) queue.push_back(answer);
}

void ServiceState::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

size_t ServiceState::pending_answers() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& q : scripts_) count += q.answers.size();
  return count;
}

std::vector<RecordedRequest> ServiceState::requests(std::optional<Endpoint> endpoint) const {
  std::lock_guard lock(mutex_);
  // The whole vector is copied under the lock, so callers get a stable snapshot.
  if (!endpoint) return records_;
  std::vector<RecordedRequest> selected;
  const std::string_view name = endpoint_name(*endpoint);
  for (const auto& r : records_) {
    if (r.endpoint == name) selected.push_back(r);
  }
  return selected;
}

size_t ServiceState::request_count(std::optional<Endpoint> endpoint) const {
  std::lock_guard lock(mutex_);
  if (!endpoint) return records_.size();
  const std::string_view name = endpoint_name(*endpoint);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(),
                    [&](const RecordedRequest& r) { return r.endpoint == name; }));
}

// The predicate is checked at once and after each notify. It returns false if the timeout passes
// first. Records made before the call count toward the total.
bool ServiceState::wait_for_requests(std::optional<Endpoint> endpoint, size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] {
    if (!endpoint) return records_.size() >= count;
    const std::string_view name = endpoint_name(*endpoint);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
             return r.endpoint == name;
           })) >= count;
  });
}

void ServiceState::clear_requests() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ServiceSettings ServiceState::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void ServiceState::update_settings(const std::function<void(ServiceSettings&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(settings_);
}

void ServiceState::reset_locked() {
  // The caller must hold mutex_. The new settings carry a fresh pipe key but the same own-stage
  // token. Setting revoked_below_ to next_token_id_ marks every scoped token issued so far as
  // revoked without restarting the jti counter.
  settings_ = default_settings(own_stage_token_);
  scripts_.clear();
  records_.clear();
  channels_.clear();
  revoked_below_ = next_token_id_;
  gcs_->reset();
  if (!own_stage_token_.empty()) gcs_->accept_access_token(own_stage_token_);
  oauth_access_tokens_.clear();
}

void ServiceState::reset() {
  std::lock_guard lock(mutex_);
  reset_locked();
}

std::string ServiceState::issue_scoped_token() {
  std::lock_guard lock(mutex_);
  // A token scoped to account_host with no role.
  return make_scoped_token(settings_.account_host, "");
}

void ServiceState::revoke_scoped_tokens() {
  std::lock_guard lock(mutex_);
  revoked_below_ = next_token_id_;
}

std::string ServiceState::make_scoped_token(const std::string& scope, const std::string& role) {
  // The token is an HS256 JWT signed with token_key_, which is random per ServiceState. jti comes
  // from next_token_id_, the counter that revoked_below_ is taken from. For example, a ttl of 3600
  // at now_s 1000 gives exp 4600.
  const int64_t now_s = now_ms() / 1000;
  boost::json::object claims{
      {"iss", "orrery-local-service"}, {"sub", settings_.account_host}, {"scope", scope}};
  if (!role.empty()) claims["role"] = role;
  claims["iat"] = now_s;
  claims["exp"] = now_s + settings_.scoped_token_ttl_seconds;
  claims["jti"] = next_token_id_++;
  const std::string signing_input = codec::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") +
                                    "." + codec::base64url_encode(boost::json::serialize(claims));
  return signing_input + "." +
         codec::base64url_encode(codec::hmac_sha256(token_key_, signing_input));
}

ServiceState::Channel& ServiceState::new_channel(const ChannelKey& key) {
  // operator[] creates the entry, and the assignment wipes any existing channel under the same
  // key, so reopening starts from default state.
  Channel& channel = channels_[key];
  channel = Channel{};
  channel.snapshot.key = key;
  channel.snapshot.status.created_on_ms = now_ms();
  return channel;
}

void ServiceState::rotate_continuation_token(Channel& channel) {
  // Gives "ct_<open_count>_<n>_<8 hex chars>". token_sequence is pre-incremented, so each call
  // yields a new n.
  channel.snapshot.continuation_token = "ct_" + std::to_string(channel.snapshot.open_count) + "_" +
                                        std::to_string(++channel.token_sequence) + "_" +
                                        hex_suffix();
}

// An admin shortcut: it creates or replaces the channel with the given committed offset and gives
// it a continuation token.
void ServiceState::create_channel(const ChannelKey& key, std::optional<std::string> offset_token) {
  std::lock_guard lock(mutex_);
  Channel& channel = new_channel(key);
  channel.snapshot.status.last_committed_offset_token = std::move(offset_token);
  rotate_continuation_token(channel);
}

bool ServiceState::update_channel_status(const ChannelKey& key,
                                         const std::function<void(ChannelStatus&)>& edit) {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(key);
  if (it == channels_.end()) return false;
  edit(it->second.snapshot.status);
  return true;
}

bool ServiceState::set_uncommitted_data(const ChannelKey& key, bool uncommitted) {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(key);
  if (it == channels_.end()) return false;
  it->second.snapshot.uncommitted_data = uncommitted;
  return true;
}

// Returns a copy of the snapshot, taken under the lock.
std::optional<ChannelSnapshot> ServiceState::channel(const ChannelKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(key);
  if (it == channels_.end()) return std::nullopt;
  return it->second.snapshot;
}

std::vector<ChannelSnapshot> ServiceState::channels() const {
  std::lock_guard lock(mutex_);
  std::vector<ChannelSnapshot> all;
  all.reserve(channels_.size());
  for (const auto& [key, channel] : channels_) all.push_back(channel.snapshot);
  return all;
}

}  // namespace orrery::local_service
