#pragma once

// The item of a channel's output queue, from the data processor to the
// informer: one batch ready to be registered with the service, inline (rows)
// or as an uploaded file fragment, or the flush waiters met while one batch
// was drained. The informer passes a rows record to the data API client,
// which takes the payload out exactly once, so a retried or repeated call can
// never send the same bytes twice from the record.
//
// Thread contract: plain values owned by one task at a time (the queue item,
// then the task that took it off the queue); never shared or locked.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "prod/channel/data_entry.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/rows_payload.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::channel {

// An inline batch: the rows call's payload and offset tokens, with the
// future ids it carries and when it was queued.
struct InsertRowsRegistrationInfo : cv_client::InsertRowsPayload {
  // Flat list of the batch's future-id runs: first1, last1, first2, last2, ...
  std::vector<int64_t> future_id_ranges;
  // Length of the compressed payload; absent when it is not compressed.
  std::optional<uint64_t> compressed_size;
  // When the record was put on the output queue; the Unix epoch until then.
  std::chrono::system_clock::time_point queued_time{};
  uint64_t row_count = 0;
};

// What a fragment's upload task yields: the fragment's registration record.
using FileUploadOutcome = util::Result<cv_client::CvFileFragmentInfo>;
using FileUploadTask = platform::JoinHandle<FileUploadOutcome>;

// A batch delivered as a file fragment. The record owns the fragment's upload
// task: releasing a record whose task was not taken aborts the upload, so an
// abandoned registration (channel shut down, queue dropped) leaves nothing
// running.
class InsertFilesRegistrationInfo {
 public:
  InsertFilesRegistrationInfo(std::vector<int64_t> future_id_ranges,
                              std::chrono::system_clock::time_point earliest_append_time,
                              FileUploadTask upload_task);
  InsertFilesRegistrationInfo(InsertFilesRegistrationInfo&& other) noexcept;
  InsertFilesRegistrationInfo& operator=(InsertFilesRegistrationInfo&& other) noexcept;
  InsertFilesRegistrationInfo(const InsertFilesRegistrationInfo&) = delete;
  InsertFilesRegistrationInfo& operator=(const InsertFilesRegistrationInfo&) = delete;
  // Aborts the upload task first, when it is still held.
  ~InsertFilesRegistrationInfo();

  // Takes the upload task out (the informer awaits it); none once taken.
  std::optional<FileUploadTask> take_upload_task();

  // Flat list of the batch's future-id runs.
  std::vector<int64_t> future_id_ranges;
  // When the record was put on the output queue; the Unix epoch until then.
  std::chrono::system_clock::time_point queued_time{};
  std::chrono::system_clock::time_point earliest_append_time{};

 private:
  void abort_upload();

  std::optional<FileUploadTask> upload_task_;
};

// The flush waiters dequeued with one batch, in dequeue order; queued after
// that batch's registration. Dropping it unanswered closes every waiter.
struct FlushRequest {
  std::vector<FlushSender> senders;
};

using RegistrationInfo =
    std::variant<InsertRowsRegistrationInfo, InsertFilesRegistrationInfo, FlushRequest>;

}  // namespace orrery::prod::channel
