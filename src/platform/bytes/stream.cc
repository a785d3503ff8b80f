#include "platform/bytes/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orrery::platform::bytes {

Stream::Stream() : arrays_(std::make_shared<const ByteArrays>()) {}

Stream::Stream(SharedByteArrays arrays, std::size_t gcs_chunk_size)
    : arrays_(arrays != nullptr ? std::move(arrays) : std::make_shared<const ByteArrays>()),
      gcs_chunk_size_(gcs_chunk_size) {}

Stream Stream::from_arrays(ByteArrays arrays, std::size_t gcs_chunk_size) {
  return Stream(std::make_shared<const ByteArrays>(std::move(arrays)), gcs_chunk_size);
}

std::optional<std::span<const uint8_t>> Stream::read_slice(std::size_t max_len, bool advance) {
  const ByteArrays& arrays = *arrays_;
  // An index past the last array is where the body frames leave the stream:
  // nothing is left to read there either.
  if (current_array_index_ >= arrays.size()) return std::nullopt;
  const ByteArray& current = arrays[current_array_index_];
  const bool last = current_array_index_ + 1 == arrays.size();
  if (last && current_position_ >= current.size()) return std::nullopt;

  const std::size_t n = std::min(max_len, current.size() - current_position_);
  const std::span<const uint8_t> view(current.data() + current_position_, n);
  if (advance) {
    current_position_ += n;
    if (current_position_ == current.size() && !last) {
      ++current_array_index_;
      current_position_ = 0;
    }
  }
  return view;
}

uint64_t Stream::len() const {
  uint64_t total = 0;
  for (const ByteArray& array : *arrays_) total += array.size();
  return total;
}

std::optional<StreamError> Stream::seek(uint64_t offset) {
  const ByteArrays& arrays = *arrays_;
  const uint64_t total = len();
  if (offset > total) {
    return StreamError{
        StreamError::Kind::InvalidInput,
        fmt::format("Cannot seek to offset {} - stream is only {} bytes", offset, total)};
  }
  if (offset == 0) {
    current_array_index_ = 0;
    current_position_ = 0;
    return std::nullopt;
  }
  if (offset == total) {
    current_array_index_ = arrays.size() - 1;
    current_position_ = arrays.back().size();
    return std::nullopt;
  }
  uint64_t start = 0;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const uint64_t end = start + arrays[i].size();
    if (end > offset) {
      current_array_index_ = i;
      current_position_ = static_cast<std::size_t>(offset - start);
      return std::nullopt;
    }
    start = end;
  }
  return StreamError{StreamError::Kind::Other,
                     fmt::format("Internal error: failed to find position for offset {} in "
                                 "stream of length {}",
                                 offset, total)};
}

void Stream::reset() {
  current_array_index_ = 0;
  current_position_ = 0;
}

std::size_t Stream::read(std::span<uint8_t> buf) {
  for (;;) {
    const auto view = read_slice(buf.size(), true);
    if (!view) return 0;
    // An empty view with room in the buffer is an empty inner array, which
    // the advancing read has just stepped over. Reporting 0 here would end
    // the reader before the remaining arrays.
    if (view->empty() && !buf.empty()) continue;
    std::memcpy(buf.data(), view->data(), view->size());
    return view->size();
  }
}

std::size_t Stream::read_vectored(std::span<const std::span<uint8_t>> bufs) {
  for (const std::span<uint8_t>& buf : bufs) {
    if (!buf.empty()) return read(buf);
  }
  static_cast<void>(read_slice(0, true));
  return 0;
}

std::optional<std::span<const uint8_t>> Stream::next_body_frame() {
  const ByteArrays& arrays = *arrays_;
  // An empty frame reads as the end of the body to some transports; empty
  // arrays carry nothing, so they are skipped.
  while (current_array_index_ < arrays.size() && arrays[current_array_index_].empty()) {
    ++current_array_index_;
  }
  if (current_array_index_ >= arrays.size()) return std::nullopt;
  const ByteArray& frame = arrays[current_array_index_];
  ++current_array_index_;
  return std::span<const uint8_t>(frame.data(), frame.size());
}

bool Stream::body_ended() const {
  const ByteArrays& arrays = *arrays_;
  for (std::size_t i = current_array_index_; i < arrays.size(); ++i) {
    if (!arrays[i].empty()) return false;
  }
  return true;
}

uint64_t Stream::size_hint() const {
  const ByteArrays& arrays = *arrays_;
  uint64_t remaining = 0;
  for (std::size_t i = current_array_index_; i < arrays.size(); ++i) remaining += arrays[i].size();
  return remaining;
}

std::optional<ByteArray> Stream::next_gcs_chunk() {
  // A chunk size of 0 would end the source at once and upload nothing.
  const std::size_t limit = gcs_chunk_size_ != 0 ? gcs_chunk_size_ : kDefaultGcsChunkSize;
  for (;;) {
    const auto view = read_slice(limit, true);
    if (!view) return std::nullopt;
    if (view->empty()) continue;  // an empty inner array, stepped over
    return ByteArray(view->begin(), view->end());
  }
}

std::string Stream::debug() const {
  // The content is user data: show the array lengths, never the bytes.
  std::string arrays = "[";
  bool first = true;
  for (const ByteArray& array : *arrays_) {
    if (!first) arrays += ", ";
    first = false;
    arrays += fmt::format("{} bytes", array.size());
  }
  arrays += "]";
  return fmt::format(
      "Stream {{ arrays: {}, current_array_index: {}, current_position: {}, gcs_chunk_size: {} }}",
      arrays, current_array_index_, current_position_, gcs_chunk_size_);
}

}  // namespace orrery::platform::bytes
