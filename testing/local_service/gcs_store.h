#pragma once

// The local service's Google Cloud Storage endpoints: the JSON API's media
// upload (POST /upload/storage/v1/b/{bucket}/o?uploadType=media&name=...)
// and a service-account token endpoint (POST /gcs/token, the `token_uri` a
// test puts into its key). They check what the real store checks:
//   - the token endpoint takes a JWT-bearer grant whose assertion is an RS256
//     JWT signed by the key registered for its "iss", with "aud" naming this
//     endpoint, a storage scope and an unexpired "exp"; it issues tokens of
//     its own;
//   - an upload needs a bearer token that this endpoint issued (unexpired) or
//     that the test accepted; the bytes are stored and the answer describes
//     the object with its "md5Hash" and "crc32c" (Base64, big-endian crc).
// Refusals answer a JSON error {"error":{"code":N,"message":...}}. Scripted
// answers of the local service (401/403, 503, hang) take precedence as for
// every other route.
//
// Thread contract: every method is safe from any thread; one mutex of its
// own guards the store, taken after the service's (never the other way).
// Stored objects are immutable and shared: a reader holds one without a lock
// and without a copy, while an upload of the same name replaces it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "service_state.h"

namespace orrery::local_service {

// An uploaded object with the digests its upload answer gave.
struct StoredObject {
  std::string bytes;
  std::string md5;  // 16 bytes
  uint32_t crc32c = 0;
};

class GcsStore {
 public:
  static constexpr std::string_view kTokenPath = "/gcs/token";

  // Whether a request target may be an upload (the server digests its body
  // while receiving it).
  static bool is_upload_target(std::string_view target);

  GcsStore();

  // Service-account keys: "client_email" -> PEM SubjectPublicKeyInfo.
  void register_service_account(const std::string& client_email, const std::string& public_key_pem);
  // A token the store accepts as if it had issued it (a server-issued access token).
  void accept_access_token(const std::string& token);
  // Tokens issued from now on live this long.
  void set_token_ttl_seconds(int64_t seconds);
  // Answer descriptions without "md5Hash".
  void set_omit_md5(bool omit);
  // Answer descriptions name the bucket "projects/_/buckets/{bucket}".
  void set_bucket_as_resource_name(bool on);
  // Forgets everything set and stored.
  void reset();

  std::optional<std::string> object(const std::string& bucket, const std::string& name) const;
  // The stored object itself (null when absent), without a copy of its bytes.
  std::shared_ptr<const StoredObject> stored(const std::string& bucket,
                                             const std::string& name) const;
  // Removes the object when it is still `which` (a later upload of the same
  // name stays).
  void forget(const std::string& bucket, const std::string& name, const StoredObject* which);
  size_t object_count() const;
  size_t tokens_issued() const;
  // Why the last refused token request or upload was refused (empty when none).
  std::string last_refusal() const;

  // The answer for a request on one of its paths; none for other paths. An
  // accepted upload takes over the request's body (Request::body_to_take)
  // where it may. Called with the service's mutex held.
  std::optional<Outcome> handle(const ServiceState::Request& request);

 private:
  Outcome token(const ServiceState::Request& request);
  Outcome upload(const ServiceState::Request& request, const std::string& bucket);
  Outcome refuse(uint16_t status, std::string why);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
  std::set<std::string> accepted_;
  std::map<std::string, int64_t> issued_;  // token -> expiry (ms since the epoch)
  int64_t token_ttl_seconds_ = 3600;
  bool omit_md5_ = false;
  bool bucket_as_resource_name_ = false;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const StoredObject>> objects_;
  size_t tokens_issued_ = 0;
  std::string last_refusal_;
};

}  // namespace orrery::local_service
