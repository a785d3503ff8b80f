/*
 * Serves an in-memory Google Cloud Storage endpoint pair: an OAuth token endpoint and a media
 * upload endpoint. `handle` routes on the raw path. A token request must carry an RS256 JWT-bearer
 * assertion signed by a registered service account, and it yields a random access token with an
 * expiry. An upload must present an accepted or unexpired issued token, and it stores the body
 * with its MD5 and CRC32C under (bucket, name), answering with object metadata. All state sits
 * behind `mutex_`; `handle` holds it while `token`, `upload` and `refuse` run, and the setters and
 * `reset` configure the store between requests.
 */
#include "gcs_store.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "codec.h"
#include "internal.h"

namespace orrery::local_service {
namespace {

// Both `is_upload_target` and `handle` match this prefix; the percent-encoded bucket segment
// follows it.
constexpr std::string_view kUploadPrefix = "/upload/storage/v1/b/";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Tolerance applied in `token` to both the `iat` and `exp` checks.
constexpr int64_t kClockSkewSecs = 60;
// Upper bound on `exp - iat` for an accepted assertion.
constexpr int64_t kMaxAssertionLifetimeSecs = 3600;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses a PEM public key; returns null if the memory BIO cannot be made or parsing fails, and
// frees the BIO on every path once it exists.
PkeyPtr read_public_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  PkeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Checks a SHA-256 digest signature; only a return of 1 from both OpenSSL calls counts as success,
// and the context is freed either way.
bool verify_rs256(EVP_PKEY* key, std::string_view signed_text, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok =
      EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Yields nullopt for bad base64url, unparsable JSON, or JSON that is not an object.
std::optional<boost::json::object> json_object_of(std::string_view base64url) {
  const auto text = codec::base64url_decode(base64url);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value->as_object();
}

// Null covers both a missing member and a non-string one, so callers test one condition.
const boost::json::string* string_member(const boost::json::object& object, const char* name) {
  const auto* value = object.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

// Accepts signed integers, or unsigned ones up to INT64_MAX; larger unsigned values, doubles and
// strings give nullopt.
std::optional<int64_t> integer_member(const boost::json::object& object, const char* name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64(); u != nullptr && *u <= INT64_MAX) {
    return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// The scheme is matched case-insensitively, so "bearer abc" yields "abc"; a header of exactly
// "Bearer " yields an empty token.
std::optional<std::string> bearer_of(const ServiceState::Request& request) {
  const auto value = request.header("Authorization");
  if (!value || value->size() < 7 || !iequals(std::string_view(*value).substr(0, 7), "Bearer ")) {
    return std::nullopt;
  }
  return value->substr(7);
}

// The form fields of a body; none when a field repeats or is malformed.
std::optional<std::map<std::string, std::string>> form_fields(std::string_view body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // An empty body never enters the loop and gives an empty map. For "a=1&b=2" the first pass takes
  // "a=1" and sets start to 4; the second takes "b=2" and breaks on npos. A trailing '&' leaves an
  // empty pair with no '=', which refuses the form.
  while (start <= body.size() && !body.empty()) {
    const size_t amp = body.find('&', start);
    const std::string_view pair =
        body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = codec::percent_decode(pair.substr(0, eq), true);
    auto value = codec::percent_decode(pair.substr(eq + 1), true);
    // `emplace` fails on a repeated name such as "a=1&a=2", which rejects the whole form.
    if (!name || !value || !fields.emplace(*name, *value).second) return std::nullopt;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

Outcome gcs_json(uint16_t status, const boost::json::value& body) {
  return json_outcome(status, body);
}

}  // namespace

GcsStore::GcsStore() = default;

void GcsStore::register_service_account(const std::string& client_email,
                                        const std::string& public_key_pem) {
  std::lock_guard lock(mutex_);
  // A later registration for the same email replaces the earlier key.
  keys_[client_email] = public_key_pem;
}

void GcsStore::accept_access_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Tokens added here pass `upload` with no expiry, independent of `issued_`.
  accepted_.insert(token);
}

void GcsStore::set_token_ttl_seconds(int64_t seconds) {
  std::lock_guard lock(mutex_);
  token_ttl_seconds_ = seconds;
}

void GcsStore::set_omit_md5(bool omit) {
  std::lock_guard lock(mutex_);
  omit_md5_ = omit;
}

void GcsStore::set_bucket_as_resource_name(bool on) {
  std::lock_guard lock(mutex_);
  bucket_as_resource_name_ = on;
}

// Restores the defaults: a 3600-second TTL, MD5 reported, plain bucket names.
void GcsStore::reset() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  accepted_.clear();
  issued_.clear();
  token_ttl_seconds_ = 3600;
  omit_md5_ = false;
  bucket_as_resource_name_ = false;
  objects_.clear();
  tokens_issued_ = 0;
  last_refusal_.clear();
}

// Checks only the prefix; `handle` additionally requires the "<bucket>/o" shape.
bool GcsStore::is_upload_target(std::string_view target) {
  return target.starts_with(kUploadPrefix);
}

std::optional<std::string> GcsStore::object(const std::string& bucket,
                                            const std::string& name) const {
  const auto found = stored(bucket, name);
  if (!found) return std::nullopt;
  return found->bytes;
}

// The returned shared pointer keeps the object alive after it is overwritten or forgotten.
std::shared_ptr<const StoredObject> GcsStore::stored(const std::string& bucket,
                                                     const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = objects_.find({bucket, name});
  return found == objects_.end() ? nullptr : found->second;
}

void GcsStore::forget(const std::string& bucket, const std::string& name,
                      const StoredObject* which) {
  // Declared before the lock, so it is destroyed after the lock is released, and a final release
  // of the object runs unlocked.
  std::shared_ptr<const StoredObject> released;  // freed after the lock
  std::lock_guard lock(mutex_);
  const auto found = objects_.find({bucket, name});
  // Removes the entry only if it still holds the given object, so a newer upload under the same
  // key survives.
  if (found == objects_.end() || found->second.get() != which) return;
  released = std::move(found->second);
  objects_.erase(found);
}

size_t GcsStore::object_count() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

size_t GcsStore::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return tokens_issued_;
}

std::string GcsStore::last_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_;
}

// Nullopt means the path is not this store's. The method is checked before locking, and the lock
// stays held while `token` or `upload` runs.
std::optional<Outcome> GcsStore::handle(const ServiceState::Request& request) {
  if (request.raw_path == kTokenPath) {
    if (request.in.method != "POST")
      return error_outcome(405, "ERR_METHOD_NOT_ALLOWED", "POST only");
    std::lock_guard lock(mutex_);
    return token(request);
  }
  if (request.raw_path.rfind(kUploadPrefix, 0) == 0) {
    std::string_view rest = std::string_view(request.raw_path).substr(kUploadPrefix.size());
    const size_t slash = rest.find('/');
    // The remainder must be exactly "<bucket>/o". For example, "my%20b/o" passes, while "b/o/x" or
    // "b" return nullopt.
    if (slash == std::string_view::npos || rest.substr(slash) != "/o") return std::nullopt;
    if (request.in.method != "POST")
      return error_outcome(405, "ERR_METHOD_NOT_ALLOWED", "POST only");
    auto bucket = codec::percent_decode(rest.substr(0, slash), false);
    std::lock_guard lock(mutex_);
    // Percent-decoding failure or an empty bucket such as "/o" is refused after locking, because
    // `refuse` writes `last_refusal_`.
    if (!bucket || bucket->empty()) return refuse(400, "the bucket name is malformed");
    return upload(request, *bucket);
  }
  return std::nullopt;
}

// Expects `mutex_` held; records the reason and answers with
// {"error":{"code":status,"message":why}}.
Outcome GcsStore::refuse(uint16_t status, std::string why) {
  last_refusal_ = why;
  boost::json::object error;
  error["code"] = status;
  error["message"] = why;
  boost::json::object body;
  body["error"] = std::move(error);
  return gcs_json(status, body);
}

// Checks run in a fixed order, and the first failure decides the refusal message.
Outcome GcsStore::token(const ServiceState::Request& request) {
  const auto fields = form_fields(request.in.body);
  if (!fields) return refuse(400, "invalid_request: the form is malformed");
  const auto grant = fields->find("grant_type");
  const auto assertion = fields->find("assertion");
  if (grant == fields->end() || grant->second != kJwtBearerGrant) {
    return refuse(400, "unsupported_grant_type");
  }
  if (assertion == fields->end()) return refuse(400, "invalid_request: no assertion");
  const std::string_view jwt = assertion->second;
  const size_t first = jwt.find('.');
  const size_t second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  // Requires exactly two dots: "a.b" and "a.b.c.d" are both refused.
  if (second == std::string_view::npos || jwt.find('.', second + 1) != std::string_view::npos) {
    return refuse(400, "invalid_grant: the assertion is not a JWT");
  }
  const auto header = json_object_of(jwt.substr(0, first));
  if (!header || string_member(*header, "alg") == nullptr ||
      *string_member(*header, "alg") != "RS256") {
    return refuse(400, "invalid_grant: the assertion must be RS256");
  }
  const auto claims = json_object_of(jwt.substr(first + 1, second - first - 1));
  if (!claims) return refuse(400, "invalid_grant: the claims are not a JSON object");
  const auto* iss = string_member(*claims, "iss");
  const auto* aud = string_member(*claims, "aud");
  const auto* scope = string_member(*claims, "scope");
  const auto iat = integer_member(*claims, "iat");
  const auto exp = integer_member(*claims, "exp");
  if (iss == nullptr || aud == nullptr || scope == nullptr || !iat || !exp) {
    return refuse(400, "invalid_grant: iss, aud, scope, iat and exp are required");
  }
  const auto registered = keys_.find(std::string(*iss));
  if (registered == keys_.end()) return refuse(400, "invalid_grant: unknown service account");
  PkeyPtr key = read_public_key(registered->second);
  const auto signature = codec::base64url_decode(jwt.substr(second + 1));
  // The signature covers the header and claims segments together with the dot between them.
  if (!key || !signature || !verify_rs256(key.get(), jwt.substr(0, second), *signature)) {
    return refuse(400, "invalid_grant: invalid JWT signature");
  }
  const auto host = request.header("Host").value_or("");
  const std::string expected_aud =
      std::string(request.in.tls ? "https://" : "http://") + host + std::string(kTokenPath);
  if (*aud != expected_aud) return refuse(400, "invalid_grant: the audience is not this endpoint");
  const std::string scopes(*scope);
  // A substring search, so any scope string containing one of these three URLs passes.
  if (scopes.find("https://www.googleapis.com/auth/devstorage.read_write") == std::string::npos &&
      scopes.find("https://www.googleapis.com/auth/devstorage.full_control") == std::string::npos &&
      scopes.find("https://www.googleapis.com/auth/cloud-platform") == std::string::npos) {
    return refuse(400, "invalid_scope");
  }
  // With now = 1000, `iat` may be up to 1060 and `exp` must be at least 941.
  const int64_t now = now_ms() / 1000;
  if (*iat > now + kClockSkewSecs) return refuse(400, "invalid_grant: issued in the future");
  if (*exp <= now - kClockSkewSecs) return refuse(400, "invalid_grant: the assertion has expired");
  if (*exp - *iat > kMaxAssertionLifetimeSecs) {
    return refuse(400, "invalid_grant: the assertion lives longer than an hour");
  }
  // Produces "gcs-" plus 32 hex digits; `issued_` maps the token to its expiry in milliseconds.
  std::string issued = "gcs-" + codec::hex(codec::random_bytes(16));
  issued_[issued] = now_ms() + token_ttl_seconds_ * 1000;
  ++tokens_issued_;
  boost::json::object body;
  body["access_token"] = issued;
  // Later TTL changes do not alter expiries already stored in `issued_`.
  body["expires_in"] = token_ttl_seconds_;
  body["token_type"] = "Bearer";
  return gcs_json(200, body);
}

// Runs with `mutex_` held by `handle`. Accepted tokens never expire; issued ones pass only while
// their stored expiry is after now.
Outcome GcsStore::upload(const ServiceState::Request& request, const std::string& bucket) {
  const auto token = bearer_of(request);
  if (!token) return refuse(401, "Login Required");
  bool known = accepted_.contains(*token);
  if (!known) {
    const auto found = issued_.find(*token);
    known = found != issued_.end() && found->second > now_ms();
  }
  if (!known) return refuse(401, "Invalid Credentials");
  // A missing `uploadType` or any value other than "media" is refused.
  if (request.query_value("uploadType") != std::optional<std::string>("media")) {
    return refuse(400, "uploadType must be media");
  }
  const auto name = request.query_value("name");
  if (!name || name->empty()) return refuse(400, "the object name is required");
  // The body was digested while it arrived; the store takes it over when the
  // request is the service's own to give.
  auto object = std::make_shared<StoredObject>();
  // Digests computed while the body arrived are reused; otherwise both are computed from the body
  // here.
  if (request.in.digests) {
    object->md5 = request.in.digests->md5;
    object->crc32c = request.in.digests->crc32c;
  } else {
    object->md5 = codec::md5(request.in.body);
    object->crc32c = codec::crc32c(request.in.body);
  }
  // Moving out of `body_to_take` avoids a copy and leaves that buffer moved-from.
  if (request.body_to_take != nullptr) {
    object->bytes = std::move(*request.body_to_take);
  } else {
    object->bytes = request.in.body;
  }
  // The reference is taken before the move and stays valid, because the map now owns the same
  // object. Any earlier object under the key is replaced, though holders of its pointer keep it.
  const StoredObject& data = *object;
  objects_[{bucket, *name}] = std::move(object);
  const uint32_t crc = data.crc32c;
  // The CRC32C is encoded big-endian before base64, so 0x01020304 becomes the bytes 01 02 03 04.
  const char crc_bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                             static_cast<char>(crc >> 8), static_cast<char>(crc)};
  boost::json::object body;
  body["kind"] = "storage#object";
  // Generation, the id suffix and the etag are fixed, even when an upload overwrites an object.
  body["id"] = bucket + "/" + *name + "/1";
  body["name"] = *name;
  // Either the plain name or "projects/_/buckets/<bucket>", depending on the setter.
  body["bucket"] = bucket_as_resource_name_ ? "projects/_/buckets/" + bucket : bucket;
  body["generation"] = "1";
  body["size"] = std::to_string(data.bytes.size());
  if (!omit_md5_) body["md5Hash"] = codec::base64_encode(data.md5);
  body["crc32c"] = codec::base64_encode(std::string_view(crc_bytes, 4));
  body["etag"] = "CAE=";
  return gcs_json(200, body);
}

}  // namespace orrery::local_service
