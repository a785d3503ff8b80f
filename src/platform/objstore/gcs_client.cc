/*
 * Writes objects to Google Cloud Storage by simple media upload, authorised by an OAuth access
 * token. Service-account credentials are read from a JSON key, sign a JWT assertion, trade it at
 * the token endpoint and cache the token until a renew time. `GcsClient::write_object` runs
 * attempts through the shared retry loop. Each attempt asks the credentials for a header value,
 * posts the body, and reads the JSON object description the service sends back.
 */
#include "platform/objstore/gcs_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/json/json_writer.h"
#include "platform/text/base64.h"

namespace orrery::platform::objstore {
namespace {

constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// The `exp` claim is set this many seconds after `iat`.
constexpr int64_t kAssertionLifetimeSecs = 3600;
// A token is renewed this long before it expires (at most half its life).
constexpr std::chrono::seconds kRenewAhead{300};

// A view over the same bytes; nothing is copied.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Linear scan that returns the first member with that name, or null.
const json::Value* member(const json::Value& object, std::string_view name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A member that must be text when present; why not, else.
std::optional<std::string> text_member(const json::Value& object, std::string_view name,
                                       const json::Value*& out) {
  // An absent member is not an error: `out` is then null and the caller decides whether it was
  // required.
  out = member(object, name);
  if (out != nullptr && out->kind != json::Kind::String) {
    return fmt::format("field `{}` is not a string", name);
  }
  return std::nullopt;
}

std::optional<json::Value> parse_value(std::string_view text, std::string* error) {
  json::Reader reader(text);
  json::Value value;
  // Succeeds only when one value is read and `finish` accepts the rest of the text.
  if (reader.read_value(value) && reader.finish()) return value;
  if (error != nullptr) *error = reader.error().text();
  return std::nullopt;
}

// Flags bytes below 0x20 other than tab, and DEL. A token holding CR or LF could otherwise end the
// header line.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Why the answer is not an object description, or none.
std::optional<std::string> read_description(std::string_view body, GcsObject& out) {
  std::string parse_error;
  auto value = parse_value(body, &parse_error);
  if (!value) return "object description unreadable: " + parse_error;
  if (value->kind != json::Kind::Object) return "object description is not an object";
  const json::Value* bucket = nullptr;
  const json::Value* name = nullptr;
  const json::Value* md5 = nullptr;
  // Every field is type-checked before any is required, so a present but non-string field is
  // reported as that rather than as missing.
  for (auto [field, ptr] :
       {std::pair{"bucket", &bucket}, std::pair{"name", &name}, std::pair{"md5Hash", &md5}}) {
    if (auto why = text_member(*value, field, *ptr)) return "object description: " + *why;
  }
  if (bucket == nullptr) return "object description: missing field `bucket`";
  if (name == nullptr) return "object description: missing field `name`";
  out.bucket = bucket->string;
  out.name = name->string;
  if (md5 != nullptr && !md5->string.empty()) {
    auto bytes = text::base64_decode(md5->string);
    if (!bytes.ok()) return "object description: field `md5Hash` is not Base64";
    out.md5.assign(bytes.value().begin(), bytes.value().end());
  }
  return std::nullopt;
}

}  // namespace

// The error is marked not transient, since the same token would fail the same way on a retry.
Result<std::string, GcsCredentialsError> bearer_authorization(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  if (has_control_byte(value)) {
    // The partly built header holds the token, so it is wiped before the error goes back.
    crypto::secure_wipe(value);
    return GcsCredentialsError{"Access token contains invalid HTTP header characters", false};
  }
  return value;
}

// ---------------------------------------------------------------------------
// Service-account credentials

Result<std::shared_ptr<GcsServiceAccountCredentials>> GcsServiceAccountCredentials::from_json(
    const json::Value& document) {
  auto fail = [](std::string why) -> Result<std::shared_ptr<GcsServiceAccountCredentials>> {
    return Error(std::move(why));
  };
  if (document.kind != json::Kind::Object) return fail("the key is not a JSON object");
  const json::Value* type = nullptr;
  const json::Value* email = nullptr;
  const json::Value* private_key = nullptr;
  const json::Value* key_id = nullptr;
  const json::Value* token_uri = nullptr;
  for (auto [name, out] :
       {std::pair{"type", &type}, std::pair{"client_email", &email},
        std::pair{"private_key", &private_key}, std::pair{"private_key_id", &key_id},
        std::pair{"token_uri", &token_uri}}) {
    if (auto why = text_member(document, name, *out)) return fail(*why);
  }
  // `type` may be absent; only a present, different value is refused.
  if (type != nullptr && type->string != "service_account") {
    return fail("field `type` is not \"service_account\"");
  }
  // An empty email fails like a missing one, since it would be sent as the assertion's issuer.
  if (email == nullptr || email->string.empty()) return fail("missing field `client_email`");
  if (private_key == nullptr) return fail("missing field `private_key`");
  std::string uri = token_uri != nullptr ? token_uri->string : std::string(kDefaultTokenUri);
  if (uri.rfind("https://", 0) != 0) return fail("field `token_uri` must be an https URL");
  // The PEM text is handed over as bytes. A key that does not load rejects the whole document.
  auto key = crypto::process_module().load_private_key(as_bytes(private_key->string));
  if (!key.ok()) return fail("field `private_key` is not a usable private key");
  // A missing `private_key_id` becomes an empty key id, which leaves `kid` out of the JWT header.
  return std::make_shared<GcsServiceAccountCredentials>(
      email->string, key_id != nullptr ? key_id->string : std::string(), std::move(uri),
      std::move(key).value());
}

GcsServiceAccountCredentials::GcsServiceAccountCredentials(
    std::string client_email, std::string key_id, std::string token_uri,
    std::shared_ptr<const crypto::PrivateKey> key)
    : client_email_(std::move(client_email)),
      key_id_(std::move(key_id)),
      token_uri_(std::move(token_uri)),
      key_(std::move(key)) {}

// The cached token while it is fresh, else a new one from the token endpoint.
Task<Result<std::string, GcsCredentialsError>> GcsServiceAccountCredentials::authorization(
    const GcsClient& client, Clock& clock) {
  {
    // The lock covers only the cache check. It is released before the fetch is awaited, so the
    // mutex is never held across a suspension.
    std::lock_guard lock(mutex_);
    if (cached_ && clock.now() < cached_->renew_at) co_return bearer_authorization(cached_->token);
  }
  // A successful fetch stores the new token in the cache itself before returning it.
  auto fetched = co_await fetch(client, clock);
  if (!fetched.ok()) co_return std::move(fetched).error();
  co_return bearer_authorization(fetched.value());
}

std::string GcsServiceAccountCredentials::debug() const {
  return "ServiceAccountCredentials { key: \"***\" }";
}

Result<std::string, GcsCredentialsError> GcsServiceAccountCredentials::assertion(
    WallTime now) const {
  // `iat` is whole seconds of wall time, because the token endpoint checks it against real time
  // rather than the monotonic clock.
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::JsonWriter header;
  header.begin_object().key("alg").string("RS256").key("typ").string("JWT");
  if (!key_id_.empty()) header.key("kid").string(key_id_);
  header.end_object();
  json::JsonWriter claims;
  claims.begin_object()
      .key("iss")
      .string(client_email_)
      .key("scope")
      .string(kScope)
      .key("aud")
      .string(token_uri_)
      .key("iat")
      .number(iat)
      .key("exp")
      .number(iat + kAssertionLifetimeSecs)
      .end_object();
  // The signed text is base64url(header) "." base64url(claims), and the RS256 signature over it
  // becomes the third part.
  std::string signing_input =
      text::base64url_encode(header.str()) + "." + text::base64url_encode(claims.str());
  auto signature = key_->sign_rsa_sha256(as_bytes(signing_input));
  if (!signature.ok()) {
    return GcsCredentialsError{"failed to sign the service-account assertion", false};
  }
  return signing_input + "." + text::base64url_encode(signature.value());
}

Task<Result<std::string, GcsCredentialsError>> GcsServiceAccountCredentials::fetch(
    const GcsClient& client, Clock& clock) {
  // The assertion is signed afresh for every fetch, with `iat` set to now.
  auto jwt = assertion(clock.wall_now());
  if (!jwt.ok()) co_return std::move(jwt).error();
  http::HttpRequestBuilder builder(http::HttpMethod::Post, token_uri_);
  builder.timeout(client.attempt_timeout())
      .form({{"grant_type", std::string(kJwtBearerGrant)}, {"assertion", jwt.value()}});
  auto request = builder.build();
  if (!request.ok()) {
    co_return GcsCredentialsError{
        "failed to build the token request: " + request.error()->display(), false};
  }
  // Taken before the send, so the renew time counts from before the request and the cache errs
  // early, not late.
  const auto asked_at = clock.now();
  auto sent = co_await client.http_client().send(std::move(request).value());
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
  const json::Value* token = nullptr;
  // Each of these cases (unreadable JSON, not an object, no token, a non-string or empty token)
  // ends as the same non-transient error.
  if (!value || value->kind != json::Kind::Object || text_member(*value, "access_token", token) ||
      token == nullptr || token->string.empty()) {
    co_return GcsCredentialsError{"token answer holds no access_token", false};
  }
  // One hour is used when `expires_in` is missing, not a number or not a whole unsigned value.
  // Larger values are capped at a year.
  std::chrono::seconds lifetime{3600};
  if (const auto* expires = member(*value, "expires_in");
      expires != nullptr && expires->kind == json::Kind::Number) {
    if (auto secs = expires->number.as_u64()) {
      lifetime = std::chrono::seconds(std::min<uint64_t>(*secs, 365ULL * 24 * 3600));
    }
  }
  // `lifetime / 2` keeps the cut from reaching past the token's life. A 10 s token is renewed
  // after 5 s instead of never being reused.
  const auto ahead = std::min<std::chrono::seconds>(kRenewAhead, lifetime / 2);
  std::string access_token = token->string;
  {
    std::lock_guard lock(mutex_);
    // The last fetch to finish sets the cache, replacing any token stored before.
    cached_ = CachedToken{access_token, asked_at + (lifetime - ahead)};
  }
  co_return access_token;
}

// ---------------------------------------------------------------------------
// Client

GcsClient::GcsClient(std::shared_ptr<const http::HttpClient> http_client,
                     std::string service_address, std::shared_ptr<GcsCredentials> credentials,
                     UploadRetryPolicy retry, std::chrono::nanoseconds attempt_timeout)
    : http_client_(std::move(http_client)),
      service_address_(std::move(service_address)),
      credentials_(std::move(credentials)),
      retry_(retry),
      attempt_timeout_(attempt_timeout) {
  // Forces the store named in retry log lines to GCS, whatever the caller's policy held.
  retry_.store = Store::Gcs;
}

Task<Result<GcsObject, SharedStoreError>> GcsClient::write_object(std::string bucket,
                                                                  std::string object_name,
                                                                  bytes::Stream body,
                                                                  Clock& clock) const {
  // Percent-encoded throughout (a blank as %20, "/" as %2F), so no reader
  // of the query can take the name for something else.
  const std::string url =
      fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", service_address_,
                  encode_component(bucket), encode_component(object_name));
  // Each attempt gets its authorization anew, so a retry can pick up a renewed token.
  const auto once = [this, &url, &body, &clock](uint32_t) { return attempt(url, body, clock); };
  const auto classify = [](const SharedStoreError& error) { return error->attempt_failure(); };
  co_return co_await retry_upload(retry_, clock, once, classify);
}

Task<Result<GcsObject, SharedStoreError>> GcsClient::attempt(const std::string& url,
                                                             const bytes::Stream& body,
                                                             Clock& clock) const {
  // A credentials failure keeps its transient flag, which the retry loop's classification uses.
  auto auth = co_await credentials_->authorization(*this, clock);
  if (!auth.ok()) co_return StoreError::credentials(auth.error().message, auth.error().transient);
  http::HttpRequestBuilder builder(http::HttpMethod::Post, url);
  builder.header("Content-Type", "application/octet-stream")
      .timeout(attempt_timeout_)
      .body(bytes::Stream(body.arrays(), body.gcs_chunk_size()));
  // The value is "Bearer {token}", checked by the credentials; marked
  // sensitive again here.
  builder.bearer_auth(std::string_view(auth.value()).substr(7));
  // Build errors, transport errors, non-2xx statuses and bad answers each become their own
  // StoreError kind.
  auto request = builder.build();
  if (!request.ok()) co_return StoreError::request(request.error());
  auto sent = co_await http_client_->send(std::move(request).value());
  if (!sent.ok()) co_return StoreError::transport(sent.error());
  const uint16_t status = sent->status();
  // Unlike Azure, no service error code is attached to a status error.
  if (status < 200 || status >= 300) co_return StoreError::status(status, std::nullopt);
  auto answer = sent->text();
  // An answer that could not be read is marked transient, so the attempt may be retried.
  if (!answer.ok()) co_return StoreError::answer(answer.error()->display(), true);
  GcsObject stored;
  // A stored object whose description cannot be parsed is reported as not transient.
  if (auto why = read_description(answer.value(), stored))
    co_return StoreError::answer(*why, false);
  co_return stored;
}

}  // namespace orrery::platform::objstore
