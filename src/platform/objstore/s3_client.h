#pragma once

// Our own S3 client: PutObject only, signed with SigV4 on the shared HTTP
// transport, with the attempt limit, jittered exponential backoff and the
// three time limits (connect, per attempt, whole operation) that its owner
// configures. Attempts run in the object-store clients' one retry loop
// (upload_retry.h), which logs every transiently failed attempt.
//
//   auto client = S3Client::create(runtime, std::move(config)).value();
//   auto put = co_await client->put_object("bucket", "stage/7.ndjson", body);
//   if (!put) ...put.error()->kind()...   // Service (status, code, body), Timeout, ...
//
// Every attempt is signed anew (fresh x-amz-date) and reads the body stream
// from its start. Requests carry Content-MD5 and the SHA-256 payload hash,
// computed once per operation. Buckets that are valid DNS labels go into the
// host name (virtual-hosted style); any other bucket (one holding ".", say)
// goes into the path. Bucket and key are percent-encoded; a key segment that
// is exactly "." or ".." is sent encoded so no URL handling resolves it.
//
// Nothing here writes a credential into an error text or a debug form.
//
// Thread contract: a client is immutable after `create`; any number of
// put_object calls may run at once from any task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/bytes/stream.h"
#include "platform/crypto/crypto_module.h"
#include "platform/http/http_client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace orrery::platform::objstore {

// Static credentials: used as given, never refreshed by the client.
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  // Sent as x-amz-security-token when not empty.
  std::string session_token;
  std::chrono::system_clock::time_point expiry;
  std::string provider_name;

  // `S3Credentials { provider_name: "...", access_key_id: "***", ... }`:
  // the secret fields masked.
  std::string debug() const;
};

// Where requests go instead of the region's S3 endpoint (tests). Virtual-
// hosted requests go to "<bucket>.<host>", path-style ones to "<host>".
struct EndpointOverride {
  std::string scheme;  // "http" or "https"
  std::string host;
  uint16_t port = 0;
};

struct S3ClientConfig {
  std::string region;
  // The region's FIPS endpoint ("s3-fips.<region>") instead of the standard one.
  bool use_fips_endpoint = false;
  // Attempts in all, the first included; 0 counts as 1.
  uint32_t max_attempts = 3;
  std::chrono::nanoseconds initial_backoff{std::chrono::seconds(1)};
  std::chrono::nanoseconds max_backoff{std::chrono::seconds(20)};
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  // Limit of each attempt, from sending to the end of the answer.
  std::chrono::nanoseconds attempt_timeout{std::chrono::seconds(300)};
  // Limit of the whole operation: every attempt and backoff together.
  std::chrono::nanoseconds operation_timeout{std::chrono::seconds(1800)};
  S3Credentials credentials;
  std::optional<EndpointOverride> endpoint_override;
  // TLS settings of the client's connections (verification is always on).
  http::TlsOptions tls;
};

class S3Error final : public ErrorObject {
 public:
  enum class Kind : uint8_t {
    // S3 answered with an error status.
    Service,
    // The attempt or the whole operation ran out of time.
    Timeout,
    // No complete answer: connection, TLS or send failure, or an answer cut
    // short. Retried.
    Dispatch,
    // An answer that cannot be used (malformed or oversized). Not retried.
    Response,
    // The request could not be built (an unusable region, bucket or header).
    Construction,
  };

  S3Error(Kind kind, std::string message, SharedError cause = nullptr);
  static std::shared_ptr<const S3Error> service(uint16_t status, std::string code,
                                                std::string message, std::string request_id,
                                                std::vector<uint8_t> raw_body);

  Kind kind() const { return kind_; }
  // "Service", "Timeout", "Dispatch", "Response" or "Construction".
  std::string_view kind_name() const;
  // Service errors only (0 otherwise).
  uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  // The answer's body as received (service errors only). Kept out of every
  // text: an S3 error body can echo what was signed.
  const std::vector<uint8_t>& raw_body() const { return raw_body_; }

  // The message and, after ": ", each cause's text in turn.
  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  std::string message_;
  SharedError cause_;
  uint16_t status_ = 0;
  std::string code_;
  std::vector<uint8_t> raw_body_;
};

using SharedS3Error = std::shared_ptr<const S3Error>;

struct PutObjectOutput {
  // The ETag header of the answer as received, when it had one.
  std::optional<std::string> etag;
};

class S3Client {
 public:
  // Timers and the signing time come from `clock` (the runtime's clock when
  // null), which must outlive the client's operations. Fails when the HTTP
  // transport cannot start.
  static Result<std::unique_ptr<S3Client>> create(RuntimeHandle runtime, S3ClientConfig config,
                                                  Clock* clock = nullptr);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // One PutObject with retries. `content_length` must equal `body.len()`.
  // The returned task refers to this client; the caller keeps it alive
  // until the task ends.
  Task<Result<PutObjectOutput, SharedS3Error>> put_object(std::string bucket, std::string key,
                                                          uint64_t content_length,
                                                          bytes::Stream body) const;

  const S3ClientConfig& config() const { return config_; }
  // `S3Client { region: "...", fips_endpoint: true, max_attempts: 60, ... }`,
  // credentials masked.
  std::string debug() const;

 private:
  struct Prepared;
  S3Client(S3ClientConfig config, std::unique_ptr<http::HttpClient> http, Clock& clock);
  Task<Result<PutObjectOutput, SharedS3Error>> attempts(const Prepared& prepared) const;
  Task<Result<PutObjectOutput, SharedS3Error>> timed_attempt(const Prepared& prepared,
                                                             uint32_t attempt_number) const;
  Task<Result<PutObjectOutput, SharedS3Error>> attempt(const Prepared& prepared) const;

  S3ClientConfig config_;
  std::unique_ptr<http::HttpClient> http_;
  Clock* clock_;
};

// The host name of the region's S3 endpoint: "s3.<region>.amazonaws.com",
// "s3-fips.<region>.amazonaws.com", ".amazonaws.com.cn" for the "cn-" regions.
// An error when the region is not a host-name label (letters, digits, "-").
Result<std::string> regional_endpoint_host(std::string_view region, bool fips);

// Whether the bucket can go into a host name: 3-63 lower-case letters,
// digits and "-", starting and ending with a letter or digit.
bool is_virtual_host_bucket(std::string_view bucket);

}  // namespace orrery::platform::objstore
