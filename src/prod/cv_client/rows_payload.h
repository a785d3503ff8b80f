#pragma once

// What the data API client reads from one inline batch when it posts it to a
// channel's rows endpoint. The channel pipeline's rows registration record
// is one of these with the batch's bookkeeping added. The client takes the
// payload out exactly once, so a retried or repeated call can never send the
// same bytes twice from the record.
//
// Thread contract: a plain value owned by one task at a time; never shared
// or locked.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::cv_client {

struct InsertRowsPayload {
  // The batch's first and last offset tokens; empty when none was given.
  std::string start_offset_token;
  std::string end_offset_token;
  // The body of the rows request: one zstd frame when `compressed`, else the
  // batch's rows in append order, each append's rows followed by a newline.
  // Present until taken.
  std::optional<util::ByteArrays> payload;
  // The earliest append time among the batch's entries.
  std::chrono::system_clock::time_point earliest_append_time{};
  // Sum over the entries of their byte length plus one (the newline).
  uint64_t uncompressed_size = 0;
  // Whether the payload is one zstd frame.
  bool compressed = false;

  // Moves the payload out and leaves none behind. A second take fails with
  // `Fatal` "Data has already been taken" (no source) and changes nothing.
  util::Result<util::ByteArrays> take_payload();
};

}  // namespace orrery::prod::cv_client
