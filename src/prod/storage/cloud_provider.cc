/*
 * Dispatches each call to whichever provider the variant holds, and picks the kind to build from
 * the stage's location type. `upload_file`, `display_name` and `stage_location` each go through
 * std::visit. Adding a kind to `Kind` therefore needs a `Names` overload, and the new kind needs
 * its own `upload_file` and `stage_location`. Only the S3 branch of `create` awaits; the other two
 * kinds build synchronously. Each result is wrapped with its error passed through unchanged.
 */
#include "prod/storage/cloud_provider.h"

#include <utility>

// GCC 12 at -O2 takes the inactive alternatives of the provider variant, moved
// through the result, for uninitialized shared pointers (a known false
// positive of its flow analysis through std::variant).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orrery::prod::storage::cloud_provider {

using util::IngestError;

platform::Task<UploadOutcome> CloudProvider::upload_file(
    std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
    platform::metrics::Histogram file_upload_latency_ms) const {
  // Captures by reference and moves the arguments out; std::visit calls the lambda once, for the
  // active alternative only.
  return std::visit(
      [&](const auto& provider) {
        return provider.upload_file(std::move(file_name), std::move(body),
                                    std::move(file_upload_bytes),
                                    std::move(file_upload_latency_ms));
      },
      provider_);
}

std::string_view CloudProvider::display_name() const {
  struct Names {
    std::string_view operator()(const AwsProvider&) const { return "AWS S3"; }
    std::string_view operator()(const azure::AzureProvider&) const { return "Azure Blob Storage"; }
    std::string_view operator()(const gcp::GcpProvider&) const { return "Google Cloud Storage"; }
  };
  return std::visit(Names{}, provider_);
}

const cv_client::CvStageLocationInfo& CloudProvider::stage_location() const {
  return std::visit(
      [](const auto& provider) -> const cv_client::CvStageLocationInfo& {
        return provider.stage_location();
      },
      provider_);
}

namespace {

// Turns a kind's result into a `CloudProvider` result, returning the kind's error as it is.
template <class Provider>
util::Result<CloudProvider> wrap(util::Result<Provider> provider) {
  if (!provider.ok()) return std::move(provider).error();
  return CloudProvider(CloudProvider::Kind(std::move(provider).value()));
}

}  // namespace

platform::Task<util::Result<CloudProvider>> create(util::ClientIdentifier client_identifier,
                                                   cv_client::CvStageLocationInfo stage_location,
                                                   const util::Config& config,
                                                   ProviderSeams seams) {
  // Copied before the branches below move `stage_location` into the chosen kind.
  const std::string location_type = stage_location.location_type;
  if (location_type == "S3") {
    co_return wrap(co_await AwsProvider::create(
        std::move(client_identifier), std::move(stage_location), config, std::move(seams.aws)));
  }
  if (location_type == "GCS") {
    co_return wrap(gcp::GcpProvider::create(std::move(client_identifier), std::move(stage_location),
                                            config, std::move(seams.gcs)));
  }
  if (location_type == "AZURE") {
    co_return wrap(azure::AzureProvider::create(
        std::move(client_identifier), std::move(stage_location), config, std::move(seams.azure)));
  }
  // Comparison is exact, so lowercase "s3" lands here too.
  co_return IngestError::fatal("Unsupported cloud storage type: " + location_type);
}

}  // namespace orrery::prod::storage::cloud_provider
