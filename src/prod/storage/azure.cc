/*
 * Builds an Azure provider from a stage location and uploads one fragment as one blob. `create`
 * checks the token, location, account and endpoint, settles the address and HTTP client, and
 * builds one container client that every upload shares. Both upload entries go through `upload`.
 * It copies what it needs into its own frame, sums the body size, computes the Content-MD5 unless
 * one is given, and puts the blob under the per-file time limit. A 401 or 403 yields an empty
 * outcome instead of an error, which the file uploader takes as its cue to refresh credentials;
 * every other failure is an error.
 */
#include "prod/storage/azure.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/logging/log.h"
#include "platform/text/base64.h"
#include "util/debug_format.h"
#include "util/urls.h"

namespace orrery::prod::storage::azure {
namespace {

constexpr const char* kLogTarget = "core::prod::storage::azure";
// Size of each read while hashing the body; it changes only how many reads hashing takes, never
// the digest.
constexpr std::size_t kMd5SliceBytes = 8192;

using util::IngestError;

}  // namespace

// Private, so `create` is the only way in, and only after every check has passed.
AzureProvider::AzureProvider(
    cv_client::CvStageLocationInfo stage_location,
    std::shared_ptr<const platform::objstore::AzureContainerClient> container_client,
    util::ClientIdentifier client_identifier, AzureLocationParts location,
    util::Duration upload_timeout, platform::Clock* clock)
    : stage_location_(std::move(stage_location)),
      container_client_(std::move(container_client)),
      client_identifier_(std::move(client_identifier)),
      location_(std::move(location)),
      upload_timeout_(upload_timeout),
      clock_(clock) {}

util::Result<AzureProvider> AzureProvider::create(util::ClientIdentifier client_identifier,
                                                  cv_client::CvStageLocationInfo stage_location,
                                                  const util::Config& config,
                                                  StorageTransport transport) {
  // The token is required even when a test transport supplies its own address.
  const auto& sas_token = stage_location.creds.azure_sas_token;
  if (!sas_token) {
    return IngestError::fatal(
        "Azure SAS token is missing from server credentials - server configuration error");
  }
  AzureLocationParts location;
  // Both explicit parts are used only when both are non-empty; if either is empty, the whole
  // location string is split instead.
  if (!stage_location.bucket_name.empty() && !stage_location.path_prefix.empty()) {
    location = {stage_location.bucket_name, stage_location.path_prefix};
  } else {
    // Split at the first slash: "stage/a/b/" gives container "stage" and path "a/b/", and "stage/"
    // gives an empty path, which is accepted.
    const std::size_t slash = stage_location.location.find('/');
    if (slash == std::string::npos) {
      return IngestError::fatal(
          fmt::format("Invalid Azure location format! Expected 'container/path/', got: '{}'",
                      stage_location.location));
    }
    location = {stage_location.location.substr(0, slash),
                stage_location.location.substr(slash + 1)};
  }
  if (!stage_location.storage_account) {
    return IngestError::fatal("Azure storage account not provided by server in stage location");
  }
  if (!stage_location.storage_endpoint) {
    return IngestError::fatal("Azure storage endpoint not provided by server in stage location");
  }
  // The account and the endpoint come from the service and become the host of
  // every request: they must not be able to add a port, a path or a query.
  const std::string host =
      fmt::format("{}.{}", *stage_location.storage_account, *stage_location.storage_endpoint);
  // A test transport's `service_address` replaces the host completely, so the host-name check
  // applies only when the address is built from the host.
  if (!transport.service_address && !util::Urls::is_bare_host_name(host)) {
    return IngestError::fatal(
        "Azure storage account or endpoint provided by server is not a valid host name");
  }
  std::string address = transport.service_address.value_or("https://" + host);
  // The token's form is checked only after the location and host checks pass; a parse failure
  // carries the parser's message inside the Fatal error.
  auto credentials = platform::objstore::SasCredentials::parse(*sas_token);
  if (!credentials.ok()) {
    return IngestError::fatal("Failed to create Azure storage credentials",
                              platform::make_error_object(credentials.error().message));
  }

  // A transport without a client, which is production's case, gets a new storage HTTP client here.
  auto http_client = transport.http_client;
  if (!http_client) {
    auto made = make_storage_http_client();
    if (!made.ok()) {
      return IngestError::fatal("Failed to create Azure blob client",
                                util::share_error(std::move(made).error()));
    }
    http_client = std::move(made).value();
  }
  // Most retries is the configured count: attempts are one more.
  const uint32_t max_attempts = config.file_upload_max_retry_count == UINT32_MAX
                                    ? UINT32_MAX
                                    : config.file_upload_max_retry_count + 1;
  // One container client per provider, shared through the pointer by every upload, and given the
  // same per-file timeout that `upload` applies.
  auto container_client = std::make_shared<const platform::objstore::AzureContainerClient>(
      std::move(http_client), std::move(address), location.container,
      std::move(credentials).value(),
      upload_retry_policy(platform::objstore::Store::Azure, max_attempts, config),
      config.per_file_upload_timeout_seconds.to_chrono());
  // The clock stays null when the transport gives none; `upload` resolves it on each call.
  return AzureProvider(std::move(stage_location), std::move(container_client),
                       std::move(client_identifier), std::move(location),
                       config.per_file_upload_timeout_seconds, transport.clock);
}

// Passes no digest, so `upload` hashes the body itself.
platform::Task<UploadOutcome> AzureProvider::upload_file(
    std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  return upload(std::move(file_name), std::move(body), std::nullopt, std::move(file_upload_bytes),
                std::move(file_upload_latency_ms));
}

// The given digest reaches the service unchanged, and the hashing step is skipped.
platform::Task<UploadOutcome> AzureProvider::upload_file_with_md5_ForTest(
    std::string file_name, util::Stream body, platform::crypto::Md5Digest content_md5,
    platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  return upload(std::move(file_name), std::move(body), content_md5, std::move(file_upload_bytes),
                std::move(file_upload_latency_ms));
}

// Yields a `FileUploadResult` on success, an empty optional on 401 or 403 so the caller can
// refresh and retry, and an error otherwise.
platform::Task<UploadOutcome> AzureProvider::upload(
    std::string file_name, util::Stream body,
    std::optional<platform::crypto::Md5Digest> content_md5,
    platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  // The frame keeps what it needs, so the upload does not depend on how long
  // the caller keeps the provider.
  const std::shared_ptr<const platform::objstore::AzureContainerClient> client = container_client_;
  const util::ClientIdentifier client_identifier = client_identifier_;
  const AzureLocationParts location = location_;
  const util::Duration upload_timeout = upload_timeout_;
  const std::optional<std::string> account = stage_location_.storage_account;
  // A null `clock_` falls back to the runtime's clock for this upload.
  platform::Clock& clock = clock_or_runtime(clock_);

  const auto start = clock.now();
  ORRERY_LOG_DEBUG("Starting Azure blob upload for client: {}, file: {}", client_identifier,
                   file_name);
  // The stage path and the file name are joined with no separator: path "in/" and name "7" give
  // "in/7." followed by NDJSON, so the path must bring its own trailing slash.
  const std::string blob_path = fmt::format("{}{}.{}", location.path, file_name, NDJSON);
  ORRERY_LOG_DEBUG("Azure file upload: container='{}', blob_path='{}', account='{}'",
                   util::loggable_text(location.container), util::loggable_text(blob_path),
                   util::loggable_text(account.value_or("UNKNOWN")));

  // Sums the sizes of the body's arrays. The test before each addition flags a uint64 wrap instead
  // of letting the total wrap silently. A body with no arrays counts as size 0.
  uint64_t total = 0;
  bool overflow = false;
  if (body.arrays()) {
    for (const auto& array : *body.arrays()) {
      if (array.size() > std::numeric_limits<uint64_t>::max() - total) overflow = true;
      total += array.size();
    }
  }
  // A wrapped sum or a size above INT64_MAX is refused before anything is hashed or sent.
  if (overflow || total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    co_return IngestError(IngestError::FileUploadError{"Failed to convert upload size to i64"});
  }
  const int64_t size = static_cast<int64_t>(total);

  // Hashes through a second reader over the same arrays, so `body` itself is still unread when it
  // is moved into `put_blob`.
  if (!content_md5) {
    auto hasher = platform::crypto::process_module().hasher(platform::crypto::DigestAlgorithm::Md5);
    if (!hasher.ok()) co_return IngestError(hasher.error());
    util::Stream reader(body.arrays(), body.gcs_chunk_size());
    // Reads slices of up to 8192 bytes until none is left; empty slices add nothing to the digest.
    while (auto slice = reader.read_slice(kMd5SliceBytes, true)) {
      if (!slice->empty()) (*hasher)->update(*slice);
    }
    const auto digest = (*hasher)->finish();
    platform::crypto::Md5Digest md5{};
    // Copies at most `md5.size()` bytes; a shorter digest would leave the remaining bytes zero.
    std::copy_n(digest.begin(), std::min(digest.size(), md5.size()), md5.begin());
    content_md5 = md5;
  }
  std::string md5_base64 = platform::text::base64_encode(
      std::span<const uint8_t>(content_md5->data(), content_md5->size()));

  // The limit bounds the whole `put_blob` call, including any retries the client makes inside it.
  auto sent = co_await platform::timeout(
      clock, upload_timeout.to_chrono(),
      client->put_blob(blob_path, std::move(body), std::move(md5_base64), clock));
  // Measured before the outcome is examined, so the failure message reports the time spent as
  // well.
  const util::Duration elapsed = util::Duration::from_chrono(clock.now() - start);
  // A timeout is Fatal, unlike other send failures, which become `FileUploadError`.
  if (sent.elapsed()) {
    co_return IngestError::fatal(fmt::format("Azure blob upload timed out after {} for file {}",
                                             upload_timeout.debug(), blob_path));
  }
  auto put = std::move(sent).value();
  if (!put.ok()) {
    const platform::objstore::StoreError& error = *put.error();
    // An auth refusal yields neither a result nor an error; the file uploader reads this as a
    // request to refresh the stage credentials.
    if (error.status() == 401 || error.status() == 403) {
      co_return std::optional<FileUploadResult>();
    }
    co_return IngestError(IngestError::FileUploadError{fmt::format(
        "Failed to upload file to Azure. container={}, file={}, size={} bytes, elapsed={}, "
        "error={}",
        location.container, blob_path, size, elapsed.debug(), error.display())});
  }

  // Recorded only for successful puts, and before the ETag check, so a put rejected for its ETag
  // still counts in both histograms.
  file_upload_bytes.record(static_cast<double>(size));
  file_upload_latency_ms.record(static_cast<double>(elapsed.as_millis_saturating()));
  std::string object_path = location.container + "/" + blob_path;
  const std::string& etag = put.value().etag;
  // An ETag needs at least three characters, quoted at both ends: "\"x\"" passes, while "\"\"" and
  // an unquoted x fail.
  if (etag.size() < 3 || etag.front() != '"' || etag.back() != '"') {
    co_return IngestError(IngestError::FileUploadError{
        fmt::format("Invalid ETag format for client={}, etag={}. Azure ETags must be quoted.",
                    client_identifier, util::loggable_text(etag))});
  }
  // The ETag is returned with its surrounding quotes.
  co_return std::optional<FileUploadResult>(
      FileUploadResult{.file_path = std::move(object_path), .etag = etag});
}

// The SAS credentials are printed only as "***"; the clock is not printed.
std::string AzureProvider::debug() const {
  return util::DebugStruct("AzureProvider")
      .field("stage_location", stage_location_.debug())
      .field("container_client",
             util::DebugStruct("AzureContainerClient")
                 .field("service_address", util::debug_quote(container_client_->service_address()))
                 .field("container", util::debug_quote(container_client_->container()))
                 .field("credentials", "\"***\"")
                 .finish())
      .field("client_identifier", util::debug_quote(client_identifier_.to_string()))
      .field("location", util::DebugStruct("AzureLocationParts")
                             .field("container", util::debug_quote(location_.container))
                             .field("path", util::debug_quote(location_.path))
                             .finish())
      .field("upload_timeout", upload_timeout_.debug())
      .finish();
}

}  // namespace orrery::prod::storage::azure
