#pragma once

// Our own Google Cloud Storage client: one object written with the JSON API's
// media upload, authorised by a bearer token that its credentials supply (a
// fixed access token, or one obtained for a service-account key at the key's
// token endpoint and kept until shortly before it expires), with the retries
// of the object-store clients' one retry loop (upload_retry.h).
//
//   auto account = GcsServiceAccountCredentials::from_json(document);
//   GcsClient client(http, "https://storage.googleapis.com", account.value(), policy, 300s);
//   auto put = co_await client.write_object("bucket", "stage/7.ndjson", body, clock);
//   if (put) ...put->md5...        // the stored object's MD5, raw bytes
//
// Thread contract: a client is immutable once built and its write_object may
// run many times at once from any task. The only mutable state is a service
// account's cached token, guarded by that credentials object's own mutex
// (never held across an await).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/bytes/stream.h"
#include "platform/crypto/crypto_module.h"
#include "platform/http/http_client.h"
#include "platform/json/json_reader.h"
#include "platform/objstore/store_request.h"
#include "platform/objstore/upload_retry.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace orrery::platform::objstore {

// A failure to produce the authorization of a request. A transient one (the
// token endpoint did not answer, or answered 5xx) may be tried again.
struct GcsCredentialsError {
  std::string message;
  bool transient = false;
};

// "Bearer {token}". Fails (not transient) with "Access token contains invalid
// HTTP header characters" when the text holds a control character other than
// tab; the error never quotes the token.
Result<std::string, GcsCredentialsError> bearer_authorization(std::string_view token);

class GcsClient;

// Where a GcsClient gets the "authorization" value of each request.
class GcsCredentials {
 public:
  virtual ~GcsCredentials() = default;
  // Called once per attempt; `client` is the client about to send (its
  // transport and time limit serve a token exchange).
  virtual Task<Result<std::string, GcsCredentialsError>> authorization(const GcsClient& client,
                                                                       Clock& clock) = 0;
  // The credentials' debug form, every secret shown as "***".
  virtual std::string debug() const = 0;
};

// A service-account key: an RS256 assertion exchanged at the key's token
// endpoint for an access token, which is kept and renewed 300 s (at most half
// its life) before it expires.
class GcsServiceAccountCredentials final : public GcsCredentials {
 public:
  // From the key's JSON document: "client_email" and "private_key" required,
  // "type" (when present) "service_account", "token_uri" (when present) an
  // https URL. The error says what is wrong, never quoting a value.
  static Result<std::shared_ptr<GcsServiceAccountCredentials>> from_json(
      const json::Value& document);

  GcsServiceAccountCredentials(std::string client_email, std::string key_id, std::string token_uri,
                               std::shared_ptr<const crypto::PrivateKey> key);

  Task<Result<std::string, GcsCredentialsError>> authorization(const GcsClient& client,
                                                               Clock& clock) override;
  // `ServiceAccountCredentials { key: "***" }`.
  std::string debug() const override;

 private:
  struct CachedToken {
    std::string token;
    TimePoint renew_at;
  };

  Result<std::string, GcsCredentialsError> assertion(WallTime now) const;
  Task<Result<std::string, GcsCredentialsError>> fetch(const GcsClient& client, Clock& clock);

  const std::string client_email_;
  const std::string key_id_;
  const std::string token_uri_;
  const std::shared_ptr<const crypto::PrivateKey> key_;

  std::mutex mutex_;  // guards cached_; never held across an await
  std::optional<CachedToken> cached_;
};

// What the service says of a stored object.
struct GcsObject {
  std::string bucket;  // as the answer names it (possibly "projects/_/buckets/b")
  std::string name;
  std::string md5;  // raw bytes; empty when the answer has none
};

class GcsClient {
 public:
  // `attempt_timeout` bounds every request (the write and the token exchange).
  // The retry policy's store is set to GCS (it names the store in log lines).
  GcsClient(std::shared_ptr<const http::HttpClient> http_client, std::string service_address,
            std::shared_ptr<GcsCredentials> credentials, UploadRetryPolicy retry,
            std::chrono::nanoseconds attempt_timeout);

  // Writes `body` as the object `object_name` of `bucket` (its plain name;
  // each attempt reads the body from its start). A failed authorization, a
  // failure before an answer and a 408/429/5xx answer are retried; an
  // answer that is not an object description is not. Waits and time come
  // from `clock`. The task refers to this client; the caller keeps it alive.
  Task<Result<GcsObject, SharedStoreError>> write_object(std::string bucket,
                                                         std::string object_name,
                                                         bytes::Stream body, Clock& clock) const;

  const http::HttpClient& http_client() const { return *http_client_; }
  const std::string& service_address() const { return service_address_; }
  const GcsCredentials& credentials() const { return *credentials_; }
  std::chrono::nanoseconds attempt_timeout() const { return attempt_timeout_; }

 private:
  Task<Result<GcsObject, SharedStoreError>> attempt(const std::string& url,
                                                    const bytes::Stream& body, Clock& clock) const;

  std::shared_ptr<const http::HttpClient> http_client_;
  std::string service_address_;
  std::shared_ptr<GcsCredentials> credentials_;
  UploadRetryPolicy retry_;
  std::chrono::nanoseconds attempt_timeout_;
};

}  // namespace orrery::platform::objstore
