#pragma once

// The client of the service's data API: registers a channel's batches, as an
// inline rows payload (rowset mode) or as file fragments already uploaded to
// the pipe's stage (file mode), each in a plain form that carries the
// channel's continuation token and an elastic form without it.
//
//   auto data = std::make_shared<CvDataClient>(config, client_id, subdomain, http, scoped,
//                                              ExponentialBackoff::from_data_config(config),
//                                              error_tx, runtime.clock());
//   auto answer = co_await data->insert_rows(channel, registration, continuation, session,
//                                            metrics);
//   if (answer.ok()) continuation = answer->result.next_continuation_token;
//
// Thread contract: immutable after construction; any number of calls may run
// at once from any tasks. The client must outlive every task it returned
// (callers hold it by shared reference and await their calls).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/executor.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/misclassified_404_retry.h"
#include "prod/cv_client/rows_payload.h"
#include "prod/cv_client/token_source.h"
#include "prod/metrics/api_metrics.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client {

class CvDataClient {
 public:
  // Takes ownership of everything given. `subdomain_name` is the account's
  // ingest host (never the configured host); `auth_manager` the scoped-token
  // source; `data_backoff` the transient policy of every data call, paired
  // with a misclassified-404 policy built from `config`; `clock` the time
  // source of every call (instants and backoff waits), which must outlive the
  // client and every call. Logs nothing.
  CvDataClient(util::Config config, util::ClientIdentifier client_identifier,
               std::string subdomain_name,
               std::shared_ptr<const platform::http::HttpClient> http_client,
               std::shared_ptr<AuthManager> auth_manager, ExponentialBackoff data_backoff,
               util::ClientErrorSender client_error_sender, platform::Clock& clock);

  CvDataClient(const CvDataClient&) = delete;
  CvDataClient& operator=(const CvDataClient&) = delete;

  using RowsResult = util::Result<ExecuteResult<CvInsertRowsResponse>>;
  using FragmentsResult = util::Result<ExecuteResult<CvFileFragmentsResponse>>;

  // Posts the registration's payload to the channel's rows endpoint with its
  // offset tokens and the continuation token. The payload is taken out of
  // `registration` before this returns (only the call itself touches the
  // record); a registration whose payload was already taken gives `Fatal`
  // "Data has already been taken" and sends nothing. Every attempt sends the
  // same chunks, shared and never joined or copied as a whole.
  platform::Task<RowsResult> insert_rows(std::string_view channel_name,
                                         InsertRowsPayload& registration,
                                         std::string_view continuation_token,
                                         std::optional<std::string> session,
                                         metrics::ApiMetrics api_metrics) const;
  // The same without offset or continuation tokens (no query).
  platform::Task<RowsResult> insert_rows_elastic(std::string_view channel_name,
                                                 InsertRowsPayload& registration,
                                                 std::optional<std::string> session,
                                                 metrics::ApiMetrics api_metrics) const;

  // Registers uploaded file fragments: their list as one JSON array, written
  // once per call ("SerializeJsonPayloadFailed" when it cannot be written).
  platform::Task<FragmentsResult> insert_file_fragments(std::string_view channel_name,
                                                        std::vector<CvFileFragmentInfo> fragments,
                                                        std::string_view continuation_token,
                                                        std::optional<std::string> session,
                                                        metrics::ApiMetrics api_metrics) const;
  platform::Task<FragmentsResult> insert_file_fragments_elastic(
      std::string_view channel_name, std::vector<CvFileFragmentInfo> fragments,
      std::optional<std::string> session, metrics::ApiMetrics api_metrics) const;

  const std::string& subdomain_name() const { return subdomain_name_; }
  const RetryPolicy& retry_policy() const { return *retry_policy_; }

 private:
  // Takes the payload and reads the registration now; the returned task
  // owns everything it sends.
  platform::Task<RowsResult> insert_rows_inner(std::string api_name, std::string url,
                                               InsertRowsPayload& registration,
                                               std::optional<std::string> session,
                                               metrics::ApiMetrics api_metrics) const;
  platform::Task<FragmentsResult> insert_file_fragments_inner(
      std::string api_name, std::string url, std::vector<CvFileFragmentInfo> fragments,
      std::optional<std::string> session, metrics::ApiMetrics api_metrics) const;
  ServiceCall make_call(std::string api_name, std::string url, std::optional<std::string> session,
                        metrics::ApiMetrics api_metrics) const;

  const util::Config config_;
  const util::ClientIdentifier client_identifier_;
  const std::string subdomain_name_;
  const std::shared_ptr<const Misclassified404RetryPolicy> retry_policy_;
  // Points at `config_`; the client is neither copied nor moved.
  CallSender sender_;
};

}  // namespace orrery::prod::cv_client
