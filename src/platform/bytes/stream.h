#pragma once

// A seekable byte stream over a shared list of byte arrays, read without
// joining or copying them. Copies share the arrays and read independently.
//
// Thread contract: a Stream is used by one reader at a time; the arrays
// behind it are immutable and may be read by several copies on several
// threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/alloc/byte_allocator.h"

namespace orrery::platform::bytes {

// Byte buffers come from the byte allocator (see platform/alloc).
using ByteArray = std::vector<uint8_t, alloc::ByteAllocator<uint8_t>>;
using ByteArrays = std::vector<ByteArray>;
using SharedByteArrays = std::shared_ptr<const ByteArrays>;

// Reads views into the current array, never crossing into the next one.
class ZeroCopyRead {
 public:
  virtual ~ZeroCopyRead() = default;
  // At most `max_len` bytes of the current array; none at the end of the
  // stream. With `advance` the reading position moves past them.
  virtual std::optional<std::span<const uint8_t>> read_slice(std::size_t max_len, bool advance) = 0;
};

// The I/O error of a failed seek.
struct StreamError {
  enum class Kind { InvalidInput, Other };
  Kind kind;
  std::string message;
};

class Stream final : public ZeroCopyRead {
 public:
  static constexpr std::size_t kDefaultGcsChunkSize = 65536;

  Stream();
  explicit Stream(SharedByteArrays arrays, std::size_t gcs_chunk_size = kDefaultGcsChunkSize);
  // Convenience: takes ownership of the arrays.
  static Stream from_arrays(ByteArrays arrays, std::size_t gcs_chunk_size = kDefaultGcsChunkSize);

  std::optional<std::span<const uint8_t>> read_slice(std::size_t max_len, bool advance) override;

  // Moves to an absolute offset from the start; the position is unchanged on failure.
  std::optional<StreamError> seek(uint64_t offset);

  // Total length of all arrays.
  uint64_t len() const;
  // Back to the start.
  void reset();

  // Asynchronous-reader contract: fills `buf` from the current position,
  // never across two arrays, returns the bytes copied, 0 at the end (or for
  // an empty `buf`). Never fails. The vectored read fills the first
  // non-empty buffer.
  std::size_t read(std::span<uint8_t> buf);
  std::size_t read_vectored(std::span<const std::span<uint8_t>> bufs);

  // HTTP body contract, over whole arrays from `current_array_index` and
  // independent of `current_position` (a body is handed a stream at its
  // start): the next array as one data frame, then the index moves on; none
  // once ended. Empty arrays are skipped, so a frame is never empty. The view
  // borrows the shared arrays.
  std::optional<std::span<const uint8_t>> next_body_frame();
  bool body_ended() const;
  // Exact number of bytes the body still yields.
  uint64_t size_hint() const;

  // Chunked source for streamed object uploads: the next at most
  // `gcs_chunk_size` bytes (the default when it is 0), never spanning two
  // arrays, copied; none at the end. Seek with `seek`.
  std::optional<ByteArray> next_gcs_chunk();

  const SharedByteArrays& arrays() const { return arrays_; }
  std::size_t current_array_index() const { return current_array_index_; }
  std::size_t current_position() const { return current_position_; }
  std::size_t gcs_chunk_size() const { return gcs_chunk_size_; }

  // `Stream { arrays: [3 bytes, 4 bytes], current_array_index: 0, current_position: 0,
  // gcs_chunk_size: 65536 }`: array lengths only, never the content.
  std::string debug() const;

 private:
  SharedByteArrays arrays_;
  std::size_t current_array_index_ = 0;
  std::size_t current_position_ = 0;
  std::size_t gcs_chunk_size_ = kDefaultGcsChunkSize;
};

}  // namespace orrery::platform::bytes
