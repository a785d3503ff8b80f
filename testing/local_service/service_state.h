#pragma once

// Everything the local service knows, independent of the HTTP server that
// feeds it: settings, scripts, recorded requests, channels and issued tokens,
// the real behaviour of each endpoint and the admin API.
//
// Locking: one mutex guards all of it. Every public method takes it for its
// own duration only; none waits while holding it except wait_for_requests,
// which waits on the condition variable (releasing the mutex). Safe from any
// thread: the server's I/O threads and the test threads call in concurrently.
// The heavy part of a data call (decoding and counting rows, reading file
// fragments back from the store) runs before the lock is taken, so that
// channels served on several threads do not wait for each other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "local_service.h"

namespace orrery::local_service {

class GcsStore;

// The MD5 and CRC-32C of a body, taken while it was received.
struct BodyDigests {
  std::string md5;  // 16 bytes
  uint32_t crc32c = 0;
};

struct IncomingRequest {
  uint64_t connection_id = 0;
  bool tls = false;
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::optional<std::string> content_length;
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> expect;
  std::string body;
  // Uploads to the store (GcsStore::is_upload_target) only.
  std::optional<BodyDigests> digests;
};

// What the server does with a request: never AnswerAction::Real (the state
// resolves that itself).
struct Outcome {
  AnswerAction action = AnswerAction::Respond;
  uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  uint32_t delay_ms = 0;
};

// An admin call that waits until enough requests have been recorded; the
// server polls request_count without blocking its I/O thread.
struct AdminWait {
  size_t count = 0;
  std::optional<Endpoint> endpoint;
  std::chrono::steady_clock::time_point deadline;
};

class ServiceState {
 public:
  struct Request;  // parsed view of an IncomingRequest, defined in internal.h

  // Takes the recording limits, keep_rows, own_stage (both default stages on
  // the own Google Cloud Storage store, also after a reset) and lean from
  // `options` (already resolved: lean keeps no rows and records no bodies).
  explicit ServiceState(const Options& options);
  ~ServiceState();

  static bool is_admin_target(std::string_view target);

  // A service request: recorded, then answered by the first pending scripted
  // answer of a matching route, else by the endpoint's real behaviour.
  Outcome handle(IncomingRequest request);
  // An admin request (target under /__admin/).
  std::variant<Outcome, AdminWait> handle_admin(const IncomingRequest& request);
  Outcome admin_wait_result(const AdminWait& wait) const;

  void script(const Route& route, Answer answer, uint32_t times);
  void clear_scripts();
  size_t pending_answers() const;

  std::vector<RecordedRequest> requests(std::optional<Endpoint> endpoint) const;
  size_t request_count(std::optional<Endpoint> endpoint) const;
  bool wait_for_requests(std::optional<Endpoint> endpoint, size_t count,
                         std::chrono::milliseconds timeout) const;
  void clear_requests();

  ServiceSettings settings() const;
  void update_settings(const std::function<void(ServiceSettings&)>& edit);
  void reset();

  std::string issue_scoped_token();
  // The Google Cloud Storage endpoints (gcs_store.h).
  GcsStore& gcs() { return *gcs_; }
  void revoke_scoped_tokens();

  void create_channel(const ChannelKey& key, std::optional<std::string> offset_token);
  bool update_channel_status(const ChannelKey& key,
                             const std::function<void(ChannelStatus&)>& edit);
  bool set_uncommitted_data(const ChannelKey& key, bool uncommitted);
  std::optional<ChannelSnapshot> channel(const ChannelKey& key) const;
  std::vector<ChannelSnapshot> channels() const;

 private:
  struct Channel {
    ChannelSnapshot snapshot;
    uint64_t token_sequence = 0;
    uint64_t session_sequence = 0;
  };
  struct ScriptQueue {
    Route route;
    std::deque<Answer> answers;
  };

  // The work on a data call that needs no state, before mutex_ is taken
  // (briefly, for the pipe settings).
  void read_ahead(Request& request) const;
  // Real endpoints; called with mutex_ held.
  Outcome real_answer(const Request& request);
  Outcome host_lookup(const Request& request);
  Outcome scoped_token(const Request& request);
  Outcome pipe_info(const Request& request);
  Outcome open_channel(const Request& request);
  Outcome drop_channel(const Request& request);
  Outcome channel_status(const Request& request);
  Outcome insert_rows(const Request& request);
  Outcome insert_file_fragments(const Request& request);
  Outcome telemetry(const Request& request);
  Outcome oauth_token(const Request& request);

  std::optional<Outcome> check_scoped_auth(const Request& request) const;
  std::optional<Outcome> check_base_auth(const Request& request) const;
  std::optional<Outcome> check_vumo_service_token(const Request& request) const;
  // The channel a data call names, with the continuation and session checks.
  std::variant<Channel*, Outcome> data_channel(const Request& request, bool elastic);
  void accept_batch(Channel& channel, AcceptedBatch batch);
  Outcome data_answer(Channel& channel, bool elastic);
  std::string make_scoped_token(const std::string& scope, const std::string& role);
  Channel& new_channel(const ChannelKey& key);
  void rotate_continuation_token(Channel& channel);
  void adopt_scripted_session(const Request& request, const Answer& answer);
  std::optional<Answer> take_scripted_answer(const Request& request);
  std::deque<Answer>& script_queue(const Route& route);
  RecordedRequest record(const Request& request) const;

  // Admin, called with mutex_ held.
  Outcome admin_state(const Request& request);
  Outcome admin_script(const Request& request);
  Outcome admin_requests(const Request& request) const;
  Outcome admin_channel(const Request& request);
  Outcome admin_channels(const Request& request) const;
  Outcome admin_channel_status(const Request& request);
  void reset_locked();

  const uint64_t full_body_limit_;
  const uint64_t body_prefix_limit_;
  const bool keep_rows_;
  const bool lean_;              // forget a stored file once a fragment spanning it is accepted
  const std::string token_key_;  // HMAC key of the scoped tokens
  const std::string own_stage_token_;  // the own stages' upload token; empty: S3 stages

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  ServiceSettings settings_;
  std::vector<ScriptQueue> scripts_;
  std::vector<RecordedRequest> records_;
  uint64_t next_sequence_ = 1;
  std::map<ChannelKey, Channel> channels_;
  uint64_t next_token_id_ = 1;
  uint64_t revoked_below_ = 0;                 // scoped tokens with a smaller id are refused
  std::unique_ptr<GcsStore> gcs_;              // its own lock, taken inside mutex_ or alone
  std::set<std::string> oauth_access_tokens_;  // issued by the OAuth token endpoint
};

}  // namespace orrery::local_service
