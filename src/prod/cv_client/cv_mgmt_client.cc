/*
 * Builds and sends the management API calls. The constructor packs the config, client identifier,
 * host, both retry policies and one CallSender into a shared State. Each instance method keeps its
 * own reference to that State, builds a ServiceCall through State::scoped_call and awaits
 * HttpUtils. The static host lookup and token exchange build a sender from their arguments and use
 * no State. open_channel may send a second, forced request after one specific 409 exhausts its
 * policy. get_channel_status_batch spawns one task per chunk of names; the tasks report through a
 * bounded queue and their answers are merged by chunk index.
 */
#include "prod/cv_client/cv_mgmt_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/logging/log.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/text/ascii.h"
#include "prod/cv_client/no_retry.h"
#include "util/auth_type.h"
#include "util/runtime.h"
#include "util/urls.h"

namespace orrery::prod::cv_client {

using platform::http::HttpMethod;
using util::IngestError;

namespace {

constexpr const char* kLogTarget = "core::prod::cv_client::cv_mgmt_client";

// A 409 "the channel has uncommitted data" that outlasted the open-channel
// backoff.
bool uncommitted_data_retries_exhausted(const IngestError& error) {
  // Qualifies only if the retries ran out and the original error was kept. Any other kind, or a
  // missing original, returns false, and open_channel then passes the error through unchanged.
  const auto* exhausted = error.get_if<IngestError::HttpRetriesExhaustedError>();
  if (exhausted == nullptr || exhausted->original_error == nullptr) return false;
  const auto* user = exhausted->original_error->get_if<IngestError::CvApiUserError>();
  // The status must be exactly 409 and the code must match case-insensitively. A 409 with any
  // other code is not treated as this case and gets no forced reopen.
  return user != nullptr && user->http_status_code == 409 &&
         platform::text::ascii_iequals(user->error_code, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA");
}

}  // namespace

// Holds everything the calls read. It sits behind a shared pointer so running coroutines and
// spawned chunk tasks can each keep it alive.
struct CvManagementClient::State {
  util::Config config;
  util::ClientIdentifier client_identifier;
  std::string subdomain_name;
  // The plain policy, used by every scoped call except the first open_channel attempt. The
  // constructor also derives open_channel_retry_policy from it.
  std::shared_ptr<const Misclassified404RetryPolicy> retry_policy;
  std::shared_ptr<const OpenChannelRetryPolicy> open_channel_retry_policy;
  // Sends with the scoped token source. `sender.config` points at `config`
  // above, so a State is never copied or moved once made.
  CallSender sender;

  // A call on the subdomain with the scoped token source.
  ServiceCall scoped_call(std::string api_name, HttpMethod method, std::string url,
                          std::shared_ptr<const RetryPolicy> policy,
                          metrics::ApiMetrics api_metrics) const {
    // Every scoped call goes through this one sender, so each call targets the ingest host with
    // the scoped token source and the management timeout.
    return ServiceCall::make(sender, std::move(api_name), method, std::move(url), std::move(policy),
                             std::move(api_metrics));
  }
};

namespace {

using State = CvManagementClient::State;

// The sender of management calls: each attempt limited by the management
// timeout.
CallSender mgmt_sender(const util::Config& config,
                       std::shared_ptr<const platform::http::HttpClient> http_client,
                       std::shared_ptr<AuthManager> auth_manager,
                       util::ClientErrorSender client_error_sender, platform::Clock& clock) {
  // config.mgmt_http_timeout_seconds limits each attempt. The constructor and both static calls
  // build their senders here, so all of them share that timeout.
  return CallSender::make(config, std::move(http_client), std::move(auth_manager),
                          std::move(client_error_sender), config.mgmt_http_timeout_seconds, clock);
}

// Takes the state by value, so this coroutine frame keeps State alive for the whole request, even
// while a chunk task outlives a cancelled query.
platform::Task<util::Result<ChannelStatusMap>> status_request(std::shared_ptr<const State> state,
                                                              std::vector<std::string> names,
                                                              metrics::ApiMetrics api_metrics) {
  // This check runs before any URL or call is built, so an oversized list sends nothing. For
  // example, 101 names give InvalidRequest naming 101 and the limit 100.
  if (names.size() > CvManagementClient::kMaxChannelsPerStatusRequest) {
    co_return IngestError::InvalidRequest{
        .error_code = "ERR_GET_CHANNEL_STATUS_BATCH_TOO_MANY_CHANNELS",
        .message = fmt::format(
            "get_channel_status_batch request has {} channels, exceeding the per-request limit "
            "of {}",
            names.size(), CvManagementClient::kMaxChannelsPerStatusRequest),
    };
  }
  std::string url = util::Urls::get_channel_status_batch_url(
      state->config, state->client_identifier, state->subdomain_name);
  ServiceCall call =
      state->scoped_call("get_channel_status_batch", HttpMethod::Post, std::move(url),
                         state->retry_policy, std::move(api_metrics));
  // The names move into the request body. The result is the service's channel_statuses map exactly
  // as answered.
  CvChannelStatusBatchRequest request{.channel_names = std::move(names)};
  auto pending =
      HttpUtils::execute_json<CvChannelStatusBatchResponse>(std::move(call), std::move(request));
  auto answer = co_await std::move(pending);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer).value().take_result().channel_statuses;
}

// Carries the chunk's position, so answers that arrive in any order can be stored back in request
// order.
struct ChunkOutcome {
  std::size_t index = 0;
  util::Result<ChannelStatusMap> result;
};

// One status request of a split query, run as its own task: it owns the
// client's state, so a query cancelled while it runs leaves nothing dangling.
platform::Task<void> status_chunk(std::shared_ptr<const State> state, std::size_t index,
                                  std::vector<std::string> names, metrics::ApiMetrics api_metrics,
                                  platform::QueueSender<ChunkOutcome> outcomes) {
  // status_request takes over the State reference and the names, so this task depends on nothing
  // the query frame owns.
  auto pending = status_request(std::move(state), std::move(names), std::move(api_metrics));
  auto result = co_await std::move(pending);
  // The queue has room for every chunk; it refuses only when the query has
  // ended, and then nobody needs the answer.
  (void)outcomes.try_send(ChunkOutcome{.index = index, .result = std::move(result)});
}

}  // namespace

// Builds the plain policy from the backoff and derives the open-channel policy from it. It then
// moves everything into one State and fixes the sender's config pointer.
CvManagementClient::CvManagementClient(
    util::Config config, util::ClientIdentifier client_identifier, std::string subdomain_name,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    std::shared_ptr<AuthManager> auth_manager, ExponentialBackoff mgmt_backoff,
    util::ClientErrorSender client_error_sender, platform::Clock& clock) {
  ORRERY_LOG_INFO("ManagementClient backoff policy: {}", mgmt_backoff.debug());
  auto retry_policy =
      std::make_shared<const Misclassified404RetryPolicy>(std::move(mgmt_backoff), config);
  // Built from *retry_policy while that pointer is still valid, before it is moved into State.
  auto open_channel_retry_policy =
      std::make_shared<const OpenChannelRetryPolicy>(*retry_policy, config);
  CallSender sender = mgmt_sender(config, std::move(http_client), std::move(auth_manager),
                                  std::move(client_error_sender), clock);
  state_ = std::make_shared<State>(State{
      .config = std::move(config),
      .client_identifier = std::move(client_identifier),
      .subdomain_name = std::move(subdomain_name),
      .retry_policy = std::move(retry_policy),
      .open_channel_retry_policy = std::move(open_channel_retry_policy),
      .sender = std::move(sender),
  });
  // Re-points the sender at the config stored in State. The config argument it was made from has
  // been moved into State and ends with this constructor, so without this line the sender would
  // read a moved-from object.
  state_->sender.config = &state_->config;
}

const std::string& CvManagementClient::subdomain_name() const { return state_->subdomain_name; }

const util::ClientIdentifier& CvManagementClient::client_identifier() const {
  return state_->client_identifier;
}

const RetryPolicy& CvManagementClient::retry_policy() const { return *state_->retry_policy; }

const RetryPolicy& CvManagementClient::open_channel_retry_policy() const {
  return *state_->open_channel_retry_policy;
}

// No State exists yet, so this builds a one-off sender and a bare ExponentialBackoff policy with
// no misclassified-404 handling. The metrics are an empty ApiMetrics.
platform::Task<util::Result<std::string>> CvManagementClient::get_subdomain_name(
    util::Config config, std::shared_ptr<const platform::http::HttpClient> http_client,
    std::shared_ptr<AuthManager> base_auth_manager, ExponentialBackoff mgmt_backoff,
    util::ClientErrorSender client_error_sender, platform::Clock& clock) {
  ServiceCall call = ServiceCall::make(
      mgmt_sender(config, std::move(http_client), std::move(base_auth_manager),
                  std::move(client_error_sender), clock),
      "get_subdomain_name", HttpMethod::Get, util::Urls::get_subdomain_name_url(config),
      std::make_shared<const ExponentialBackoff>(std::move(mgmt_backoff)), metrics::ApiMetrics{});
  auto pending = HttpUtils::execute_with_retries<std::string>(std::move(call));
  auto answer = co_await std::move(pending);
  if (!answer.ok()) co_return std::move(answer).error();
  std::string host = std::move(answer).value().take_result();
  // The host is checked before it is returned because it becomes the host of every later URL. The
  // error gives only the length: an answer like "a/b" yields a Fatal ending "3 bytes".
  if (!util::Urls::is_bare_host_name(host)) {
    // The text itself is left out: it is not ours to echo into logs.
    co_return IngestError::fatal(fmt::format(
        "get_subdomain_name: the service answered an account host that is not a bare host name "
        "(letters, digits, '-', '.', '_'); {} bytes",
        host.size()));
  }
  co_return host;
}

platform::Task<util::Result<std::string>> CvManagementClient::refresh_scoped_token(
    std::shared_ptr<const platform::http::HttpClient> http_client,
    std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
    util::ClientIdentifier client_identifier, platform::http::FormPairs form,
    std::shared_ptr<const RetryPolicy> retry_policy, metrics::ApiMetrics api_metrics,
    util::ClientErrorSender client_error_sender, platform::Clock& clock) {
  // The URL and the auth kind are read before base_auth_manager is moved into the sender, because
  // both appear in the empty-token message.
  const std::string url = util::Urls::get_scoped_token_url(config);
  const std::string_view kind = util::authorization_token_type(base_auth_manager->get_auth_type());
  ServiceCall call =
      ServiceCall::make(mgmt_sender(config, std::move(http_client), std::move(base_auth_manager),
                                    std::move(client_error_sender), clock),
                        "refresh_scoped_token", HttpMethod::Post, url, std::move(retry_policy),
                        std::move(api_metrics));
  // The form pairs go out as a URL-encoded body, replacing any default body of the call.
  call.body_setter = HttpUtils::form_body(std::move(form));
  auto pending = HttpUtils::execute_with_retries<std::string>(std::move(call));
  auto answer = co_await std::move(pending);
  // Any call failure is rewrapped as AuthTokenError carrying the original error's display text, so
  // callers see one error kind for every failed exchange.
  if (!answer.ok()) {
    co_return IngestError::AuthTokenError{.client_identifier = client_identifier.to_string(),
                                          .message = answer.error().display()};
  }
  std::string token = std::move(answer).value().take_result();
  // An empty token counts as a failure even though the call succeeded. The message names the URL
  // and the auth kind, not the token.
  if (token.empty()) {
    co_return IngestError::AuthTokenError{
        .client_identifier = client_identifier.to_string(),
        .message = fmt::format(
            "Failed to refresh scoped token. Token is empty, scoped_token_refresh_url: {}, "
            "auth_type: {}",
            url, kind)};
  }
  co_return token;
}

platform::Task<util::Result<CvPipeInfo>> CvManagementClient::get_pipe_info(
    metrics::ApiMetrics api_metrics) const {
  // Holds its own State reference for the coroutine's lifetime, across the await.
  const std::shared_ptr<const State> state = state_;
  ORRERY_LOG_INFO("Fetch pipe info for {}", state->client_identifier.to_string());
  std::string url =
      util::Urls::get_pipe_info_url(state->config, state->client_identifier, state->subdomain_name);
  ServiceCall call = state->scoped_call("get_pipe_info", HttpMethod::Post, std::move(url),
                                        state->retry_policy, std::move(api_metrics));
  // The request is default-built. CvGetPipeInfoRequest::write_json decides what goes on the wire.
  CvGetPipeInfoRequest request;
  auto pending = HttpUtils::execute_json<CvPipeInfoResult>(std::move(call), std::move(request));
  auto answer = co_await std::move(pending);
  if (!answer.ok()) co_return std::move(answer).error();
  CvPipeInfoResult result = std::move(answer).value().take_result();
  // Both locations must pass the provider credential check. The rowset one is checked first, so
  // when both fail only its error is returned.
  if (auto valid = result.rowset_stage_location.validate_for_provider(); !valid.ok()) {
    co_return std::move(valid).error();
  }
  if (auto valid = result.durable_stage_location.validate_for_provider(); !valid.ok()) {
    co_return std::move(valid).error();
  }
  // parameter_overrides is copied and the other members are moved, because result is discarded
  // right after.
  co_return CvPipeInfo{
      .parameter_overrides = result.parameter_overrides,
      .rowset_stage_location = std::move(result.rowset_stage_location),
      .durable_stage_location = std::move(result.durable_stage_location),
      .encryption_info = std::move(result.encryption_info),
  };
}

platform::Task<util::Result<CvOpenChannelResult>> CvManagementClient::open_channel(
    std::string channel_name, std::optional<std::string> offset_token,
    metrics::ApiMetrics api_metrics) const {
  // Holds a State reference across both awaits, including the forced second call.
  const std::shared_ptr<const State> state = state_;
  const std::string url = util::Urls::get_channel_url(state->config, state->client_identifier,
                                                      state->subdomain_name, channel_name);
  ServiceCall call = state->scoped_call("open_channel", HttpMethod::Put, url,
                                        state->open_channel_retry_policy, api_metrics);
  // The first attempt asks the service to fail on uncommitted rows. It runs under the open-channel
  // policy, which retries that 409. offset_token and api_metrics are copied here so the forced
  // attempt can still use them.
  CvOpenChannelRequest request{.offset_token = offset_token, .fail_on_uncommitted_rows = true};
  auto pending = HttpUtils::execute_json<CvOpenChannelResult>(std::move(call), std::move(request));
  auto first = co_await std::move(pending);
  if (first.ok()) co_return std::move(first).value().take_result();
  // Only the uncommitted-data 409 that exhausted its retries leads to a forced reopen. Every other
  // error, including other 409s, is returned as it is.
  if (!uncommitted_data_retries_exhausted(first.error())) co_return std::move(first).error();

  ORRERY_LOG_WARN(
      "open_channel: 409 retries exhausted for channel={}, force-reopening with "
      "fail_on_uncommitted_rows=false",
      channel_name);
  // The forced attempt uses the plain policy, so a 409 here is not retried as uncommitted data and
  // its outcome is final.
  ServiceCall forced_call = state->scoped_call("open_channel", HttpMethod::Put, url,
                                               state->retry_policy, std::move(api_metrics));
  CvOpenChannelRequest forced_request{.offset_token = std::move(offset_token),
                                      .fail_on_uncommitted_rows = false};
  auto forced_pending = HttpUtils::execute_json<CvOpenChannelResult>(std::move(forced_call),
                                                                     std::move(forced_request));
  auto forced = co_await std::move(forced_pending);
  if (!forced.ok()) co_return std::move(forced).error();
  co_return std::move(forced).value().take_result();
}

// A DELETE with no body under the plain policy, so it goes through execute_with_retries rather
// than execute_json.
platform::Task<util::Result<CvDropChannelResult>> CvManagementClient::drop_channel(
    std::string channel_name, metrics::ApiMetrics api_metrics) const {
  const std::shared_ptr<const State> state = state_;
  std::string url = util::Urls::get_channel_url(state->config, state->client_identifier,
                                                state->subdomain_name, channel_name);
  ServiceCall call = state->scoped_call("drop_channel", HttpMethod::Delete, std::move(url),
                                        state->retry_policy, std::move(api_metrics));
  auto pending = HttpUtils::execute_with_retries<CvDropChannelResult>(std::move(call));
  auto answer = co_await std::move(pending);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer).value().take_result();
}

platform::Task<util::Result<ChannelStatusMap>>
CvManagementClient::send_channel_status_batch_request(std::vector<std::string> channel_names,
                                                      metrics::ApiMetrics api_metrics) const {
  // Passes state_ directly. Unlike get_channel_status_batch, this does not split a long list:
  // status_request refuses more than 100 names.
  return status_request(state_, std::move(channel_names), std::move(api_metrics));
}

platform::Task<util::Result<ChannelStatusMap>> CvManagementClient::get_channel_status_batch(
    std::vector<std::string> channel_names, metrics::ApiMetrics api_metrics) const {
  // Up to 100 names, including an empty list, go out as one request with no spawning.
  if (channel_names.size() <= kMaxChannelsPerStatusRequest) {
    auto pending = status_request(state_, std::move(channel_names), std::move(api_metrics));
    co_return co_await std::move(pending);
  }
  // The runtime handle is needed to spawn the chunks. If it cannot be obtained, the query ends
  // before any request is sent.
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) co_return std::move(runtime).error();

  // Ceiling division. For example, 250 names give (250+99)/100 = 3 chunks, covering [0,100),
  // [100,200) and [200,250).
  const std::size_t chunk_count =
      (channel_names.size() + kMaxChannelsPerStatusRequest - 1) / kMaxChannelsPerStatusRequest;
  // The capacity equals chunk_count, so each chunk's single try_send finds room.
  auto [outcome_tx, outcome_rx] = platform::bounded_queue<ChunkOutcome>(chunk_count);
  // Dropping this list (any return, or the query's own cancellation) cancels
  // the requests still running.
  std::vector<platform::AbortOnDrop<void>> running;
  running.reserve(chunk_count);
  for (std::size_t i = 0; i < chunk_count; ++i) {
    // Because i < chunk_count, the start bound stays inside the list. The std::min on the end
    // bound trims the last chunk.
    const auto first =
        channel_names.begin() + static_cast<std::ptrdiff_t>(i * kMaxChannelsPerStatusRequest);
    const auto last =
        channel_names.begin() + static_cast<std::ptrdiff_t>(std::min(
                                    channel_names.size(), (i + 1) * kMaxChannelsPerStatusRequest));
    // Each chunk gets its own copy of its names, a State reference, a copy of the metrics and a
    // queue sender. The AbortOnDrop handle stored in running ties the task's lifetime to this
    // frame.
    running.emplace_back(runtime.value().spawn(
        status_chunk(state_, i, std::vector<std::string>(first, last), api_metrics, outcome_tx)));
  }
  // From here on only the requests hold senders, so the queue reports a
  // request that ended without an answer (its runtime shut down).
  { auto released = std::move(outcome_tx); }

  // One slot per chunk, filled by index as answers arrive.
  std::vector<std::optional<ChannelStatusMap>> answers(chunk_count);
  for (std::size_t received = 0; received < chunk_count; ++received) {
    // Answers arrive in completion order. An empty optional means every sender was dropped before
    // all chunks had answered.
    std::optional<ChunkOutcome> outcome = co_await outcome_rx.recv();
    if (!outcome) {
      co_return IngestError::fatal(
          "get_channel_status_batch: a status request ended without an answer");
    }
    // The first failure to arrive ends the query with its error. Returning drops running, which
    // cancels the remaining chunks, so no partial map is ever built.
    if (!outcome->result.ok()) co_return std::move(outcome->result).error();
    answers[outcome->index] = std::move(outcome->result).value();
  }

  // Merges in index order, so when a name appears in several chunks, insert_or_assign keeps the
  // later chunk's status.
  ChannelStatusMap merged;
  for (auto& answer : answers) {
    // Every slot is set by now: chunk_count outcomes arrived, and each chunk sends once under its
    // own distinct index.
    for (auto& [name, status] : *answer) merged.insert_or_assign(name, std::move(status));
  }
  co_return merged;
}

platform::Task<util::Status> CvManagementClient::send_telemetry(
    std::shared_ptr<AuthManager> base_auth_manager, std::string payload) const {
  const std::shared_ptr<const State> state = state_;
  // Telemetry is sent with the base token source, not the scoped one.
  CallSender sender = state->sender;
  sender.auth_manager = std::move(base_auth_manager);
  ServiceCall call =
      ServiceCall::make(std::move(sender), "send_telemetry", HttpMethod::Post,
                        util::Urls::get_telemetry_url(state->config),
                        std::make_shared<const NoRetryPolicy>(), metrics::ApiMetrics{});
  call.body_setter = HttpUtils::json_text_body(std::move(payload));
  auto pending = HttpUtils::execute_with_retries<TelemetryResponse>(std::move(call));
  auto answer = co_await std::move(pending);
  if (!answer.ok()) co_return std::move(answer).error();
  // The answer is only logged at debug level. Success reports just an ok status.
  ORRERY_LOG_DEBUG("Telemetry response: {}", answer.value().result.debug());
  co_return util::ok_status();
}

}  // namespace orrery::prod::cv_client
