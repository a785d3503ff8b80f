/*
 * Registers a channel's batches with the service's data API by turning each request into a POST
 * `ServiceCall`. Each public method builds its URL through `util::Urls` and hands off to an inner
 * method; the inner methods get a call from `make_call`, which attaches the one shared sender and
 * retry policy. The rows path moves the payload out of the registration, derives headers from that
 * record and streams the shared chunks on every attempt. The fragments path sends its list as a
 * JSON request. The inner methods are not coroutines, so they read the registration before the
 * task is returned.
 */
#include "prod/cv_client/cv_data_client.h"

#include <chrono>
#include <utility>

#include "util/helper.h"
#include "util/urls.h"

namespace orrery::prod::cv_client {

namespace {

// Gives `insert_rows_inner`, which returns tasks but does not suspend itself, a task that finishes
// at once with the error.
platform::Task<CvDataClient::RowsResult> failed_rows_call(util::IngestError error) {
  co_return error;
}

// Whole milliseconds since the Unix epoch; none before the epoch.
std::optional<uint64_t> epoch_millis(std::chrono::system_clock::time_point time) {
  // A time before the epoch makes this fail and yields no value, so the caller passes an empty
  // time to the headers. As an example, 5'123'456'789 ns splits into 5 s and 123'456'789 ns,
  // giving 5000 + 123 = 5123 ms.
  auto since = util::duration_since_epoch(time);
  if (!since.ok()) return std::nullopt;
  const auto nanos = static_cast<uint64_t>(since.value().count());
  const uint64_t secs = nanos / 1'000'000'000u;
  const uint64_t subsec_nanos = nanos % 1'000'000'000u;
  return secs * 1000u + subsec_nanos / 1'000'000u;
}

}  // namespace

// `retry_policy_` and `sender_` read `config_` after it is moved in. This works only because
// `config_` is declared before both of them.
CvDataClient::CvDataClient(util::Config config, util::ClientIdentifier client_identifier,
                           std::string subdomain_name,
                           std::shared_ptr<const platform::http::HttpClient> http_client,
                           std::shared_ptr<AuthManager> auth_manager,
                           ExponentialBackoff data_backoff,
                           util::ClientErrorSender client_error_sender, platform::Clock& clock)
    : config_(std::move(config)),
      client_identifier_(std::move(client_identifier)),
      subdomain_name_(std::move(subdomain_name)),
      retry_policy_(
          std::make_shared<const Misclassified404RetryPolicy>(std::move(data_backoff), config_)),
      sender_(CallSender::make(config_, std::move(http_client), std::move(auth_manager),
                               std::move(client_error_sender), config_.data_http_timeout_seconds,
                               clock)) {}

// Every data call is a POST through the same sender and retry policy. The session header stays
// empty when no session is given.
ServiceCall CvDataClient::make_call(std::string api_name, std::string url,
                                    std::optional<std::string> session,
                                    metrics::ApiMetrics api_metrics) const {
  ServiceCall call =
      ServiceCall::make(sender_, std::move(api_name), platform::http::HttpMethod::Post,
                        std::move(url), retry_policy_, std::move(api_metrics));
  call.session_header = std::move(session);
  return call;
}

platform::Task<CvDataClient::RowsResult> CvDataClient::insert_rows(
    std::string_view channel_name, InsertRowsPayload& registration,
    std::string_view continuation_token, std::optional<std::string> session,
    metrics::ApiMetrics api_metrics) const {
  // The query carries the registration's start and end offset tokens along with the continuation
  // token.
  std::string url = util::Urls::get_insert_rows_url(
      config_, client_identifier_, channel_name, subdomain_name_, registration.start_offset_token,
      registration.end_offset_token, continuation_token);
  return insert_rows_inner("insert_rows", std::move(url), registration, std::move(session),
                           std::move(api_metrics));
}

platform::Task<CvDataClient::RowsResult> CvDataClient::insert_rows_elastic(
    std::string_view channel_name, InsertRowsPayload& registration,
    std::optional<std::string> session, metrics::ApiMetrics api_metrics) const {
  std::string url = util::Urls::get_insert_rows_elastic_url(config_, client_identifier_,
                                                            channel_name, subdomain_name_);
  return insert_rows_inner("insert_rows_elastic", std::move(url), registration, std::move(session),
                           std::move(api_metrics));
}

platform::Task<CvDataClient::RowsResult> CvDataClient::insert_rows_inner(
    std::string api_name, std::string url, InsertRowsPayload& registration,
    std::optional<std::string> session, metrics::ApiMetrics api_metrics) const {
  // The payload is moved out here, before any task runs, so taking it a second time fails and no
  // request is sent.
  auto payload = registration.take_payload();
  if (!payload.ok()) return failed_rows_call(std::move(payload).error());
  // One shared list for every attempt; each attempt streams it from its
  // first chunk, and the list goes away with the call.
  auto chunks = std::make_shared<const util::ByteArrays>(std::move(payload).value());

  ServiceCall call =
      make_call(std::move(api_name), std::move(url), std::move(session), std::move(api_metrics));
  // The headers are computed now from the registration. The task does not read the record
  // afterwards, so the caller may reuse or drop it.
  call.request_customizer =
      HttpUtils::rows_headers(registration.compressed, registration.uncompressed_size,
                              epoch_millis(registration.earliest_append_time), config_);
  // Each attempt restarts the stream from the first chunk of the shared list, cut into pieces of
  // the configured streaming size.
  call.body_setter =
      HttpUtils::stream_body(std::move(chunks), config_.gcs_streaming_chunk_size_bytes);
  return HttpUtils::execute_with_retries<CvInsertRowsResponse>(std::move(call));
}

platform::Task<CvDataClient::FragmentsResult> CvDataClient::insert_file_fragments(
    std::string_view channel_name, std::vector<CvFileFragmentInfo> fragments,
    std::string_view continuation_token, std::optional<std::string> session,
    metrics::ApiMetrics api_metrics) const {
  std::string url = util::Urls::get_insert_file_fragments_url(
      config_, client_identifier_, channel_name, subdomain_name_, continuation_token);
  return insert_file_fragments_inner("insert_file_fragments", std::move(url), std::move(fragments),
                                     std::move(session), std::move(api_metrics));
}

platform::Task<CvDataClient::FragmentsResult> CvDataClient::insert_file_fragments_elastic(
    std::string_view channel_name, std::vector<CvFileFragmentInfo> fragments,
    std::optional<std::string> session, metrics::ApiMetrics api_metrics) const {
  std::string url = util::Urls::get_insert_file_fragments_elastic_url(
      config_, client_identifier_, channel_name, subdomain_name_);
  return insert_file_fragments_inner("insert_file_fragments_elastic", std::move(url),
                                     std::move(fragments), std::move(session),
                                     std::move(api_metrics));
}

platform::Task<CvDataClient::FragmentsResult> CvDataClient::insert_file_fragments_inner(
    std::string api_name, std::string url, std::vector<CvFileFragmentInfo> fragments,
    std::optional<std::string> session, metrics::ApiMetrics api_metrics) const {
  ServiceCall call =
      make_call(std::move(api_name), std::move(url), std::move(session), std::move(api_metrics));
  // Fragment calls carry only the override headers; `execute_json` writes the request body.
  call.request_customizer = HttpUtils::override_headers(config_);
  CvFileFragmentsRequest request{.fragments = std::move(fragments)};
  return HttpUtils::execute_json<CvFileFragmentsResponse>(std::move(call), std::move(request));
}

}  // namespace orrery::prod::cv_client
