#pragma once

// What every stage storage provider offers and hands back. The file uploader
// calls `upload_file` for every file fragment; the provider of the stage's
// kind (S3, Azure Blob Storage, Google Cloud Storage) does the transfer with
// the stage's short-lived credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/metrics/metrics.h"
#include "platform/runtime/task.h"
#include "util/duration.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::storage {

// The extension of every stage object: "<path><file number>.ndjson".
inline constexpr std::string_view NDJSON = "ndjson";

// One successful upload. A provider fills `file_path` (bucket or container,
// "/", object name) and `etag` and leaves the other two at zero; the file
// uploader overwrites `upload_duration` and `retries`.
struct FileUploadResult {
  std::string file_path;
  std::string etag;
  util::Duration upload_duration{};
  uint32_t retries = 0;

  bool operator==(const FileUploadResult&) const = default;
};

// The outcome of one upload: a result, no result (the storage service refused
// the stage credentials; the caller refreshes them and tries again), or an
// error the caller does not retry.
using UploadOutcome = util::Result<std::optional<FileUploadResult>>;

namespace cloud_provider {

// The interface of a storage provider.
//
// Thread contract: a provider keeps no mutable state after it is built; any
// number of uploads may run on one provider at once from any thread.
class CloudProviderTrait {
 public:
  virtual ~CloudProviderTrait() = default;

  // `file_name` is the uploader's decimal file number; `body` is taken over.
  // Everything is taken by value: the upload is a coroutine that outlives the
  // caller's frame.
  // After a successful transfer the provider records one sample of the size
  // in bytes into `file_upload_bytes` and one of the duration in whole
  // milliseconds into `file_upload_latency_ms`; a failed transfer records
  // nothing.
  virtual platform::Task<UploadOutcome> upload_file(
      std::string file_name, util::Stream body, platform::metrics::Histogram file_upload_bytes,
      platform::metrics::Histogram file_upload_latency_ms) const = 0;
};

}  // namespace cloud_provider
}  // namespace orrery::prod::storage
