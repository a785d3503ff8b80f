#pragma once

// The storage provider of one stage, of whichever kind the service names:
// S3, Azure Blob Storage or Google Cloud Storage. The file uploader builds one
// per stage with `cloud_provider::create` and replaces the whole provider when
// the stage information changes.
//
// Thread contract: immutable after `create`; shared between the file uploader
// and every upload in progress; any number of uploads may run at once.

#include <string>
#include <string_view>
#include <variant>

#include "prod/cv_client/cv_contracts.h"
#include "prod/storage/aws.h"
#include "prod/storage/azure.h"
#include "prod/storage/gcp.h"
#include "prod/storage/storage.h"
#include "prod/storage/storage_http.h"
#include "util/client_identifier.h"
#include "util/config.h"

namespace orrery::prod::storage::cloud_provider {

class CloudProvider final : public CloudProviderTrait {
 public:
  using Kind = std::variant<AwsProvider, azure::AzureProvider, gcp::GcpProvider>;

  explicit CloudProvider(Kind provider) : provider_(std::move(provider)) {}

  // Hands the call to the kind's provider and yields its outcome unchanged.
  platform::Task<UploadOutcome> upload_file(
      std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
      platform::metrics::Histogram file_upload_latency_ms) const override;

  // "AWS S3", "Azure Blob Storage" or "Google Cloud Storage".
  std::string_view display_name() const;
  // The stage location the provider was built from.
  const cv_client::CvStageLocationInfo& stage_location() const;

  const Kind& provider() const { return provider_; }

 private:
  Kind provider_;
};

// Test seams of the three kinds' clients; production passes none.
struct ProviderSeams {
  AwsClientSeams aws;
  StorageTransport azure;
  StorageTransport gcs;
};

// The provider of `stage_location`'s kind, chosen by its `location_type`
// ("S3", "GCS" or "AZURE", byte for byte); any other text is `Fatal`
// "Unsupported cloud storage type: {location_type}". A kind's creation error
// is yielded unchanged.
platform::Task<util::Result<CloudProvider>> create(util::ClientIdentifier client_identifier,
                                                   cv_client::CvStageLocationInfo stage_location,
                                                   const util::Config& config,
                                                   ProviderSeams seams = {});

}  // namespace orrery::prod::storage::cloud_provider
