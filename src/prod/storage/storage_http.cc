/*
 * Builds what the Azure Blob Storage and Google Cloud Storage providers send with: an HTTP client
 * on the process runtime whose TLS uses the FIPS configuration, the clock their waits run on, and
 * the upload retry policy taken from the configuration. No function keeps state between calls.
 */
#include "prod/storage/storage_http.h"

#include "util/fips_init.h"
#include "util/runtime.h"

namespace orrery::prod::storage {

util::Result<std::shared_ptr<const platform::http::HttpClient>> make_storage_http_client() {
  auto runtime = util::runtime::get_handle();
  // Each step returns its first failure unchanged, so a missing runtime or a TLS configuration
  // that cannot be built stops before any client is made.
  if (!runtime.ok()) return std::move(runtime).error();
  auto tls = util::fips_init::create_fips_tls_config();
  if (!tls.ok()) return std::move(tls).error();
  platform::http::HttpClientOptions options;
  options.tls.configurer = std::move(tls).value();
  auto client = platform::http::HttpClient::create(runtime.value(), std::move(options));
  // The HTTP client's own error is wrapped into an IngestError to fit the return type.
  if (!client.ok()) return util::IngestError(client.error());
  return std::shared_ptr<const platform::http::HttpClient>(std::move(client).value());
}

platform::Clock& clock_or_runtime(platform::Clock* clock) {
  if (clock != nullptr) return *clock;
  auto runtime = util::runtime::get_handle();
  // Uploads run on the runtime, so there always is one.
  if (runtime.ok()) return runtime.value().clock();
  return platform::detail::current_clock();
}

platform::objstore::UploadRetryPolicy upload_retry_policy(platform::objstore::Store store,
                                                          uint32_t max_attempts,
                                                          const util::Config& config) {
  platform::objstore::UploadRetryPolicy policy;
  policy.store = store;
  policy.max_attempts = max_attempts;
  policy.initial_backoff = config.file_upload_initial_backoff_seconds.to_chrono();
  policy.max_backoff = config.file_upload_max_backoff_seconds.to_chrono();
  // With no jitter, each wait is exactly the configured backoff at its step, from the initial
  // delay up to the maximum.
  policy.jitter = platform::objstore::Jitter::None;
  policy.total_limit = config.file_upload_total_backoff_seconds.to_chrono();
  return policy;
}

}  // namespace orrery::prod::storage
