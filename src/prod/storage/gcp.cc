#include "prod/storage/gcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/logging/log.h"
#include "platform/text/base64.h"
#include "util/debug_format.h"
#include "util/urls.h"

namespace orrery::prod::storage::gcp {
namespace {

constexpr const char* kLogTarget = "core::prod::storage::gcp";
constexpr std::string_view kDefaultServiceAddress = "https://storage.googleapis.com";
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr std::string_view kBucketResourcePrefix = "projects/_/buckets/";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr int64_t kAssertionLifetimeSecs = 3600;
// A token is renewed this long before it expires (at most half its life).
constexpr std::chrono::seconds kRenewAhead{300};

using platform::http::HttpMethod;
using util::IngestError;

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// None for well-formed UTF-8, else where it breaks.
std::optional<std::string> utf8_error(std::string_view text) {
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
    bool ok = len != 0 && i + len <= text.size();
    uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += len;
  }
  return std::nullopt;
}

const platform::json::Value* member(const platform::json::Value& object, std::string_view name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A member that must be text when present; why not, else.
std::optional<std::string> text_member(const platform::json::Value& object, std::string_view name,
                                       const platform::json::Value*& out) {
  out = member(object, name);
  if (out != nullptr && out->kind != platform::json::Kind::String) {
    return fmt::format("field `{}` is not a string", name);
  }
  return std::nullopt;
}

std::optional<platform::json::Value> parse_value(std::string_view text, std::string* error) {
  platform::json::Reader reader(text);
  platform::json::Value value;
  if (reader.read_value(value) && reader.finish()) return value;
  if (error != nullptr) *error = reader.error().text();
  return std::nullopt;
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

platform::Result<std::string, GcsCredentialsError> bearer_value(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  if (has_control_byte(value)) {
    platform::crypto::secure_wipe(value);
    return GcsCredentialsError{"Access token contains invalid HTTP header characters", false};
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

platform::Result<platform::http::HeaderMap, GcsCredentialsError> CorvaneGcsCredentials::headers()
    const {
  auto value = bearer_value(access_token);
  if (!value.ok()) return std::move(value).error();
  platform::http::HeaderMap map;
  map.emplace("authorization", std::move(value).value());
  return map;
}

std::string CorvaneGcsCredentials::debug() const {
  return util::DebugStruct("CorvaneGcsCredentials").field("access_token", "\"***\"").finish();
}

class ServiceAccountCredentials {
 public:
  ServiceAccountCredentials(std::string client_email, std::string key_id, std::string token_uri,
                            std::shared_ptr<const platform::crypto::PrivateKey> key)
      : client_email_(std::move(client_email)),
        key_id_(std::move(key_id)),
        token_uri_(std::move(token_uri)),
        key_(std::move(key)) {}

  // The "authorization" value of a request: the cached token while it is
  // fresh, else a new one from the token endpoint.
  platform::Task<platform::Result<std::string, GcsCredentialsError>> authorization(
      const GcsClient& client, platform::Clock& clock) {
    {
      std::lock_guard lock(mutex_);
      if (cached_ && clock.now() < cached_->renew_at) co_return bearer_value(cached_->token);
    }
    auto fetched = co_await fetch(client, clock);
    if (!fetched.ok()) co_return std::move(fetched).error();
    co_return bearer_value(fetched.value());
  }

 private:
  struct CachedToken {
    std::string token;
    platform::TimePoint renew_at;
  };

  platform::Result<std::string, GcsCredentialsError> assertion(platform::WallTime now) const {
    const int64_t iat =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    platform::json::JsonWriter header;
    header.begin_object().key("alg").string("RS256").key("typ").string("JWT");
    if (!key_id_.empty()) header.key("kid").string(key_id_);
    header.end_object();
    platform::json::JsonWriter claims;
    claims.begin_object()
        .key("iss").string(client_email_)
        .key("scope").string(kScope)
        .key("aud").string(token_uri_)
        .key("iat").number(iat)
        .key("exp").number(iat + kAssertionLifetimeSecs)
        .end_object();
    std::string signing_input = platform::text::base64url_encode(header.str()) + "." +
                                platform::text::base64url_encode(claims.str());
    auto signature = key_->sign_rsa_sha256(as_bytes(signing_input));
    if (!signature.ok()) {
      return GcsCredentialsError{"failed to sign the service-account assertion", false};
    }
    return signing_input + "." + platform::text::base64url_encode(signature.value());
  }

  platform::Task<platform::Result<std::string, GcsCredentialsError>> fetch(const GcsClient& client,
                                                                          platform::Clock& clock) {
    auto jwt = assertion(clock.wall_now());
    if (!jwt.ok()) co_return std::move(jwt).error();
    platform::http::HttpRequestBuilder builder(HttpMethod::Post, token_uri_);
    builder.timeout(client.attempt_timeout.to_chrono())
        .form({{"grant_type", std::string(kJwtBearerGrant)}, {"assertion", jwt.value()}});
    auto request = builder.build();
    if (!request.ok()) {
      co_return GcsCredentialsError{
          "failed to build the token request: " + request.error()->display(), false};
    }
    const auto asked_at = clock.now();
    auto sent = co_await client.http_client->send(std::move(request).value());
    if (!sent.ok()) {
      co_return GcsCredentialsError{"token request failed: " + sent.error()->display(),
                                    is_transient_transport(*sent.error())};
    }
    const uint16_t status = sent->status();
    if (status < 200 || status >= 300) {
      co_return GcsCredentialsError{"token endpoint answered " + status_text(status, std::nullopt),
                                    is_transient_status(status)};
    }
    auto body = sent->text();
    if (!body.ok()) {
      co_return GcsCredentialsError{"token answer unreadable: " + body.error()->display(), true};
    }
    std::string parse_error;
    auto value = parse_value(body.value(), &parse_error);
    const platform::json::Value* token = nullptr;
    if (!value || value->kind != platform::json::Kind::Object ||
        text_member(*value, "access_token", token) || token == nullptr || token->string.empty()) {
      co_return GcsCredentialsError{"token answer holds no access_token", false};
    }
    std::chrono::seconds lifetime{3600};
    if (const auto* expires = member(*value, "expires_in");
        expires != nullptr && expires->kind == platform::json::Kind::Number) {
      if (auto secs = expires->number.as_u64()) {
        lifetime = std::chrono::seconds(std::min<uint64_t>(*secs, 365ULL * 24 * 3600));
      }
    }
    const auto ahead = std::min<std::chrono::seconds>(kRenewAhead, lifetime / 2);
    std::string access_token = token->string;
    {
      std::lock_guard lock(mutex_);
      cached_ = CachedToken{access_token, asked_at + (lifetime - ahead)};
    }
    co_return access_token;
  }

  const std::string client_email_;
  const std::string key_id_;
  const std::string token_uri_;
  const std::shared_ptr<const platform::crypto::PrivateKey> key_;

  std::mutex mutex_;  // guards cached_; never held across an await
  std::optional<CachedToken> cached_;
};

namespace {

// Step 4 of the key's decoding: the service-account fields of the document.
util::Result<std::shared_ptr<ServiceAccountCredentials>> service_account_from_json(
    const platform::json::Value& document, std::size_t count) {
  auto fail = [count](std::string why) -> util::Result<std::shared_ptr<ServiceAccountCredentials>> {
    auto source = platform::make_error_object(why);
    return IngestError::fatal(
        fmt::format("Failed to create service account credentials (json_length={}): {}", count,
                    why),
        std::move(source));
  };
  if (document.kind != platform::json::Kind::Object) return fail("the key is not a JSON object");
  const platform::json::Value* type = nullptr;
  const platform::json::Value* email = nullptr;
  const platform::json::Value* private_key = nullptr;
  const platform::json::Value* key_id = nullptr;
  const platform::json::Value* token_uri = nullptr;
  for (auto [name, out] : {std::pair{"type", &type}, std::pair{"client_email", &email},
                           std::pair{"private_key", &private_key},
                           std::pair{"private_key_id", &key_id},
                           std::pair{"token_uri", &token_uri}}) {
    if (auto why = text_member(document, name, *out)) return fail(*why);
  }
  if (type != nullptr && type->string != "service_account") {
    return fail("field `type` is not \"service_account\"");
  }
  if (email == nullptr || email->string.empty()) return fail("missing field `client_email`");
  if (private_key == nullptr) return fail("missing field `private_key`");
  std::string uri = token_uri != nullptr ? token_uri->string : std::string(kDefaultTokenUri);
  if (uri.rfind("https://", 0) != 0) return fail("field `token_uri` must be an https URL");
  auto key = platform::crypto::process_module().load_private_key(as_bytes(private_key->string));
  if (!key.ok()) return fail("field `private_key` is not a usable private key");
  return std::make_shared<ServiceAccountCredentials>(
      email->string, key_id != nullptr ? key_id->string : std::string(), std::move(uri),
      std::move(key).value());
}

struct ObjectDescription {
  std::string bucket;
  std::string name;
  std::string md5;  // raw bytes; empty when the answer has none
};

struct WriteOutcome {
  bool stored = false;
  uint16_t status = 0;  // status of a refusing answer; 0 when none arrived
  std::string error;
  ObjectDescription object;
};

std::optional<std::string> read_description(std::string_view body, ObjectDescription& out) {
  std::string parse_error;
  auto value = parse_value(body, &parse_error);
  if (!value) return "object description unreadable: " + parse_error;
  if (value->kind != platform::json::Kind::Object) return "object description is not an object";
  const platform::json::Value* bucket = nullptr;
  const platform::json::Value* name = nullptr;
  const platform::json::Value* md5 = nullptr;
  for (auto [field, ptr] : {std::pair{"bucket", &bucket}, std::pair{"name", &name},
                            std::pair{"md5Hash", &md5}}) {
    if (auto why = text_member(*value, field, *ptr)) return "object description: " + *why;
  }
  if (bucket == nullptr) return "object description: missing field `bucket`";
  if (name == nullptr) return "object description: missing field `name`";
  out.bucket = bucket->string;
  out.name = name->string;
  if (md5 != nullptr && !md5->string.empty()) {
    auto bytes = platform::text::base64_decode(md5->string);
    if (!bytes.ok()) return "object description: field `md5Hash` is not Base64";
    out.md5.assign(bytes.value().begin(), bytes.value().end());
  }
  return std::nullopt;
}

platform::Task<platform::Result<std::string, GcsCredentialsError>> authorization(
    const GcsClient& client, platform::Clock& clock) {
  if (const auto* token = std::get_if<CorvaneGcsCredentials>(&client.credentials)) {
    auto headers = token->headers();
    if (!headers.ok()) co_return std::move(headers).error();
    co_return std::move(headers.value().at("authorization"));
  }
  auto& account = std::get<std::shared_ptr<ServiceAccountCredentials>>(client.credentials);
  co_return co_await account->authorization(client, clock);
}

platform::Task<WriteOutcome> write_object(std::shared_ptr<const GcsClient> client,
                                          std::string bucket, std::string object_name,
                                          util::Stream body, platform::Clock& clock) {
  const auto start = clock.now();
  const RetrySettings& retry = client->retry;
  // Percent-encoded throughout (a blank as %20, "/" as %2F), so no reader
  // of the query can take the name for something else.
  const std::string url =
      fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", client->service_address,
                  util::Urls::encode_component(bucket), util::Urls::encode_component(object_name));
  WriteOutcome last;
  for (uint32_t attempt = 1;; ++attempt) {
    bool transient = false;
    auto auth = co_await authorization(*client, clock);
    if (!auth.ok()) {
      last = WriteOutcome{false, 0, auth.error().message, {}};
      transient = auth.error().transient;
    } else {
      platform::http::HttpRequestBuilder builder(HttpMethod::Post, url);
      builder.header("Content-Type", "application/octet-stream")
          .timeout(client->attempt_timeout.to_chrono())
          .body(util::Stream(body.arrays(), body.gcs_chunk_size()));
      // The value is "Bearer {token}", checked above; marked sensitive again here.
      builder.bearer_auth(std::string_view(auth.value()).substr(7));
      auto request = builder.build();
      if (!request.ok()) co_return WriteOutcome{false, 0, request.error()->display(), {}};
      auto sent = co_await client->http_client->send(std::move(request).value());
      if (!sent.ok()) {
        last = WriteOutcome{false, 0, sent.error()->display(), {}};
        transient = is_transient_transport(*sent.error());
      } else if (const uint16_t status = sent->status(); status < 200 || status >= 300) {
        last = WriteOutcome{false, status, status_text(status, std::nullopt), {}};
        transient = is_transient_status(status);
      } else {
        auto text = sent->text();
        if (!text.ok()) {
          last = WriteOutcome{false, 0, text.error()->display(), {}};
          transient = true;
        } else {
          WriteOutcome stored{true, status, {}, {}};
          if (auto why = read_description(text.value(), stored.object)) {
            co_return WriteOutcome{false, 0, *why, {}};
          }
          co_return stored;
        }
      }
    }
    if (!transient || attempt >= retry.max_attempts) co_return last;
    const util::Duration delay = retry.backoff(attempt);
    const util::Duration spent = util::Duration::from_chrono(clock.now() - start);
    if (spent.saturating_add(delay) > retry.total_limit) co_return last;
    co_await clock.sleep(delay.to_chrono());
  }
}

std::string hex(std::string_view bytes) {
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
                         std::shared_ptr<const GcsClient> client, GcsLocationParts location)
    : client_identifier_(std::move(client_identifier)),
      stage_location_(std::move(stage_location)),
      client_(std::move(client)),
      location_(std::move(location)) {}

util::Result<GcsLocationParts> GcpProvider::parse_gcs_location(std::string_view location) {
  const std::size_t slash = location.find('/');
  if (slash == std::string_view::npos) {
    return IngestError::fatal(fmt::format(
        "Invalid GCS location format: '{}'. Expected 'bucket/path' format.", location));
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

  std::variant<CorvaneGcsCredentials, std::shared_ptr<ServiceAccountCredentials>> credentials;
  const auto& creds = stage_location.creds;
  if (creds.gcs_access_token) {
    credentials = CorvaneGcsCredentials{*creds.gcs_access_token};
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
  auto client = std::make_shared<GcsClient>(GcsClient{
      .http_client = std::move(http_client),
      .service_address = transport.service_address.value_or(std::string(kDefaultServiceAddress)),
      .credentials = std::move(credentials),
      .retry = RetrySettings{.max_attempts = std::max<uint32_t>(1, config.file_upload_max_retry_count),
                             .initial_backoff = initial,
                             .max_backoff = maximum,
                             .total_limit = config.file_upload_total_backoff_seconds},
      .attempt_timeout = config.per_file_upload_timeout_seconds,
      .clock = transport.clock,
  });

  GcsLocationParts location;
  if (!stage_location.bucket_name.empty() && !stage_location.path_prefix.empty()) {
    location = GcsLocationParts{stage_location.bucket_name, stage_location.path_prefix,
                                std::string(kBucketResourcePrefix) + stage_location.bucket_name};
  } else {
    auto parsed = parse_gcs_location(stage_location.location);
    if (!parsed.ok()) return std::move(parsed).error();
    location = std::move(parsed).value();
  }
  return GcpProvider(std::move(client_identifier), std::move(stage_location), std::move(client),
                     std::move(location));
}

platform::Task<UploadOutcome> GcpProvider::upload_file(
    std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  const std::shared_ptr<const GcsClient> client = client_;
  const util::ClientIdentifier client_identifier = client_identifier_;
  const GcsLocationParts location = location_;
  platform::Clock& clock = clock_or_runtime(client->clock);

  const auto start = clock.now();
  const std::string object_name = fmt::format("{}/{}.{}", location.path, file_name, NDJSON);
  const uint64_t total = body.len();
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    co_return IngestError(IngestError::FileUploadError{"Failed to convert upload size to i64"});
  }
  const int64_t size = static_cast<int64_t>(total);

  // The JSON API names the bucket by its plain name.
  WriteOutcome written =
      co_await write_object(client, location.bucket, object_name, std::move(body), clock);
  const util::Duration elapsed = util::Duration::from_chrono(clock.now() - start);

  if (!written.stored) {
    if (written.status == 401 || written.status == 403) {
      ORRERY_LOG_WARN(
          "Detected unauthorized GCS response (401/403) for bucket={}, file={}, triggering "
          "credential refresh",
          location.bucket, object_name);
      co_return std::optional<FileUploadResult>();
    }
    co_return IngestError(IngestError::FileUploadError{fmt::format(
        "Failed to upload file to GCS. bucket={}, file={}, size={} bytes, elapsed={}, error={}",
        location.bucket, object_name, size, elapsed.debug(), written.error)});
  }

  std::string bucket = written.object.bucket;
  if (bucket.rfind(kBucketResourcePrefix, 0) == 0) bucket.erase(0, kBucketResourcePrefix.size());
  if (written.object.md5.empty()) {
    co_return IngestError(IngestError::FileUploadError{
        fmt::format("Missing MD5 hash in GCS response for client={}, file={}", client_identifier,
                    object_name)});
  }
  const std::string etag = hex(written.object.md5);
  file_upload_bytes.record(static_cast<double>(size));
  file_upload_latency_ms.record(static_cast<double>(elapsed.as_millis_saturating()));
  std::string object_path = bucket + "/" + written.object.name;
  if (etag.empty()) {
    co_return IngestError(IngestError::FileUploadError{fmt::format(
        "Missing ETag for client={}, object_path={}", client_identifier, object_name)});
  }
  if (only_white_space(etag)) {
    co_return IngestError(IngestError::FileUploadError{fmt::format(
        "Empty ETag for client={}, object_path={}", client_identifier, object_name)});
  }
  co_return std::optional<FileUploadResult>(
      FileUploadResult{.file_path = std::move(object_path), .etag = etag});
}

std::string GcpProvider::debug() const {
  const std::string credentials =
      std::holds_alternative<CorvaneGcsCredentials>(client_->credentials)
          ? std::get<CorvaneGcsCredentials>(client_->credentials).debug()
          : std::string("ServiceAccountCredentials { key: \"***\" }");
  return util::DebugStruct("GcpProvider")
      .field("client_identifier", util::debug_quote(client_identifier_.to_string()))
      .field("stage_location", stage_location_.debug())
      .field("client", util::DebugStruct("GcsClient")
                           .field("service_address", util::debug_quote(client_->service_address))
                           .field("credentials", credentials)
                           .finish())
      .field("location", util::DebugStruct("GcsLocationParts")
                             .field("bucket", util::debug_quote(location_.bucket))
                             .field("path", util::debug_quote(location_.path))
                             .field("bucket_resource_name",
                                    util::debug_quote(location_.bucket_resource_name))
                             .finish())
      .finish();
}

}  // namespace orrery::prod::storage::gcp
