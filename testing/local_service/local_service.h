#pragma once

// The local service: our own implementation of the Corvane service's REST
// endpoints, served on loopback for the tests and the demo. It answers the
// account host lookup, the scoped-token exchange, pipe information, channel
// open/drop/bulk status, rows, file-fragment registration and telemetry as the
// service would, checks what the service checks (its own scoped tokens, the
// continuation-token chain, the session echo, payload sizes), keeps the rows
// it accepted per channel, and records every request. Each endpoint can be
// scripted with canned answers (status, headers, body, delay, hang, dropped
// connection) that take precedence over its real behaviour.
//
// This header is free of Boost and OpenSSL so that any test can include it.
// Every method of LocalService is safe to call from any thread, concurrently
// with the service's own I/O threads; start and stop belong to its owner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::local_service {

class GcsStore;
class TestCa;
class ServiceState;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The endpoints of the service, named by the API names the client uses.
enum class Endpoint : uint8_t {
  HostLookup,     // GET  /v2/streaming/hostname                    "get_subdomain_name"
  ScopedToken,    // POST /oauth/token                              "refresh_scoped_token"
  PipeInfo,       // POST .../pipes/{pipe}:pipe-info                 "get_pipe_info"
  OpenChannel,    // PUT  .../pipes/{pipe}/channels/{channel}        "open_channel"
  DropChannel,    // DELETE the same path                            "drop_channel"
  ChannelStatus,  // POST .../pipes/{pipe}:bulk-channel-status       "get_channel_status_batch"
  InsertRows,     // POST /v2/streaming/data/.../channels/{c}/rows   "insert_rows"
  InsertFileFragments,  // POST /v2/streaming/data/.../channels/{c}/filebuffer
                        // "insert_file_fragments"
  Telemetry,            // POST /telemetry/send/sessionless               "send_telemetry"
  OAuthToken,           // POST /oauth/token-request: the OAuth identity provider's token
                        // endpoint                                      "oauth_token"
};

// The API name of an endpoint ("insert_rows", ...); the elastic variants of the
// data calls share the route of the regular ones.
std::string_view endpoint_name(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

// Which requests a scripted answer applies to. `method` is an HTTP method or
// "*"; `path_pattern` is matched against the raw path (without the query), a
// '*' standing for any run of characters other than '/'.
struct Route {
  std::string method;
  std::string path_pattern;

  static Route of(Endpoint endpoint);
  bool matches(std::string_view method, std::string_view raw_path) const;
};

enum class AnswerAction : uint8_t {
  Respond,  // send status, headers and body
  Real,     // run the endpoint's real behaviour (after the delay)
  Hang,     // read the request, never answer; the connection stays open until the client gives up
  Drop,     // read the request, then close the connection without answering
};

struct Answer {
  AnswerAction action = AnswerAction::Respond;
  uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  uint32_t delay_ms = 0;  // wait before acting (Respond, Real, Drop)

  static Answer respond(uint16_t status, std::string body = {}, std::vector<Header> headers = {});
  // A service error body {"code":...,"message":...} with Content-Type application/json.
  static Answer error(uint16_t status, std::string_view code, std::string_view message);
  static Answer real(uint32_t delay_ms = 0);
  static Answer hang();
  static Answer drop(uint32_t delay_ms = 0);
};

struct RecordedRequest {
  uint64_t sequence = 0;       // 1, 2, ... in arrival order (admin requests are not recorded)
  uint64_t connection_id = 0;  // same value for requests on one kept-alive connection
  bool tls = false;
  std::string endpoint;  // API name of the matched route, empty for an unknown route
  std::string method;
  std::string target;    // request target as sent
  std::string raw_path;  // target before '?'
  std::string path;      // raw_path percent-decoded
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
  std::vector<Header> headers;                             // in order, every value
  std::optional<std::string> content_length;               // the header as sent
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> expect;
  uint64_t body_size = 0;
  std::string body;  // the whole body, or its first bytes when body_truncated
  bool body_truncated = false;
  uint16_t status = 0;  // status answered; 0 when hung, dropped or not answered yet
  bool scripted = false;

  // First value of a header (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  // First value of a query parameter.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct PipeSettings {
  std::string pipe_key_base64;  // 32 random bytes at start-up
  std::string pipe_key_id = "1";
  std::string diversifier;
  bool send_parameter_overrides = true;
  std::optional<std::string> binary_input_format = "BASE64";  // key left out when absent
  std::optional<uint64_t> max_append_request_buffer_duration_ms;
  // Stage locations as JSON objects, sent unchanged except that
  // "expiry_time_ms" is filled in (now + stage_credentials_ttl_ms) when absent
  // and that each client (each scoped token) is given a path of its own: one
  // more step, "client-<token id>", at the end of a "location" that names a
  // path and of a non-empty "path_prefix".
  std::string rowset_stage_location_json;
  std::string durable_stage_location_json;
  uint64_t stage_credentials_ttl_ms = 3'600'000;
};

// The OAuth identity provider's token endpoint (RFC 6749): the refresh-token
// grant with the client's id and secret in HTTP Basic authorization, the
// client-credentials grant with both in the form.
struct OAuthSettings {
  std::string client_id = "local-oauth-client";
  std::string client_secret = "local-oauth-secret";
  // The refresh token the refresh-token grant must present; empty refuses
  // that grant.
  std::string refresh_token = "local-refresh-token";
  // Answer a refresh-token grant with a new refresh token, which replaces
  // the one presented.
  bool rotate_refresh_token = false;
  // "expires_in" of every answer; none leaves the member out.
  std::optional<int64_t> access_token_expires_in = 3600;
  // Base-manager calls with token type OAUTH must carry an access token this
  // endpoint issued (since the last reset).
  bool require_issued_access_token = false;
};

struct ServiceSettings {
  // Answer of the account host lookup: the host of every later management and
  // data call. Tests on loopback keep 127.0.0.1 (or localhost).
  std::string account_host = "127.0.0.1";
  int64_t scoped_token_ttl_seconds = 3600;
  // Base-manager tokens accepted by the host lookup, the exchange and
  // telemetry; empty accepts any non-empty bearer token.
  std::vector<std::string> accepted_base_tokens;
  // Key-pair users: "ACCOUNT.USER" -> PEM public key (SubjectPublicKeyInfo).
  // When any is registered, a KEYPAIR_JWT base token must be an RS256 JWT
  // signed by the key registered for its "sub", with that key's SHA-256
  // fingerprint in "iss", and unexpired ("exp" in milliseconds).
  std::map<std::string, std::string> keypair_public_keys;
  bool check_session = true;  // refuse a data call whose session header is not the last one issued
  bool send_session = true;   // answer data calls with a new "x-corvane-session" value
  PipeSettings pipe;
  OAuthSettings oauth;
  // When set, every service call must carry "x-corvane-vumo-token" with this
  // value (the service token of a Vumo container job).
  std::optional<std::string> vumo_service_token;
};

struct ChannelKey {
  std::string database;
  std::string schema;
  std::string pipe;
  std::string channel;
  auto operator<=>(const ChannelKey&) const = default;
};

// The status the service reports for a channel.
struct ChannelStatus {
  std::string channel_status_code = "SUCCESS";
  std::optional<std::string> last_committed_offset_token;
  int64_t created_on_ms = 0;
  int64_t rows_inserted = 0;
  int64_t rows_parsed = 0;
  int64_t rows_error_count = 0;
  std::optional<std::string> last_error_offset_upper_bound;
  std::optional<std::string> last_error_message;
  std::optional<int64_t> last_error_timestamp_ms;
  std::optional<int64_t> corvane_avg_processing_latency_ms;
};

// One data registration the service accepted, in acceptance order.
struct AcceptedBatch {
  enum class Kind : uint8_t { Rows, FileFragment } kind = Kind::Rows;
  uint64_t request_sequence = 0;
  bool elastic = false;
  std::string start_offset_token;
  std::string end_offset_token;
  uint64_t row_count = 0;
  uint64_t payload_bytes = 0;  // decoded rows bytes, or the fragment's file length
  std::string fragment_json;   // the fragment record as sent (file fragments)
};

struct ChannelSnapshot {
  ChannelKey key;
  ChannelStatus status;
  bool dropped = false;
  // Rows the service holds for the channel and has not committed yet: an open
  // with fail_on_uncommitted_rows true is refused with 409
  // "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"; an open with false discards them.
  bool uncommitted_data = false;
  uint64_t open_count = 0;
  std::string continuation_token;
  std::optional<std::string> session;
  std::vector<AcceptedBatch> batches;
  std::vector<std::string> rows;  // every accepted row, in order (when rows are kept)
};

struct Options {
  bool tls = false;  // HTTPS with a leaf certificate of `ca` (127.0.0.1, ::1, localhost)
  std::shared_ptr<const TestCa> ca;    // default: TestCa::process_wide()
  uint16_t port = 0;                   // 0: an ephemeral port
  uint32_t threads = 0;                // I/O threads; 0: 2, or 8 when lean
  uint64_t full_body_limit = 1 << 20;  // bodies up to this size are recorded whole
  uint64_t body_prefix_limit = 4096;   // larger ones by their first bytes
  bool keep_rows = true;               // keep every accepted row (benchmarks may turn this off)
  // Both default stages on the service's own Google Cloud Storage store
  // (bucket "orrery-stage", an upload token of its own), which a client
  // reaches with this service as its https proxy: a CONNECT to
  // kOwnStageAuthority is answered here, with TLS under a certificate of
  // `ca` for that host. Off: S3 placeholder stages, and CONNECT is refused.
  // With `tls` as well, a plain connection is taken too, for that CONNECT
  // only (https_proxy=http://127.0.0.1:<port>).
  bool own_stage = false;
  // For benchmarks, so that the service is not what they measure and its
  // memory stays flat however much is sent: no rows kept and no request
  // bodies recorded (whatever keep_rows and the limits above say), 8 I/O
  // threads unless `threads` is set, and a stored file forgotten once a
  // fragment spanning it whole has been accepted (registering it again is
  // refused as not in its stage). Every check and answer stays as it is.
  bool lean = false;
};

// The store's host and port as a client names them in its CONNECT request.
inline constexpr std::string_view kOwnStageAuthority = "storage.googleapis.com:443";

class LocalService {
 public:
  explicit LocalService(Options options = {});
  ~LocalService();  // stops
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Binds 127.0.0.1 and starts serving on the service's own threads.
  [[nodiscard]] bool start(std::string* error = nullptr);
  // Closes the listener and every connection and joins the threads. Idempotent.
  void stop();

  uint16_t port() const;
  std::string scheme() const;    // "http" or "https"
  std::string base_url() const;  // scheme://127.0.0.1:port
  // PEM of the CA that signed the server certificate (empty for plain HTTP).
  std::string ca_certificate_pem() const;

  // Scripting: answers are taken in order, first matching route first; an
  // endpoint without a pending answer behaves as the real service.
  void script(const Route& route, Answer answer, uint32_t times = 1);
  void script(Endpoint endpoint, Answer answer, uint32_t times = 1);
  void clear_scripts();
  size_t pending_answers() const;

  // Recording.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  size_t request_count() const;
  size_t request_count(Endpoint endpoint) const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_requests(Endpoint endpoint, size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Per-test state.
  ServiceSettings settings() const;
  void update_settings(const std::function<void(ServiceSettings&)>& edit);
  // Back to a fresh service: settings, scripts, records, channels and tokens.
  void reset();

  // A scoped token as the exchange would issue it (for tests that skip the exchange).
  std::string issue_scoped_token();
  // Every scoped token issued so far is refused from now on.
  void revoke_scoped_tokens();

  // The Google Cloud Storage upload and token endpoints (gcs_store.h).
  GcsStore& gcs();

  // Creates (or re-creates) a channel without an open call, as elastic channels
  // expect their channel to exist.
  void create_channel(const ChannelKey& key,
                      std::optional<std::string> offset_token = std::nullopt);
  // False when the channel does not exist.
  bool update_channel_status(const ChannelKey& key,
                             const std::function<void(ChannelStatus&)>& edit);
  // Marks whether the channel holds uncommitted data (see ChannelSnapshot).
  // False when the channel does not exist.
  bool set_uncommitted_data(const ChannelKey& key, bool uncommitted);
  std::optional<ChannelSnapshot> channel(const ChannelKey& key) const;
  std::vector<ChannelSnapshot> channels() const;

 private:
  class Server;
  Options options_;
  std::unique_ptr<ServiceState> state_;
  std::unique_ptr<Server> server_;
};

// Path of the standalone program orrery-local-service, as built.
std::string standalone_program_path();

}  // namespace orrery::local_service
