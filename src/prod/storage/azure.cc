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
constexpr std::size_t kMd5SliceBytes = 8192;
constexpr std::string_view kApiVersion = "2023-11-03";

using platform::http::HttpMethod;
using util::IngestError;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a query may hold as they are (RFC 3986 query, without '#').
bool is_query_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case ':': case '@': case '/': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// Why the pair at `index` (1-based) is unusable, or none.
std::optional<std::string> check_pair(std::string_view pair, std::size_t index) {
  const std::size_t eq = pair.find('=');
  if (eq == 0 || pair.empty()) return fmt::format("parameter {} has no name", index);
  for (std::size_t i = 0; i < pair.size(); ++i) {
    const char c = pair[i];
    if (c == '%') {
      if (i + 2 >= pair.size() || !is_hex(pair[i + 1]) || !is_hex(pair[i + 2])) {
        return fmt::format("parameter {} holds a malformed percent escape", index);
      }
      i += 2;
    } else if (!is_query_char(c)) {
      return fmt::format("parameter {} holds a character not allowed in a query", index);
    }
  }
  return std::nullopt;
}

struct PutBlobAnswer {
  bool stored = false;
  uint16_t status = 0;  // 0: no answer arrived
  std::string etag;
  std::string error;  // why it failed, when not stored
};

platform::Task<PutBlobAnswer> put_blob(std::shared_ptr<const AzureContainerClient> client,
                                       std::string url, util::Stream body,
                                       std::string content_md5_base64, platform::Clock& clock) {
  const auto start = clock.now();
  const RetrySettings& retry = client->retry;
  PutBlobAnswer last;
  for (uint32_t attempt = 1;; ++attempt) {
    platform::http::HttpRequestBuilder builder(HttpMethod::Put, url);
    builder.header("x-ms-blob-type", "BlockBlob")
        .header("x-ms-version", kApiVersion)
        .header("content-md5", content_md5_base64)
        .header("Content-Type", "application/octet-stream")
        .timeout(client->request_timeout.to_chrono())
        .body(util::Stream(body.arrays(), body.gcs_chunk_size()));
    auto request = builder.build();
    if (!request.ok()) {
      last = PutBlobAnswer{false, 0, {}, request.error()->display()};
      co_return last;
    }
    auto sent = co_await client->http_client->send(std::move(request).value());
    bool transient = false;
    if (!sent.ok()) {
      last = PutBlobAnswer{false, 0, {}, sent.error()->display()};
      transient = is_transient_transport(*sent.error());
    } else {
      auto& answer = sent.value();
      const uint16_t status = answer.status();
      if (status >= 200 && status < 300) {
        PutBlobAnswer ok{true, status, std::string(answer.header("ETag").value_or("")), {}};
        co_return ok;
      }
      last = PutBlobAnswer{false, status, {}, status_text(status, answer.header("x-ms-error-code"))};
      transient = is_transient_status(status);
    }
    if (!transient || attempt >= retry.max_attempts) co_return last;
    const util::Duration delay = retry.backoff(attempt);
    const util::Duration spent = util::Duration::from_chrono(clock.now() - start);
    if (spent.saturating_add(delay) > retry.total_limit) co_return last;
    co_await clock.sleep(delay.to_chrono());
  }
}

}  // namespace

util::Result<SasCredentials> SasCredentials::parse(std::string_view token) {
  if (!token.empty() && token.front() == '?') token.remove_prefix(1);
  auto fail = [](std::string why) -> util::Result<SasCredentials> {
    return IngestError::fatal("Failed to create Azure storage credentials",
                              platform::make_error_object("invalid SAS token: " + why));
  };
  if (token.empty()) return fail("it is empty");
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= token.size()) {
    const std::size_t amp = token.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? token.size() : amp;
    ++index;
    if (auto why = check_pair(token.substr(start, end - start), index)) return fail(*why);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  SasCredentials credentials;
  credentials.query_ = std::string(token);
  return credentials;
}

AzureProvider::AzureProvider(cv_client::CvStageLocationInfo stage_location,
                             std::shared_ptr<const AzureContainerClient> container_client,
                             util::ClientIdentifier client_identifier, AzureLocationParts location,
                             util::Duration upload_timeout)
    : stage_location_(std::move(stage_location)),
      container_client_(std::move(container_client)),
      client_identifier_(std::move(client_identifier)),
      location_(std::move(location)),
      upload_timeout_(upload_timeout) {}

util::Result<AzureProvider> AzureProvider::create(util::ClientIdentifier client_identifier,
                                                  cv_client::CvStageLocationInfo stage_location,
                                                  const util::Config& config,
                                                  StorageTransport transport) {
  const auto& sas_token = stage_location.creds.azure_sas_token;
  if (!sas_token) {
    return IngestError::fatal(
        "Azure SAS token is missing from server credentials - server configuration error");
  }
  AzureLocationParts location;
  if (!stage_location.bucket_name.empty() && !stage_location.path_prefix.empty()) {
    location = {stage_location.bucket_name, stage_location.path_prefix};
  } else {
    const std::size_t slash = stage_location.location.find('/');
    if (slash == std::string::npos) {
      return IngestError::fatal(fmt::format(
          "Invalid Azure location format! Expected 'container/path/', got: '{}'",
          stage_location.location));
    }
    location = {stage_location.location.substr(0, slash), stage_location.location.substr(slash + 1)};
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
  if (!transport.service_address && !util::Urls::is_bare_host_name(host)) {
    return IngestError::fatal(
        "Azure storage account or endpoint provided by server is not a valid host name");
  }
  std::string address = transport.service_address.value_or("https://" + host);
  auto credentials = SasCredentials::parse(*sas_token);
  if (!credentials.ok()) return std::move(credentials).error();

  auto http_client = transport.http_client;
  if (!http_client) {
    auto made = make_storage_http_client();
    if (!made.ok()) {
      return IngestError::fatal("Failed to create Azure blob client",
                                util::share_error(std::move(made).error()));
    }
    http_client = std::move(made).value();
  }
  auto container_client = std::make_shared<AzureContainerClient>(AzureContainerClient{
      .http_client = std::move(http_client),
      .service_address = std::move(address),
      .container = location.container,
      .credentials = std::move(credentials).value(),
      .retry = RetrySettings{.max_attempts = config.file_upload_max_retry_count == UINT32_MAX
                                                 ? UINT32_MAX
                                                 : config.file_upload_max_retry_count + 1,
                             .initial_backoff = config.file_upload_initial_backoff_seconds,
                             .max_backoff = config.file_upload_max_backoff_seconds,
                             .total_limit = config.file_upload_total_backoff_seconds},
      .request_timeout = config.per_file_upload_timeout_seconds,
      .clock = transport.clock,
  });
  return AzureProvider(std::move(stage_location), std::move(container_client),
                       std::move(client_identifier), std::move(location),
                       config.per_file_upload_timeout_seconds);
}

platform::Task<UploadOutcome> AzureProvider::upload_file(
    std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  return upload(std::move(file_name), std::move(body), std::nullopt, std::move(file_upload_bytes),
                std::move(file_upload_latency_ms));
}

platform::Task<UploadOutcome> AzureProvider::upload_file_with_md5_ForTest(
    std::string file_name, util::Stream body, platform::crypto::Md5Digest content_md5,
    platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  return upload(std::move(file_name), std::move(body), content_md5, std::move(file_upload_bytes),
                std::move(file_upload_latency_ms));
}

platform::Task<UploadOutcome> AzureProvider::upload(
    std::string file_name, util::Stream body, std::optional<platform::crypto::Md5Digest> content_md5,
    platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  // The frame keeps what it needs, so the upload does not depend on how long
  // the caller keeps the provider.
  const std::shared_ptr<const AzureContainerClient> client = container_client_;
  const util::ClientIdentifier client_identifier = client_identifier_;
  const AzureLocationParts location = location_;
  const util::Duration upload_timeout = upload_timeout_;
  const std::optional<std::string> account = stage_location_.storage_account;
  platform::Clock& clock = clock_or_runtime(client->clock);

  const auto start = clock.now();
  ORRERY_LOG_DEBUG("Starting Azure blob upload for client: {}, file: {}", client_identifier,
                   file_name);
  const std::string blob_path = fmt::format("{}{}.{}", location.path, file_name, NDJSON);
  ORRERY_LOG_DEBUG("Azure file upload: container='{}', blob_path='{}', account='{}'",
                   location.container, blob_path, account.value_or("UNKNOWN"));

  uint64_t total = 0;
  bool overflow = false;
  if (body.arrays()) {
    for (const auto& array : *body.arrays()) {
      if (array.size() > std::numeric_limits<uint64_t>::max() - total) overflow = true;
      total += array.size();
    }
  }
  if (overflow || total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    co_return IngestError(IngestError::FileUploadError{"Failed to convert upload size to i64"});
  }
  const int64_t size = static_cast<int64_t>(total);

  if (!content_md5) {
    auto hasher = platform::crypto::process_module().hasher(platform::crypto::DigestAlgorithm::Md5);
    if (!hasher.ok()) co_return IngestError(hasher.error());
    util::Stream reader(body.arrays(), body.gcs_chunk_size());
    while (auto slice = reader.read_slice(kMd5SliceBytes, true)) {
      if (!slice->empty()) (*hasher)->update(*slice);
    }
    const auto digest = (*hasher)->finish();
    platform::crypto::Md5Digest md5{};
    std::copy_n(digest.begin(), std::min(digest.size(), md5.size()), md5.begin());
    content_md5 = md5;
  }
  std::string md5_base64 = platform::text::base64_encode(
      std::span<const uint8_t>(content_md5->data(), content_md5->size()));

  const uint64_t timeout_secs = std::max<uint64_t>(1, client->request_timeout.as_secs());
  std::string url = fmt::format("{}/{}/{}?{}&timeout={}", client->service_address,
                                util::Urls::encode_component(location.container),
                                encode_object_path(blob_path), client->credentials.query(),
                                timeout_secs);

  auto sent = co_await platform::timeout(
      clock, upload_timeout.to_chrono(),
      put_blob(client, std::move(url), std::move(body), std::move(md5_base64), clock));
  const util::Duration elapsed = util::Duration::from_chrono(clock.now() - start);
  if (sent.elapsed()) {
    co_return IngestError::fatal(fmt::format("Azure blob upload timed out after {} for file {}",
                                             upload_timeout.debug(), blob_path));
  }
  PutBlobAnswer answer = std::move(sent).value();
  if (!answer.stored) {
    if (answer.status == 401 || answer.status == 403) co_return std::optional<FileUploadResult>();
    co_return IngestError(IngestError::FileUploadError{fmt::format(
        "Failed to upload file to Azure. container={}, file={}, size={} bytes, elapsed={}, "
        "error={}",
        location.container, blob_path, size, elapsed.debug(), answer.error)});
  }

  file_upload_bytes.record(static_cast<double>(size));
  file_upload_latency_ms.record(static_cast<double>(elapsed.as_millis_saturating()));
  std::string object_path = location.container + "/" + blob_path;
  const std::string& etag = answer.etag;
  if (etag.size() < 3 || etag.front() != '"' || etag.back() != '"') {
    co_return IngestError(IngestError::FileUploadError{
        fmt::format("Invalid ETag format for client={}, etag={}. Azure ETags must be quoted.",
                    client_identifier, etag)});
  }
  co_return std::optional<FileUploadResult>(
      FileUploadResult{.file_path = std::move(object_path), .etag = etag});
}

std::string AzureProvider::debug() const {
  return util::DebugStruct("AzureProvider")
      .field("stage_location", stage_location_.debug())
      .field("container_client",
             util::DebugStruct("AzureContainerClient")
                 .field("service_address", util::debug_quote(container_client_->service_address))
                 .field("container", util::debug_quote(container_client_->container))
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
