/*
 * Implements the in-memory entry: the constructor notes the rows' length and then takes the buffer
 * over, and `take_data` hands the buffer out once by emptying the optional that holds it.
 */
#include "prod/channel/data_entry_in_memory.h"

#include <utility>

namespace orrery::prod::channel {

DataEntryInMemory::DataEntryInMemory(std::optional<int64_t> future_id, util::ByteArray rows,
                                     std::optional<std::string> start_offset_token,
                                     std::optional<std::string> end_offset_token,
                                     std::chrono::system_clock::time_point append_time,
                                     uint64_t row_count)
    : future_id_(future_id),
      start_offset_token_(std::move(start_offset_token)),
      end_offset_token_(std::move(end_offset_token)),
      append_time_(append_time),
      row_count_(row_count),
      byte_length_(rows.size()) {
  // Done in the body, after the initializer list has read `rows.size()` into `byte_length_`, so
  // the length is taken before the buffer is moved away.
  rows_.emplace(std::move(rows));
}

util::Result<util::ByteArray> DataEntryInMemory::take_data() {
  if (!rows_) return util::IngestError::fatal("Data has already been taken");
  util::ByteArray taken = std::move(*rows_);
  rows_.reset();
  return taken;
}

}  // namespace orrery::prod::channel
