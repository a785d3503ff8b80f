#pragma once

// The S3 storage provider: one stage location in Amazon S3 with its
// short-lived credentials, and the upload of one file fragment as one object
// (PutObject) through our own S3 client.
//
//   auto provider = co_await AwsProvider::create(client_id, stage_location, config);
//   if (!provider) return provider.error();   // a missing AWS credential
//   UploadOutcome out = co_await provider->upload_file("7", body, bytes_hist, latency_hist);
//
// Thread contract: immutable after `create`; any number of uploads may run
// on one provider (or its copies, which share the S3 client) at once. An
// upload keeps what it uses alive by itself, so it may outlive the provider.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/s3_client.h"
#include "platform/runtime/clock.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/storage/storage.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::storage {

// Where an upload of `file_name` goes in an S3 stage: the bucket, the object
// key "{path}{file_name}.ndjson" and the object path "{bucket}/{key}".
struct S3ObjectLocation {
  std::string bucket;
  std::string key;
  std::string file_path;

  bool operator==(const S3ObjectLocation&) const = default;
};

// `bucket_name` and `path_prefix` when both are non-empty; otherwise the
// location split at its first "/" (FileUploadError "Invalid pipe location!
// ..." when it holds none).
util::Result<S3ObjectLocation> s3_object_location(
    const util::ClientIdentifier& client_identifier,
    const cv_client::CvStageLocationInfo& stage_location, std::string_view file_name);

// Test seams of the S3 client. Production passes none.
struct AwsClientSeams {
  // Requests go to this endpoint instead of the region's S3 endpoint.
  std::optional<platform::objstore::EndpointOverride> endpoint;
  // Timers, signing time and upload durations; the runtime's clock when null.
  // Must outlive every upload.
  platform::Clock* clock = nullptr;
};

class AwsProvider final : public cloud_provider::CloudProviderTrait {
 public:
  // The S3 branch of provider creation: checks the three AWS credentials
  // (Fatal "AWS credentials missing key_id - server configuration error",
  // then secret_key, then token), chooses the standard or FIPS endpoint and
  // logs that choice once at info level, and builds the S3 client.
  static platform::Task<util::Result<AwsProvider>> create(
      util::ClientIdentifier client_identifier, cv_client::CvStageLocationInfo stage_location,
      const util::Config& config, AwsClientSeams seams = {});

  // The S3 client of `stage_location` under the retry and time settings of
  // `config`. Logs the endpoint line. The credentials must have been checked.
  static platform::Task<util::Result<std::shared_ptr<const platform::objstore::S3Client>>>
  create_aws_client(const util::ClientIdentifier& client_identifier, const util::Config& config,
                    const cv_client::CvStageLocationInfo& stage_location,
                    AwsClientSeams seams = {});

  platform::Task<UploadOutcome> upload_file(
      std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
      platform::metrics::Histogram file_upload_latency_ms) const override;

  const util::ClientIdentifier& client_identifier() const { return state_->client_identifier; }
  const cv_client::CvStageLocationInfo& stage_location() const { return state_->stage_location; }
  const platform::objstore::S3Client& s3_client() const { return *state_->s3_client; }

  // `AwsProvider { client_identifier: "...", stage_location: ..., s3_client: ... }`;
  // every credential masked.
  std::string debug() const;

 private:
  struct State {
    util::ClientIdentifier client_identifier;
    cv_client::CvStageLocationInfo stage_location;
    std::shared_ptr<const platform::objstore::S3Client> s3_client;
    platform::Clock* clock;
  };
  explicit AwsProvider(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static platform::Task<UploadOutcome> upload(std::shared_ptr<const State> state,
                                              std::string file_name, util::Stream body,
                                              platform::metrics::Histogram file_upload_bytes,
                                              platform::metrics::Histogram file_upload_latency_ms);

  std::shared_ptr<const State> state_;
};

}  // namespace orrery::prod::storage
