#pragma once

// The client of the service's management API: every call other than the data
// registrations. Pipe information, channel open, drop and bulk status go to
// the account's ingest host with the scoped token; the account host lookup,
// the scoped-token exchange and telemetry go to the configured host with the
// token source of the configured kind.
//
// The host lookup and the scoped-token exchange run before any client exists
// and take everything as arguments:
//
//   auto host = co_await CvManagementClient::get_subdomain_name(
//       config, http, base, ExponentialBackoff::from_mgmt_config(config), error_tx, clock);
//   auto mgmt = std::make_shared<CvManagementClient>(config, client_id, subdomain, http,
//                                                    scoped, mgmt_backoff, error_tx, clock);
//
// Every call reads instants and waits its backoff on the clock it was given
// (the runtime's clock, `runtime.clock()`, in production; a manual clock in
// tests), which must outlive the client and every call.
//   auto opened = co_await mgmt->open_channel("ch", std::nullopt, metrics);
//
// Thread contract: immutable after construction; any number of calls may run
// at once from any tasks. The client must outlive every task it returned
// (holders keep it by shared reference and await their calls); the status
// requests a large status query runs at the same time own what they use.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/http_request.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/executor.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "prod/cv_client/open_channel_retry.h"
#include "prod/cv_client/token_source.h"
#include "prod/metrics/api_metrics.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client {

using ChannelStatusMap = std::map<std::string, CvChannelStatus>;

class CvManagementClient {
 public:
  // Most channel names one status request may carry.
  static constexpr std::size_t kMaxChannelsPerStatusRequest = 100;

  // Takes ownership of everything given. `subdomain_name` is the account's
  // ingest host; `auth_manager` the scoped-token source; `mgmt_backoff` the
  // transient policy of every call, paired with a misclassified-404 policy,
  // and (for channel open) with the open-channel 409 policy, both built from
  // `config`; `clock` the time source of every call. Logs the backoff policy
  // at info level.
  CvManagementClient(util::Config config, util::ClientIdentifier client_identifier,
                     std::string subdomain_name,
                     std::shared_ptr<const platform::http::HttpClient> http_client,
                     std::shared_ptr<AuthManager> auth_manager, ExponentialBackoff mgmt_backoff,
                     util::ClientErrorSender client_error_sender, platform::Clock& clock);

  CvManagementClient(const CvManagementClient&) = delete;
  CvManagementClient& operator=(const CvManagementClient&) = delete;

  // The account host lookup ("get_subdomain_name"): GET on the configured
  // host with the base token source, counted nowhere. Yields the answered
  // host text unchanged. The answer goes into every later URL as the host, so
  // anything but a bare host name (letters, digits, "-", ".", "_"; not empty)
  // is refused with `Fatal`.
  static platform::Task<util::Result<std::string>> get_subdomain_name(
      util::Config config, std::shared_ptr<const platform::http::HttpClient> http_client,
      std::shared_ptr<AuthManager> base_auth_manager, ExponentialBackoff mgmt_backoff,
      util::ClientErrorSender client_error_sender, platform::Clock& clock);

  // The scoped-token exchange ("refresh_scoped_token"): POSTs `form` as a
  // URL-encoded form to "/oauth/token" on the configured host with the base
  // token source (whose token is the one exchanged) under `retry_policy`.
  // Yields the answered token (any non-empty text). An empty answer or a
  // failed call gives `AuthTokenError` for `client_identifier`.
  static platform::Task<util::Result<std::string>> refresh_scoped_token(
      std::shared_ptr<const platform::http::HttpClient> http_client,
      std::shared_ptr<AuthManager> base_auth_manager, util::Config config,
      util::ClientIdentifier client_identifier, platform::http::FormPairs form,
      std::shared_ptr<const RetryPolicy> retry_policy, metrics::ApiMetrics api_metrics,
      util::ClientErrorSender client_error_sender, platform::Clock& clock);

  // Fetches the pipe information ("get_pipe_info") and checks both stage
  // locations, the rowset one first; a location that fails the check gives
  // its `Fatal` error.
  platform::Task<util::Result<CvPipeInfo>> get_pipe_info(metrics::ApiMetrics api_metrics) const;

  // Opens the channel ("open_channel") under the open-channel policy, which
  // retries a 409 that says the channel has uncommitted data or an open is in
  // progress. When the uncommitted-data 409 outlasts that policy the channel
  // is opened once more with `fail_on_uncommitted_rows` false under the
  // plain policy, and that outcome is final.
  platform::Task<util::Result<CvOpenChannelResult>> open_channel(
      std::string channel_name, std::optional<std::string> offset_token,
      metrics::ApiMetrics api_metrics) const;

  platform::Task<util::Result<CvDropChannelResult>> drop_channel(
      std::string channel_name, metrics::ApiMetrics api_metrics) const;

  // The statuses of the named channels. More than 100 names are split, in
  // order, into requests of 100 (the last shorter) that run at the same
  // time; their answers are merged in request order, a later entry for a
  // name replacing an earlier one. The first failing request ends the query
  // with its error (the others are cancelled; no partial map).
  platform::Task<util::Result<ChannelStatusMap>> get_channel_status_batch(
      std::vector<std::string> channel_names, metrics::ApiMetrics api_metrics) const;

  // One status request of at most 100 names; more give `InvalidRequest`
  // "ERR_GET_CHANNEL_STATUS_BATCH_TOO_MANY_CHANNELS" without sending anything.
  platform::Task<util::Result<ChannelStatusMap>> send_channel_status_batch_request(
      std::vector<std::string> channel_names, metrics::ApiMetrics api_metrics) const;

  // Posts the telemetry JSON text ("send_telemetry") to the configured host
  // with `base_auth_manager`, once: never backed off, counted nowhere.
  platform::Task<util::Status> send_telemetry(std::shared_ptr<AuthManager> base_auth_manager,
                                              std::string payload) const;

  const std::string& subdomain_name() const;
  const util::ClientIdentifier& client_identifier() const;
  const RetryPolicy& retry_policy() const;
  const RetryPolicy& open_channel_retry_policy() const;

  // What every call reads; shared with the status requests of one query,
  // which may outlive a cancelled query for a moment.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orrery::prod::cv_client
