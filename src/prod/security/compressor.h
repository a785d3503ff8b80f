#pragma once

// zstd compression of a payload held as a `Stream`: one frame at level 3, no
// dictionary, no checksum, no declared content size. The stream is read from
// its current position to its end in slices of at most 4096 bytes, borrowed
// from its arrays.
//
// Errors are `Fatal` with no source: "Unable to perform ZSTD compression",
// "Unable to finish ZSTD compression", "Read bytes but stream is not closed",
// or zstd's own text when no compression context can be made.

#include <memory>

#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::security {

// A reusable compression context for a caller that compresses repeatedly
// (one per channel pipeline): the context is made once and reset per payload.
// Thread contract: used by one thread or task at a time; may move between
// threads between calls.
class Compressor {
 public:
  static util::Result<Compressor> create();

  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;
  ~Compressor();

  // One complete frame holding the stream's remaining bytes. The stream is
  // left at its end (or where a failure stopped reading).
  util::Result<util::ByteArray> compress(util::Stream& stream);

 private:
  struct Impl;
  explicit Compressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace compressor {

// Compresses with a context of its own; keeps no state between calls. Safe
// from any thread.
util::Result<util::ByteArray> compress(util::Stream& stream);

}  // namespace compressor

}  // namespace orrery::prod::security
