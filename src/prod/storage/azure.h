#pragma once

// The storage provider of a stage in Azure Blob Storage: one fragment becomes
// one block blob (Put Blob) under the stage's shared access signature, with
// a Content-MD5 that the service verifies, under a time limit for the whole
// upload. The transfer and its retries are the platform's Azure client.
//
// Thread contract: a provider is immutable once built; any number of uploads
// run on it at once from any task. The client inside is shared by them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto_module.h"
#include "platform/objstore/azure_client.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/storage/storage.h"
#include "prod/storage/storage_http.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/duration.h"

namespace orrery::prod::storage::azure {

// The container and the blob path prefix (possibly empty) of a stage.
struct AzureLocationParts {
  std::string container;
  std::string path;

  bool operator==(const AzureLocationParts&) const = default;
};

class AzureProvider final : public cloud_provider::CloudProviderTrait {
 public:
  // Checks, in this order: the SAS token, the location parts, the account,
  // the endpoint, the token's form; every failure is `Fatal`. Sends nothing.
  // `transport` is the seam for tests; production passes none.
  static util::Result<AzureProvider> create(util::ClientIdentifier client_identifier,
                                            cv_client::CvStageLocationInfo stage_location,
                                            const util::Config& config,
                                            StorageTransport transport = {});

  platform::Task<UploadOutcome> upload_file(
      std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
      platform::metrics::Histogram file_upload_latency_ms) const override;

  // The same upload with a given Content-MD5 in place of the body's digest,
  // to show what the service does with a wrong one.
  platform::Task<UploadOutcome> upload_file_with_md5_ForTest(
      std::string file_name, util::Stream body, platform::crypto::Md5Digest content_md5,
      platform::metrics::Histogram file_upload_bytes,
      platform::metrics::Histogram file_upload_latency_ms) const;

  const cv_client::CvStageLocationInfo& stage_location() const { return stage_location_; }
  const util::ClientIdentifier& client_identifier() const { return client_identifier_; }
  const AzureLocationParts& location() const { return location_; }
  const std::string& service_address() const { return container_client_->service_address(); }
  util::Duration upload_timeout() const { return upload_timeout_; }

  // Every field; the credentials show as "***".
  std::string debug() const;

 private:
  AzureProvider(cv_client::CvStageLocationInfo stage_location,
                std::shared_ptr<const platform::objstore::AzureContainerClient> container_client,
                util::ClientIdentifier client_identifier, AzureLocationParts location,
                util::Duration upload_timeout, platform::Clock* clock);

  platform::Task<UploadOutcome> upload(std::string file_name, util::Stream body,
                                       std::optional<platform::crypto::Md5Digest> content_md5,
                                       platform::metrics::Histogram file_upload_bytes,
                                       platform::metrics::Histogram file_upload_latency_ms) const;

  cv_client::CvStageLocationInfo stage_location_;
  std::shared_ptr<const platform::objstore::AzureContainerClient> container_client_;
  util::ClientIdentifier client_identifier_;
  AzureLocationParts location_;
  util::Duration upload_timeout_;
  platform::Clock* clock_;  // none: the runtime's
};

}  // namespace orrery::prod::storage::azure
