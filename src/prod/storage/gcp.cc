/*
 * Turns one stage's location information into a Google Cloud Storage provider and uploads files
 * through it. `create` validates the backoff settings, picks credentials (a plain access token, or
 * a base64 service-account key that is decoded, checked as UTF-8, parsed as JSON and wiped),
 * builds the HTTP client and the storage client with its retry policy and per-file timeout, and
 * resolves bucket and path. `upload_file` writes one object and maps a 401 or 403 to an empty
 * result, any other failure to FileUploadError, and a success to the object's path with the hex of
 * its MD5 as entity tag.
 */
#include "prod/storage/gcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/json/json_reader.h"
#include "platform/logging/log.h"
#include "platform/text/base64.h"
#include "util/debug_format.h"

namespace orrery::prod::storage::gcp {
namespace {

constexpr const char* kLogTarget = "core::prod::storage::gcp";
// Used when the transport names no service address.
constexpr std::string_view kDefaultServiceAddress = "https://storage.googleapis.com";
// Prefixed to the bucket to form its resource name; also stripped from the bucket a write response
// reports.
constexpr std::string_view kBucketResourcePrefix = "projects/_/buckets/";

using util::IngestError;

// A view over the same bytes with no copy, so it is valid only while `bytes` lives.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// None for well-formed UTF-8, else where it breaks.
std::optional<std::string> utf8_error(std::string_view text) {
  // Walks one sequence at a time: the lead byte gives the length and the smallest code point
  // allowed for that length. For example C3 A9 gives len 2 and cp = (0x03 << 6) | 0x29 = 0xE9, at
  // least 0x80, so it passes. A stray continuation byte such as 0x80 matches no lead pattern,
  // leaves len 0 and fails.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    std::size_t len = 0;
    uint32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // A sequence cut off by the end of the text fails here, before any read past the end.
    bool ok = len != 0 && i + len <= text.size();
    uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), code points above 0x10FFFF, and
    // surrogates (ED A0 80 decodes to 0xD800).
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    // The index is the lead byte of the bad sequence; no byte of the text goes into the message.
    if (!ok) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += len;
  }
  return std::nullopt;
}

// Succeeds only when one value is read and `finish` accepts the rest of the text; on failure the
// reader's error text goes to `error` when one is given.
std::optional<platform::json::Value> parse_value(std::string_view text, std::string* error) {
  platform::json::Reader reader(text);
  platform::json::Value value;
  if (reader.read_value(value) && reader.finish()) return value;
  if (error != nullptr) *error = reader.error().text();
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

platform::Result<platform::http::HeaderMap, GcsCredentialsError> CorvaneGcsCredentials::headers()
    const {
  // A failure to form the bearer header is passed on as the credentials error.
  auto value = platform::objstore::bearer_authorization(access_token);
  if (!value.ok()) return std::move(value).error();
  platform::http::HeaderMap map;
  map.emplace("authorization", std::move(value).value());
  return map;
}

std::string CorvaneGcsCredentials::debug() const {
  // The token is always printed masked, so a debug line never carries it.
  return util::DebugStruct("CorvaneGcsCredentials").field("access_token", "\"***\"").finish();
}

namespace {

// The stage's access token as the storage client's credentials.
class AccessTokenCredentials final : public platform::objstore::GcsCredentials {
 public:
  explicit AccessTokenCredentials(CorvaneGcsCredentials token) : token_(std::move(token)) {}

  // Ignores the client and clock it is given and returns the stored token's authorization header
  // value each time.
  platform::Task<platform::Result<std::string, GcsCredentialsError>> authorization(
      const platform::objstore::GcsClient&, platform::Clock&) override {
    auto headers = token_.headers();
    if (!headers.ok()) co_return std::move(headers).error();
    co_return std::move(headers.value().at("authorization"));
  }

  std::string debug() const override { return token_.debug(); }

 private:
  const CorvaneGcsCredentials token_;
};

// Step 4 of the key's decoding: the storage client's service-account
// credentials made from the document.
util::Result<std::shared_ptr<platform::objstore::GcsCredentials>> service_account_from_json(
    const platform::json::Value& document, std::size_t count) {
  // The error message carries only the document's length and the library's reason, never the key.
  auto account = platform::objstore::GcsServiceAccountCredentials::from_json(document);
  if (!account.ok()) {
    const std::string why = account.error().message;
    return IngestError::fatal(
        fmt::format("Failed to create service account credentials (json_length={}): {}", count,
                    why),
        platform::make_error_object(why));
  }
  return std::shared_ptr<platform::objstore::GcsCredentials>(std::move(account).value());
}

std::string hex(std::string_view bytes) {
  // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5", so the output is
  // twice the input's length.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// True for an empty text as well, since `all_of` holds on no elements.
bool only_white_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Provider

GcpProvider::GcpProvider(util::ClientIdentifier client_identifier,
                         cv_client::CvStageLocationInfo stage_location,
                         std::shared_ptr<const platform::objstore::GcsClient> client,
                         GcsLocationParts location, platform::Clock* clock)
    : client_identifier_(std::move(client_identifier)),
      stage_location_(std::move(stage_location)),
      client_(std::move(client)),
      location_(std::move(location)),
      clock_(clock) {}

// Splits at the first slash only: "b/x/y" gives bucket "b", path "x/y" and resource
// "projects/_/buckets/b"; "b/" gives an empty path; text with no slash is a fatal error.
util::Result<GcsLocationParts> GcpProvider::parse_gcs_location(std::string_view location) {
  const std::size_t slash = location.find('/');
  if (slash == std::string_view::npos) {
    return IngestError::fatal(
        fmt::format("Invalid GCS location format: '{}'. Expected 'bucket/path' format.", location));
  }
  std::string bucket(location.substr(0, slash));
  std::string resource = std::string(kBucketResourcePrefix) + bucket;
  return GcsLocationParts{std::move(bucket), std::string(location.substr(slash + 1)),
                          std::move(resource)};
}

util::Result<GcpProvider> GcpProvider::create(util::ClientIdentifier client_identifier,
                                              cv_client::CvStageLocationInfo stage_location,
                                              const util::Config& config,
                                              StorageTransport transport) {
  // A zero initial delay, or a maximum below the initial, is rejected before any credentials are
  // touched.
  const util::Duration initial = config.file_upload_initial_backoff_seconds;
  const util::Duration maximum = config.file_upload_max_backoff_seconds;
  std::optional<std::string> backoff_error;
  if (initial.is_zero()) {
    backoff_error = "the initial delay must be positive";
  } else if (maximum < initial) {
    backoff_error = "the maximum delay must not be below the initial delay";
  }
  if (backoff_error) {
    return IngestError::fatal(
        fmt::format("Failed to configure GCP backoff policy with initial_delay={}, "
                    "maximum_delay={}: {}",
                    initial.debug(), maximum.debug(), *backoff_error),
        platform::make_error_object(*backoff_error));
  }

  std::shared_ptr<platform::objstore::GcsCredentials> credentials;
  const auto& creds = stage_location.creds;
  // When both are present the access token wins and the key is not decoded.
  if (creds.gcs_access_token) {
    credentials =
        std::make_shared<AccessTokenCredentials>(CorvaneGcsCredentials{*creds.gcs_access_token});
  } else if (creds.gcs_service_account_key_base64) {
    const std::string& encoded = *creds.gcs_service_account_key_base64;
    auto decoded = platform::text::base64_decode(encoded);
    if (!decoded.ok()) {
      const std::string why = decoded.error().display();
      return IngestError::fatal(
          fmt::format("Failed to decode GCS service account key from base64 (length={}): {}",
                      encoded.size(), why),
          platform::make_error_object(why));
    }
    // The decoded bytes are wiped right after the copy into `json`, and `json` is wiped on both
    // the UTF-8 failure and after parsing, so the key text outlives neither step; errors report
    // lengths only.
    std::string json(as_text(decoded.value()));
    platform::crypto::secure_wipe(decoded.value());
    const std::size_t count = json.size();
    if (auto why = utf8_error(json)) {
      platform::crypto::secure_wipe(json);
      return IngestError::fatal(
          fmt::format("GCS service account key is not valid UTF-8 (decoded_bytes={}): {}", count,
                      *why),
          platform::make_error_object(*why));
    }
    std::string parse_error;
    auto document = parse_value(json, &parse_error);
    platform::crypto::secure_wipe(json);
    if (!document) {
      return IngestError::fatal(
          fmt::format("Failed to parse service account JSON (length={}): {}", count, parse_error),
          platform::make_error_object(parse_error));
    }
    auto account = service_account_from_json(*document, count);
    if (!account.ok()) return std::move(account).error();
    credentials = std::move(account).value();
  } else {
    return IngestError::fatal(
        "No valid GCS credentials provided. Expected either GCS_ACCESS_TOKEN or "
        "GCS_SERVICE_ACCOUNT_KEY_BASE64.");
  }

  // A transport may bring its own HTTP client; otherwise one is made here, and failure to make it
  // is fatal.
  auto http_client = transport.http_client;
  if (!http_client) {
    auto made = make_storage_http_client();
    if (!made.ok()) {
      const std::string why = made.error().display();
      return IngestError::fatal("Failed to create Google Cloud Storage client: " + why,
                                util::share_error(std::move(made).error()));
    }
    http_client = std::move(made).value();
  }
  // The retry count is clamped to at least 1, so a configured 0 still gives one attempt.
  auto client = std::make_shared<const platform::objstore::GcsClient>(
      std::move(http_client),
      transport.service_address.value_or(std::string(kDefaultServiceAddress)),
      std::move(credentials),
      upload_retry_policy(platform::objstore::Store::Gcs,
                          std::max<uint32_t>(1, config.file_upload_max_retry_count), config),
      config.per_file_upload_timeout_seconds.to_chrono());

  GcsLocationParts location;
  // The explicit bucket and prefix are used only when both are non-empty; otherwise the combined
  // location text is parsed.
  if (!stage_location.bucket_name.empty() && !stage_location.path_prefix.empty()) {
    location = GcsLocationParts{stage_location.bucket_name, stage_location.path_prefix,
                                std::string(kBucketResourcePrefix) + stage_location.bucket_name};
  } else {
    auto parsed = parse_gcs_location(stage_location.location);
    if (!parsed.ok()) return std::move(parsed).error();
    location = std::move(parsed).value();
  }
  return GcpProvider(std::move(client_identifier), std::move(stage_location), std::move(client),
                     std::move(location), transport.clock);
}

platform::Task<UploadOutcome> GcpProvider::upload_file(
    std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  // Copies taken before the first suspension, so the coroutine frame holds its own client
  // reference, identifier and location across the write.
  const std::shared_ptr<const platform::objstore::GcsClient> client = client_;
  const util::ClientIdentifier client_identifier = client_identifier_;
  const GcsLocationParts location = location_;
  platform::Clock& clock = clock_or_runtime(clock_);

  const auto start = clock.now();
  // The object name is the path prefix, a slash, the file name and the NDJSON suffix: path "p" and
  // file "7" give "p/7" with that suffix.
  const std::string object_name = fmt::format("{}/{}.{}", location.path, file_name, NDJSON);
  const uint64_t total = body.len();
  // Sizes that do not fit a signed 64-bit count are refused before any transfer starts.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    co_return IngestError(IngestError::FileUploadError{"Failed to convert upload size to i64"});
  }
  const int64_t size = static_cast<int64_t>(total);

  // The JSON API names the bucket by its plain name.
  auto written =
      co_await client->write_object(location.bucket, object_name, std::move(body), clock);
  // Measured for failures too; it appears in the error message.
  const util::Duration elapsed = util::Duration::from_chrono(clock.now() - start);

  if (!written.ok()) {
    const platform::objstore::StoreError& error = *written.error();
    // A 401 or 403 yields an empty optional instead of an error, which marks refused credentials;
    // no histogram is recorded for it.
    if (error.status() == 401 || error.status() == 403) {
      ORRERY_LOG_WARN(
          "Detected unauthorized GCS response (401/403) for bucket={}, file={}, triggering "
          "credential refresh",
          location.bucket, object_name);
      co_return std::optional<FileUploadResult>();
    }
    co_return IngestError(IngestError::FileUploadError{fmt::format(
        "Failed to upload file to GCS. bucket={}, file={}, size={} bytes, elapsed={}, error={}",
        location.bucket, object_name, size, elapsed.debug(), error.display())});
  }

  const platform::objstore::GcsObject& object = written.value();
  std::string bucket = object.bucket;
  // The response may name the bucket by its resource name; stripping the prefix gives the plain
  // name for the returned path.
  if (bucket.rfind(kBucketResourcePrefix, 0) == 0) bucket.erase(0, kBucketResourcePrefix.size());
  // The entity tag comes only from the MD5 the response reports; without it the upload counts as
  // failed even though the object was written.
  if (object.md5.empty()) {
    co_return IngestError(IngestError::FileUploadError{
        fmt::format("Missing MD5 hash in GCS response for client={}, file={}", client_identifier,
                    util::loggable_text(object_name))});
  }
  const std::string etag = hex(object.md5);
  // Recorded before the entity-tag checks below, so an upload rejected there still appears in the
  // byte and latency histograms.
  file_upload_bytes.record(static_cast<double>(size));
  file_upload_latency_ms.record(static_cast<double>(elapsed.as_millis_saturating()));
  // Built from the response's bucket and object name, not from the requested ones.
  std::string object_path = bucket + "/" + object.name;
  if (etag.empty()) {
    co_return IngestError(IngestError::FileUploadError{
        fmt::format("Missing ETag for client={}, object_path={}", client_identifier,
                    util::loggable_text(object_name))});
  }
  if (only_white_space(etag)) {
    co_return IngestError(IngestError::FileUploadError{
        fmt::format("Empty ETag for client={}, object_path={}", client_identifier,
                    util::loggable_text(object_name))});
  }
  co_return std::optional<FileUploadResult>(
      FileUploadResult{.file_path = std::move(object_path), .etag = etag});
}

// The credentials print through their own `debug`, so an access token shows masked.
std::string GcpProvider::debug() const {
  return util::DebugStruct("GcpProvider")
      .field("client_identifier", util::debug_quote(client_identifier_.to_string()))
      .field("stage_location", stage_location_.debug())
      .field("client", util::DebugStruct("GcsClient")
                           .field("service_address", util::debug_quote(client_->service_address()))
                           .field("credentials", client_->credentials().debug())
                           .finish())
      .field("location",
             util::DebugStruct("GcsLocationParts")
                 .field("bucket", util::debug_quote(location_.bucket))
                 .field("path", util::debug_quote(location_.path))
                 .field("bucket_resource_name", util::debug_quote(location_.bucket_resource_name))
                 .finish())
      .finish();
}

}  // namespace orrery::prod::storage::gcp
