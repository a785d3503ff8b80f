#include "platform/bytes/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orrery::platform::bytes {
namespace {

ByteArray bytes(std::string_view text) { return ByteArray(text.begin(), text.end()); }

std::string text(std::span<const uint8_t> view) { return std::string(view.begin(), view.end()); }

// Arrays "abc" and "defg": the layout of most edge cases below.
Stream abc_defg(std::size_t gcs_chunk_size = Stream::kDefaultGcsChunkSize) {
  return Stream::from_arrays({bytes("abc"), bytes("defg")}, gcs_chunk_size);
}

// Drains the async reader with a buffer of `buffer_size` bytes.
std::vector<std::string> read_all(Stream& stream, std::size_t buffer_size) {
  std::vector<std::string> reads;
  std::vector<uint8_t> buf(buffer_size);
  for (;;) {
    const std::size_t n = stream.read(buf);
    if (n == 0) return reads;
    reads.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

std::vector<std::string> gcs_chunks(Stream& stream) {
  std::vector<std::string> chunks;
  while (auto chunk = stream.next_gcs_chunk()) chunks.emplace_back(chunk->begin(), chunk->end());
  return chunks;
}

std::vector<std::string> body_frames(Stream& stream) {
  std::vector<std::string> frames;
  while (auto frame = stream.next_body_frame()) frames.push_back(text(*frame));
  return frames;
}

TEST(StreamTest, SlicesNeverCrossArraysAndAreViewsIntoThem) {
  Stream s = abc_defg();
  EXPECT_EQ(s.len(), 7u);

  const auto peek = s.read_slice(2, false);
  ASSERT_TRUE(peek);
  EXPECT_EQ(text(*peek), "ab");
  EXPECT_EQ(peek->data(), (*s.arrays())[0].data());  // zero copy
  EXPECT_EQ(s.current_position(), 0u);

  const auto first = s.read_slice(10, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), "abc");
  const auto second = s.read_slice(10, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(text(*second), "defg");
  EXPECT_FALSE(s.read_slice(10, true));
  EXPECT_EQ(s.len(), 7u);  // the length ignores the position
}

TEST(StreamTest, ZeroLengthSliceIsEmptyAndStepsOverAnEmptyArrayWhenAdvancing) {
  Stream s = abc_defg();
  const auto empty = s.read_slice(0, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(s.current_array_index(), 0u);

  Stream with_empty = Stream::from_arrays({ByteArray{}, bytes("xy")});
  ASSERT_TRUE(with_empty.read_slice(0, false));
  EXPECT_EQ(with_empty.current_array_index(), 0u);
  ASSERT_TRUE(with_empty.read_slice(0, true));
  EXPECT_EQ(with_empty.current_array_index(), 1u);
  EXPECT_EQ(with_empty.current_position(), 0u);
}

TEST(StreamTest, SeekPositionsAtAbsoluteOffsets) {
  struct Case {
    uint64_t offset;
    std::size_t index;
    std::size_t position;
    std::string next;  // the next slice, "" for the end
  };
  const std::vector<Case> table = {
      {0, 0, 0, "abc"}, {2, 0, 2, "c"}, {3, 1, 0, "defg"}, {6, 1, 3, "g"}, {7, 1, 4, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.offset);
    Stream s = abc_defg();
    ASSERT_TRUE(s.read_slice(5, true));  // start somewhere else
    ASSERT_FALSE(s.seek(c.offset));
    EXPECT_EQ(s.current_array_index(), c.index);
    EXPECT_EQ(s.current_position(), c.position);
    const auto next = s.read_slice(100, true);
    EXPECT_EQ(next ? text(*next) : "", c.next);
    EXPECT_EQ(next.has_value(), !c.next.empty());
  }
}

TEST(StreamTest, SeekPastTheEndFailsAndLeavesThePosition) {
  Stream s = abc_defg();
  ASSERT_FALSE(s.seek(5));
  const auto error = s.seek(8);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, StreamError::Kind::InvalidInput);
  EXPECT_EQ(error->message, "Cannot seek to offset 8 - stream is only 7 bytes");
  EXPECT_EQ(s.current_array_index(), 1u);
  EXPECT_EQ(s.current_position(), 2u);

  Stream empty;
  EXPECT_FALSE(empty.seek(0));
  EXPECT_FALSE(empty.read_slice(10, true));
  const auto empty_error = empty.seek(1);
  ASSERT_TRUE(empty_error);
  EXPECT_EQ(empty_error->message, "Cannot seek to offset 1 - stream is only 0 bytes");
}

TEST(StreamTest, SeekOnABoundaryLandsAtTheNextNonEmptyArray) {
  Stream s = Stream::from_arrays({bytes("ab"), ByteArray{}, ByteArray{}, bytes("c")});
  ASSERT_FALSE(s.seek(2));
  EXPECT_EQ(s.current_array_index(), 3u);
  EXPECT_EQ(s.current_position(), 0u);
}

TEST(StreamTest, CopiesShareArraysAndReadIndependently) {
  Stream s = abc_defg();
  ASSERT_TRUE(s.read_slice(2, true));
  Stream copy = s;
  EXPECT_EQ(copy.arrays().get(), s.arrays().get());
  EXPECT_EQ(text(*copy.read_slice(10, true)), "c");
  EXPECT_EQ(text(*copy.read_slice(10, true)), "defg");
  EXPECT_EQ(text(*s.read_slice(10, true)), "c");  // the original did not move
}

TEST(StreamTest, AsyncReaderCopiesUpToTheBufferAndResetRestarts) {
  Stream s = abc_defg();
  EXPECT_EQ(read_all(s, 5), (std::vector<std::string>{"abc", "defg"}));
  EXPECT_EQ(read_all(s, 5), std::vector<std::string>{});
  s.reset();
  EXPECT_EQ(read_all(s, 2), (std::vector<std::string>{"ab", "c", "de", "fg"}));
  EXPECT_EQ(s.len(), 7u);

  s.reset();
  std::vector<uint8_t> none;
  std::vector<uint8_t> two(2);
  const std::vector<std::span<uint8_t>> bufs = {none, two};
  EXPECT_EQ(s.read_vectored(bufs), 2u);
  EXPECT_EQ(std::string(two.begin(), two.end()), "ab");
  const std::vector<std::span<uint8_t>> all_empty = {none, none};
  EXPECT_EQ(s.read_vectored(all_empty), 0u);
  EXPECT_EQ(s.current_position(), 2u);
}

TEST(StreamTest, HttpBodyYieldsWholeArraysWithAnExactSizeHint) {
  Stream s = abc_defg();
  EXPECT_FALSE(s.body_ended());
  EXPECT_EQ(s.size_hint(), 7u);
  const auto first = s.next_body_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), "abc");
  EXPECT_EQ(s.size_hint(), 4u);
  EXPECT_EQ(text(*s.next_body_frame()), "defg");
  EXPECT_EQ(s.size_hint(), 0u);
  EXPECT_TRUE(s.body_ended());
  EXPECT_FALSE(s.next_body_frame());
  // The reader is at its end too.
  EXPECT_FALSE(s.read_slice(10, true));
}

TEST(StreamTest, GcsSourceCutsChunksAtTheChunkSizeAndAtArrayEnds) {
  Stream s = abc_defg(2);
  EXPECT_EQ(gcs_chunks(s), (std::vector<std::string>{"ab", "c", "de", "fg"}));
  ASSERT_FALSE(s.seek(0));  // a resend seeks back
  EXPECT_EQ(gcs_chunks(s), (std::vector<std::string>{"ab", "c", "de", "fg"}));
  ASSERT_FALSE(s.seek(5));
  EXPECT_EQ(gcs_chunks(s), (std::vector<std::string>{"fg"}));
}

TEST(StreamTest, GcsChunkSizeZeroStillUploadsEverything) {
  Stream s = abc_defg(0);
  EXPECT_EQ(gcs_chunks(s), (std::vector<std::string>{"abc", "defg"}));
}

TEST(StreamTest, EmptyInnerArraysDoNotEndAnyReaderEarly) {
  const auto make = [] {
    return Stream::from_arrays({ByteArray{}, bytes("ab"), ByteArray{}, bytes("c"), ByteArray{}}, 1);
  };
  Stream reader = make();
  EXPECT_EQ(read_all(reader, 10), (std::vector<std::string>{"ab", "c"}));
  Stream gcs = make();
  EXPECT_EQ(gcs_chunks(gcs), (std::vector<std::string>{"a", "b", "c"}));
  Stream body = make();
  EXPECT_EQ(body.size_hint(), 3u);
  EXPECT_EQ(body_frames(body), (std::vector<std::string>{"ab", "c"}));
  EXPECT_TRUE(body.body_ended());
}

TEST(StreamTest, DebugFormShowsLengthsNotContent) {
  Stream s = abc_defg(2);
  ASSERT_TRUE(s.read_slice(5, true));
  ASSERT_TRUE(s.read_slice(2, true));
  EXPECT_EQ(s.debug(),
            "Stream { arrays: [3 bytes, 4 bytes], current_array_index: 1, current_position: 2, "
            "gcs_chunk_size: 2 }");
  EXPECT_EQ(Stream().debug(),
            "Stream { arrays: [], current_array_index: 0, current_position: 0, "
            "gcs_chunk_size: 65536 }");
  EXPECT_EQ(Stream(nullptr).len(), 0u);
}

}  // namespace
}  // namespace orrery::platform::bytes
