/*
 * Uploads one stream as an S3 object into a stage location given by the server. `create` checks
 * the stage's credentials, then builds a single S3 client from the stage (credentials, region,
 * FIPS choice) and from the retry and timeout settings in the configuration. The client, the stage
 * and an optional clock are kept together in a const `State` behind a `shared_ptr`. Each upload
 * works from that shared state. `s3_object_location` derives the bucket and key. `upload` puts the
 * object, records size and latency, and turns the returned ETag into the result. A refused
 * credential yields an empty outcome rather than an error.
 */
#include "prod/storage/aws.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/crypto/crypto_module.h"
#include "platform/crypto/tls_client_config.h"
#include "platform/logging/log.h"
#include "platform/text/debug_quote.h"
#include "util/debug_format.h"
#include "util/duration.h"
#include "util/runtime.h"

namespace orrery::prod::storage {
namespace {

constexpr const char* kLogTarget = "core::prod::storage::aws";
constexpr std::string_view kCredentialsProviderName = "Quillon Streaming V2 SDK";

util::IngestError file_upload_error(std::string message) {
  return util::IngestError(util::IngestError::FileUploadError{std::move(message)});
}

std::string optional_flag_debug(const std::optional<bool>& flag) {
  return platform::text::debug_optional(flag, [](bool f) { return f ? "true" : "false"; });
}

std::chrono::system_clock::time_point wall_from_epoch_ms(uint64_t ms) {
  using Wall = std::chrono::system_clock;
  // The largest whole number of milliseconds the wall clock's duration can hold. The cast below is
  // done only under this bound, so it can't overflow.
  const auto limit = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Wall::duration::max()).count());
  // Saturates: an expiry at or past the bound becomes the latest time point instead of wrapping.
  if (ms >= limit) return Wall::time_point::max();
  return Wall::time_point(std::chrono::duration_cast<Wall::duration>(
      std::chrono::milliseconds(static_cast<int64_t>(ms))));
}

// TLS on the process's default (FIPS-restricted) provider when start-up
// installed one; the transport's own settings otherwise. Verification is on
// either way.
platform::http::TlsOptions tls_options() {
  platform::http::TlsOptions options;
  auto provider = platform::crypto::process_module().default_tls_provider();
  // With no default provider, the options stay default, so the transport's own TLS settings apply.
  if (!provider) return options;
  const std::array<platform::crypto::TlsVersion, 2> versions = {
      platform::crypto::TlsVersion::Tls12, platform::crypto::TlsVersion::Tls13};
  auto config = provider->client_config(platform::crypto::load_system_roots().roots, versions);
  // A failed client configuration is dropped, leaving the default options just as when no provider
  // exists.
  if (config) options.configurer = std::move(config).value();
  return options;
}

// S3 answers that mean the stage credentials were refused.
bool is_credential_refusal(const platform::objstore::S3Error& error) {
  if (error.kind() != platform::objstore::S3Error::Kind::Service) return false;
  // 401 and 403 are refusals whatever the body; any status other than 400 is not.
  if (error.status() == 401 || error.status() == 403) return true;
  if (error.status() != 400) return false;
  // Substrings of pure ASCII: searching the raw bytes finds exactly what
  // searching the UTF-8 decoding (invalid sequences replaced) would.
  const auto& body = error.raw_body();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  return text.find("ExpiredToken") != std::string_view::npos ||
         text.find("The provided token has expired") != std::string_view::npos;
}

}  // namespace

util::Result<S3ObjectLocation> s3_object_location(
    const util::ClientIdentifier& client_identifier,
    const cv_client::CvStageLocationInfo& stage_location, std::string_view file_name) {
  S3ObjectLocation out;
  std::string path;
  // Both explicit fields must be non-empty; if either is empty, the combined `location` string is
  // split instead.
  if (!stage_location.bucket_name.empty() && !stage_location.path_prefix.empty()) {
    out.bucket = stage_location.bucket_name;
    path = stage_location.path_prefix;
  } else {
    const std::string& location = stage_location.location;
    // The split is at the first slash only: "bkt/a/b/" gives bucket "bkt" and path "a/b/".
    const std::size_t slash = location.find('/');
    if (slash == std::string::npos) {
      return file_upload_error(fmt::format("Invalid pipe location! Client={}, location={}",
                                           client_identifier.to_string(),
                                           util::loggable_text(location)));
    }
    out.bucket = location.substr(0, slash);
    path = location.substr(slash + 1);
  }
  // The path and file name are joined with no separator, so a prefix needs its own trailing slash.
  // With path "a/b/" and file "f1", the key is "a/b/f1." followed by the NDJSON suffix, and
  // `file_path` is "bkt/a/b/f1." plus that suffix.
  out.key = fmt::format("{}{}.{}", path, file_name, NDJSON);
  out.file_path = fmt::format("{}/{}", out.bucket, out.key);
  return out;
}

platform::Task<util::Result<std::shared_ptr<const platform::objstore::S3Client>>>
AwsProvider::create_aws_client(const util::ClientIdentifier& client_identifier,
                               const util::Config& config,
                               const cv_client::CvStageLocationInfo& stage_location,
                               AwsClientSeams seams) {
  const cv_client::CvPipeCredentials& creds = stage_location.creds;
  platform::objstore::S3ClientConfig s3;
  // Absent parts become empty strings here; `create` rejects absent parts before this runs.
  s3.credentials.access_key_id = creds.aws_key_id.value_or("");
  s3.credentials.secret_access_key = creds.aws_secret_key.value_or("");
  s3.credentials.session_token = creds.aws_token.value_or("");
  s3.credentials.expiry = wall_from_epoch_ms(stage_location.expiry_time_ms);
  s3.credentials.provider_name = std::string(kCredentialsProviderName);

  s3.region = stage_location.region;
  s3.max_attempts = config.file_upload_max_retry_count;
  s3.initial_backoff = config.file_upload_initial_backoff_seconds.to_chrono();
  s3.max_backoff = config.file_upload_max_backoff_seconds.to_chrono();
  s3.connect_timeout = config.per_file_upload_timeout_seconds.to_chrono();
  // Connecting and each attempt share the per-file timeout. The whole operation, retries included,
  // is bounded by the total backoff setting.
  s3.attempt_timeout = config.per_file_upload_timeout_seconds.to_chrono();
  s3.operation_timeout = config.file_upload_total_backoff_seconds.to_chrono();

  const std::optional<bool>& use_fips = stage_location.use_fips;
  // The server's flag wins when present. Otherwise only regions starting with "us-gov" use the
  // FIPS endpoint.
  s3.use_fips_endpoint =
      use_fips.has_value() ? *use_fips : stage_location.region.starts_with("us-gov");
  ORRERY_LOG_INFO(
      "{} S3 endpoint for client={}, region='{}', use_fips_from_server={}, stage_location={}",
      s3.use_fips_endpoint ? "Enabling FIPS" : "Using standard", client_identifier.to_string(),
      util::loggable_text(stage_location.region), optional_flag_debug(use_fips),
      util::loggable_text(stage_location.location));

  s3.endpoint_override = std::move(seams.endpoint);
  s3.tls = tls_options();

  auto runtime = util::runtime::get_handle();
  // The runtime is looked up only after the configuration is built, and its absence fails the call
  // before any client exists.
  if (!runtime) co_return std::move(runtime).error();
  auto client =
      platform::objstore::S3Client::create(std::move(runtime).value(), std::move(s3), seams.clock);
  if (!client) co_return util::IngestError(client.error());
  co_return std::shared_ptr<const platform::objstore::S3Client>(std::move(client).value());
}

platform::Task<util::Result<AwsProvider>> AwsProvider::create(
    util::ClientIdentifier client_identifier, cv_client::CvStageLocationInfo stage_location,
    const util::Config& config, AwsClientSeams seams) {
  const cv_client::CvPipeCredentials& creds = stage_location.creds;
  // The three parts are checked in order, so only the first missing one is named in the error.
  if (!creds.aws_key_id) {
    co_return util::IngestError::fatal(
        "AWS credentials missing key_id - server configuration error");
  }
  if (!creds.aws_secret_key) {
    co_return util::IngestError::fatal(
        "AWS credentials missing secret_key - server configuration error");
  }
  if (!creds.aws_token) {
    co_return util::IngestError::fatal(
        "AWS credentials missing token - server configuration error");
  }
  // The clock is read out before `seams` is moved into `create_aws_client`; afterwards `seams` can
  // no longer be relied on.
  platform::Clock* clock = seams.clock;
  auto client =
      co_await create_aws_client(client_identifier, config, stage_location, std::move(seams));
  if (!client) co_return std::move(client).error();
  auto state = std::make_shared<const State>(State{
      std::move(client_identifier), std::move(stage_location), std::move(client).value(), clock});
  co_return AwsProvider(std::move(state));
}

platform::Task<UploadOutcome> AwsProvider::upload_file(
    std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  // `upload` is static and takes `state_` by value, so the coroutine frame owns a reference to the
  // state. The client and stage stay alive until the upload ends, even if this provider is
  // destroyed first.
  return upload(state_, std::move(file_name), std::move(body), std::move(file_upload_bytes),
                std::move(file_upload_latency_ms));
}

platform::Task<UploadOutcome> AwsProvider::upload(
    std::shared_ptr<const State> state, std::string file_name, util::Stream body,
    platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) {
  auto location = s3_object_location(state->client_identifier, state->stage_location, file_name);
  if (!location) co_return std::move(location).error();

  const uint64_t length = body.len();
  // The length is reported as a signed 64-bit size, so anything above the largest `int64_t` fails
  // before any request is made.
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    co_return file_upload_error("Failed to convert upload size to i64");
  }
  const auto size = static_cast<int64_t>(length);

  platform::Clock& clock =
      state->clock != nullptr ? *state->clock : platform::RuntimeHandle::current().clock();
  const platform::TimePoint start = clock.now();
  auto put = co_await state->s3_client->put_object(location->bucket, location->key, length,
                                                   std::move(body));
  const auto elapsed = util::Duration::from_chrono(clock.now() - start);

  if (!put) {
    const platform::objstore::S3Error& error = *put.error();
    // A refusal gives an outcome with no result rather than an error, keeping refused credentials
    // apart from other upload failures.
    if (is_credential_refusal(error)) co_return std::optional<FileUploadResult>();
    co_return file_upload_error(fmt::format(
        "Failed to upload file to s3. file_name={},  upload_size={}, elapsed={}, error={}",
        location->key, size, elapsed.debug(), error.display()));
  }

  // Metrics are recorded for every successful put, before the ETag is checked, so a put later
  // rejected for its ETag still counts.
  file_upload_bytes.record(static_cast<double>(size));
  file_upload_latency_ms.record(static_cast<double>(elapsed.as_millis_saturating()));

  const std::optional<std::string>& etag = put.value().etag;
  if (!etag) {
    co_return file_upload_error(fmt::format("Missing ETag in AWS response for client={}",
                                            state->client_identifier.to_string()));
  }
  // At least three characters are needed: the two quotes and a non-empty value, so `""` is
  // rejected.
  if (etag->size() < 3 || etag->front() != '"' || etag->back() != '"') {
    co_return file_upload_error(
        fmt::format("Invalid ETag format for client={}, etag={}. AWS ETags must be quoted.",
                    state->client_identifier.to_string(), util::loggable_text(*etag)));
  }
  FileUploadResult result;
  result.file_path = std::move(location->file_path);
  // The quotes are stripped: a returned `"abc123"` (quotes included) is stored as abc123.
  result.etag = etag->substr(1, etag->size() - 2);
  co_return std::optional<FileUploadResult>(std::move(result));
}

std::string AwsProvider::debug() const {
  return util::DebugStruct("AwsProvider")
      .field("client_identifier", "\"" + state_->client_identifier.to_string() + "\"")
      .field("stage_location", state_->stage_location.debug())
      .field("s3_client", state_->s3_client->debug())
      .finish();
}

}  // namespace orrery::prod::storage
