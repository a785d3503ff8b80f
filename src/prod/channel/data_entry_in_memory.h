#pragma once

// One admitted append on its way from the host thread to the channel's data
// processor: the host's rows exactly as passed, their count, the offset
// tokens of the first and last row and the optional future id that the
// acknowledgement answers.
//
// Thread contract: a plain value owned by one party at a time (the data
// receiver, the input queue, then the processor task); never shared.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::channel {

// The data of an entry, moved out once.
class DataEntryTrait {
 public:
  virtual ~DataEntryTrait() = default;
  // Moves the rows out and leaves none behind. A second take fails with
  // `Fatal` "Data has already been taken" (no source) and changes nothing.
  virtual util::Result<util::ByteArray> take_data() = 0;
};

class DataEntryInMemory final : public DataEntryTrait {
 public:
  // `rows` is the host's buffer, taken over without a copy. A buffer with
  // spare capacity lets the processor append the row separator in place
  // instead of adding a one-byte array after it.
  DataEntryInMemory(std::optional<int64_t> future_id, util::ByteArray rows,
                    std::optional<std::string> start_offset_token,
                    std::optional<std::string> end_offset_token,
                    std::chrono::system_clock::time_point append_time, uint64_t row_count);

  DataEntryInMemory(DataEntryInMemory&&) noexcept = default;
  DataEntryInMemory& operator=(DataEntryInMemory&&) noexcept = default;
  DataEntryInMemory(const DataEntryInMemory&) = delete;
  DataEntryInMemory& operator=(const DataEntryInMemory&) = delete;

  util::Result<util::ByteArray> take_data() override;

  const std::optional<int64_t>& future_id() const { return future_id_; }
  const std::optional<std::string>& start_offset_token() const { return start_offset_token_; }
  const std::optional<std::string>& end_offset_token() const { return end_offset_token_; }
  std::chrono::system_clock::time_point append_time() const { return append_time_; }
  uint64_t row_count() const { return row_count_; }
  // The rows' length in bytes; kept after the rows were taken.
  uint64_t byte_length() const { return byte_length_; }

 private:
  std::optional<int64_t> future_id_;
  std::optional<util::ByteArray> rows_;
  std::optional<std::string> start_offset_token_;
  std::optional<std::string> end_offset_token_;
  std::chrono::system_clock::time_point append_time_;
  uint64_t row_count_;
  uint64_t byte_length_;
};

}  // namespace orrery::prod::channel
