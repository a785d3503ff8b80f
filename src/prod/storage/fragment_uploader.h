#pragma once

// What a channel's upload tasks need of the client's file uploader: one
// operation that names a fragment by the client's file counter, writes it to
// the chosen stage (retrying refused stage credentials) and counts the
// upload in that stage's metrics, plus the two texts of the upload log line.
// The file uploader implements it; tests put a small uploader of their own
// behind it.

#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "prod/storage/storage.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::storage {

// Thread contract: shared by every channel of a client; any number of uploads
// may run at once from any tasks. The uploader must outlive every upload it
// returned (holders keep it by shared reference).
class FragmentUploader {
 public:
  virtual ~FragmentUploader() = default;

  // Uploads the fragment held by `body` (read from its first array on every
  // attempt) to the durable stage when `use_durable_stage`, else to the
  // rowset ("transient") stage. The file name is the client's next file
  // number; success and failure are counted in the stage's
  // `file_upload_count` and `file_upload_error_count`.
  virtual platform::Task<util::Result<FileUploadResult>> upload_bytes(util::Stream body,
                                                                      bool use_durable_stage) = 0;

  // Display name of the rowset-stage provider ("AWS S3", ...).
  virtual std::string_view provider_name() const = 0;
  // The client's text form, for log lines.
  virtual std::string client_text() const = 0;
};

}  // namespace orrery::prod::storage
