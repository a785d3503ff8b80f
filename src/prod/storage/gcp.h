#pragma once

// The storage provider of a stage in Google Cloud Storage: one fragment
// becomes one object, written with the JSON API's media upload, authorised
// by the stage's access token or by a token obtained for its service-account
// key, and reported with the object's MD5 as its entity tag. The transfer,
// the token exchange and the retries are the platform's GCS client.
//
// Thread contract: a provider is immutable once built and shared by every
// upload to its stage; uploads run concurrently from any task. The storage
// client inside is shared by them; its only mutable state is the cached
// service-account token, guarded by its own mutex.

#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/crypto_module.h"
#include "platform/http/header_map.h"
#include "platform/objstore/gcs_client.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/storage/storage.h"
#include "prod/storage/storage_http.h"
#include "util/client_identifier.h"
#include "util/config.h"

namespace orrery::prod::storage::gcp {

// The stage's bucket, the object path prefix (may be empty, may hold "/")
// and "projects/_/buckets/{bucket}".
struct GcsLocationParts {
  std::string bucket;
  std::string path;
  std::string bucket_resource_name;

  bool operator==(const GcsLocationParts&) const = default;
};

// A failure to produce the authorization of a request (transient or not).
using platform::objstore::GcsCredentialsError;

// A server-issued access token handed to the storage client.
struct CorvaneGcsCredentials {
  std::string access_token;

  // Exactly one header, "authorization": "Bearer {access_token}", as a new
  // map on every call. Fails (not transient) with "Access token contains
  // invalid HTTP header characters" when the text holds a control character
  // other than tab.
  platform::Result<platform::http::HeaderMap, GcsCredentialsError> headers() const;
  // None: the default universe.
  std::optional<std::string> universe_domain() const { return std::nullopt; }
  // `CorvaneGcsCredentials { access_token: "***" }`.
  std::string debug() const;
};

class GcpProvider final : public cloud_provider::CloudProviderTrait {
 public:
  // The backoff checks, then the credentials (token before key; the key
  // decoded in four steps), the client, the location parts; every failure
  // is `Fatal`. Sends nothing. `transport` is the seam for tests.
  static util::Result<GcpProvider> create(util::ClientIdentifier client_identifier,
                                          cv_client::CvStageLocationInfo stage_location,
                                          const util::Config& config,
                                          StorageTransport transport = {});

  // "bucket/path" split at its first "/"; `Fatal` without one.
  static util::Result<GcsLocationParts> parse_gcs_location(std::string_view location);

  platform::Task<UploadOutcome> upload_file(
      std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
      platform::metrics::Histogram file_upload_latency_ms) const override;

  const util::ClientIdentifier& client_identifier() const { return client_identifier_; }
  const cv_client::CvStageLocationInfo& stage_location() const { return stage_location_; }
  const GcsLocationParts& location() const { return location_; }

  // Every field; credentials and keys show as "***".
  std::string debug() const;

 private:
  GcpProvider(util::ClientIdentifier client_identifier,
              cv_client::CvStageLocationInfo stage_location,
              std::shared_ptr<const platform::objstore::GcsClient> client,
              GcsLocationParts location, platform::Clock* clock);

  util::ClientIdentifier client_identifier_;
  cv_client::CvStageLocationInfo stage_location_;
  std::shared_ptr<const platform::objstore::GcsClient> client_;
  GcsLocationParts location_;
  platform::Clock* clock_;  // none: the runtime's
};

}  // namespace orrery::prod::storage::gcp
