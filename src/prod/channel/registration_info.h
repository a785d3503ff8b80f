#pragma once

// The rows registration of a channel: one batch ready to be posted inline to
// the service's rows endpoint. The data processor builds it and hands it over
// the channel's output queue to the informer, which passes it to the data
// API client; the client takes the payload out exactly once, so a retried or
// repeated call can never send the same bytes twice from the record.
//
// Thread contract: a plain value owned by one task at a time (the queue item,
// then the task that took it off the queue); never shared or locked.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::channel {

struct InsertRowsRegistrationInfo {
  // The batch's first and last offset tokens; empty when none was given.
  std::string start_offset_token;
  std::string end_offset_token;
  // The body of the rows request: one zstd frame when `compressed`, else the
  // batch's rows in append order, each append's rows followed by a newline.
  // Present until taken.
  std::optional<util::ByteArrays> payload;
  // Flat list of the batch's future-id runs: first1, last1, first2, last2, ...
  std::vector<int64_t> future_id_ranges;
  // Length of the compressed payload; absent when it is not compressed.
  std::optional<uint64_t> compressed_size;
  // When the record was put on the output queue; the Unix epoch until then.
  std::chrono::system_clock::time_point queued_time{};
  // The earliest append time among the batch's entries.
  std::chrono::system_clock::time_point earliest_append_time{};
  uint64_t row_count = 0;
  // Sum over the entries of their byte length plus one (the newline).
  uint64_t uncompressed_size = 0;
  // Whether the payload is one zstd frame.
  bool compressed = false;

  // Moves the payload out and leaves none behind. A second take fails with
  // `Fatal` "Data has already been taken" (no source) and changes nothing.
  util::Result<util::ByteArrays> take_payload();
};

}  // namespace orrery::prod::channel
