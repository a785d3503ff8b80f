/*
 * Gives each file-fragment record sole ownership of its upload task. Moves hand the task over and
 * leave the source empty, so only one record can abort it; destroying or overwriting a record
 * aborts a task nobody took out.
 */
#include "prod/channel/registration_info.h"

#include <utility>

namespace orrery::prod::channel {

InsertFilesRegistrationInfo::InsertFilesRegistrationInfo(
    std::vector<int64_t> future_id_ranges,
    std::chrono::system_clock::time_point earliest_append_time, FileUploadTask upload_task)
    : future_id_ranges(std::move(future_id_ranges)), earliest_append_time(earliest_append_time) {
  upload_task_.emplace(std::move(upload_task));
}

InsertFilesRegistrationInfo::InsertFilesRegistrationInfo(
    InsertFilesRegistrationInfo&& other) noexcept
    : future_id_ranges(std::move(other.future_id_ranges)),
      queued_time(other.queued_time),
      earliest_append_time(other.earliest_append_time),
      upload_task_(std::exchange(other.upload_task_, std::nullopt)) {}

InsertFilesRegistrationInfo& InsertFilesRegistrationInfo::operator=(
    InsertFilesRegistrationInfo&& other) noexcept {
  if (this != &other) {
    // The task this record still holds is aborted before being replaced; otherwise it would keep
    // running with no owner.
    abort_upload();
    upload_task_ = std::exchange(other.upload_task_, std::nullopt);
    future_id_ranges = std::move(other.future_id_ranges);
    queued_time = other.queued_time;
    earliest_append_time = other.earliest_append_time;
  }
  return *this;
}

InsertFilesRegistrationInfo::~InsertFilesRegistrationInfo() { abort_upload(); }

std::optional<FileUploadTask> InsertFilesRegistrationInfo::take_upload_task() {
  // Afterwards abort_upload and the destructor find nothing, so a task taken by the informer is
  // never aborted by the record.
  return std::exchange(upload_task_, std::nullopt);
}

void InsertFilesRegistrationInfo::abort_upload() {
  // The task goes before anything else of the record.
  if (std::optional<FileUploadTask> task = std::exchange(upload_task_, std::nullopt)) {
    task->abort();
  }
}

}  // namespace orrery::prod::channel
