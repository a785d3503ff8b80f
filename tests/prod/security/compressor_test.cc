/*
 * Checks compressor::compress and a reusable Compressor against the zstd library itself. Each
 * result must decode to the stream's bytes from its current position onward, as exactly one frame
 * with no checksum, no dictionary and no declared content size. The helpers build repeatable
 * NDJSON from a seeded generator and build the expected text by joining the arrays. Cases cover
 * empty and split inputs, a partly read stream and one drained past its arrays. They also cover
 * reuse of one context across payloads and after a failure, the compression level, and a 64 MiB
 * input.
 */
#include "prod/security/compressor.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>

namespace orrery::prod::security {
namespace {

using util::ByteArray;
using util::ByteArrays;
using util::Stream;

// Decodes with the zstd library and checks that `frame` is exactly one frame
// with no checksum and no content size declared in advance (zstd itself
// writes a size of 0 when the first call already ends the frame).
std::string decompress_one_frame(const ByteArray& frame) {
  // The compressed size of the first frame equals the whole buffer only when nothing follows that
  // frame.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_EQ(header.checksumFlag, 0u);
  EXPECT_EQ(header.dictID, 0u);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t rc = 1;
  // Decoding runs until all input is consumed; rc ends at 0 only when the frame is complete, and
  // stays 1 for an empty buffer, so the completeness check below fails.
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(dctx, &ob, &in);
    EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
    if (ZSTD_isError(rc)) break;
    out.append(buf.data(), ob.pos);
  }
  EXPECT_EQ(rc, 0u) << "frame not complete";
  if (!out.empty()) {
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  }
  ZSTD_freeDCtx(dctx);
  return out;
}

ByteArray bytes(const std::string& text) { return ByteArray(text.begin(), text.end()); }

std::string ndjson(std::size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 256);
  // Records are appended whole and the string is then cut to size, so the last record is usually
  // truncated; the extra 256 reserved bytes cover one record's overshoot.
  while (out.size() < size) {
    out += "{\"id\":" + std::to_string(rng() % 1000000) + ",\"name\":\"user" +
           std::to_string(rng() % 5000) + "\",\"score\":" + std::to_string(rng() % 100) + "." +
           std::to_string(rng() % 100) + ",\"tags\":[\"a\",\"b\"]}\n";
  }
  out.resize(size);
  return out;
}

std::string concat(const ByteArrays& arrays) {
  std::string out;
  for (const auto& a : arrays) out.append(a.begin(), a.end());
  return out;
}

TEST(CompressorTest, RoundTripsThroughTheZstdLibrary) {
  const std::string text = ndjson(20000, 1);
  struct Case {
    std::string name;
    ByteArrays arrays;
  };
  // The first array stops one byte short of 4096 and the second spans bytes 4095 and 4096, putting
  // array edges on both sides of that mark; the last array runs from 13097 to the end of the
  // 20000-byte text, 6903 bytes.
  std::vector<Case> cases = {
      {"no arrays", {}},
      {"only empty arrays", {{}, {}, {}}},
      {"empty arrays between others", {{}, bytes("{\"a\":1}\n"), {}, {}, bytes("{\"b\":2}\n"), {}}},
      {"4096 bytes", {bytes(text.substr(0, 4096))}},
      {"4097 bytes", {bytes(text.substr(0, 4097))}},
      {"arrays across slice bounds",
       {bytes(text.substr(0, 4095)), bytes(text.substr(4095, 2)), bytes(text.substr(4097, 9000)),
        bytes(text.substr(13097))}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = concat(c.arrays);
    Stream stream = Stream::from_arrays(c.arrays);
    auto frame = compressor::compress(stream);
    ASSERT_TRUE(frame.ok()) << frame.error().display();
    EXPECT_FALSE(frame->empty());
    EXPECT_EQ(decompress_one_frame(*frame), expected);
    // After compressing, the stream must stand at its end: a one-byte read finds nothing.
    EXPECT_FALSE(stream.read_slice(1, false).has_value()) << "stream not left at its end";
  }
}

TEST(CompressorTest, CompressesFromTheCurrentPositionOnly) {
  Stream stream = Stream::from_arrays({bytes("0123456789"), bytes("abcdef")});
  // The 4-byte read moves the position, so the frame holds the remaining 6 bytes of the first
  // array and all 6 of the second, 12 bytes.
  ASSERT_EQ(stream.read_slice(4, true)->size(), 4u);
  auto frame = compressor::compress(stream);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(decompress_one_frame(*frame), "456789abcdef");

  Stream at_end = Stream::from_arrays({bytes("0123456789")});
  // A stream seeked to its very end still compresses to a valid frame with empty content, unlike
  // the drained stream in the next test.
  ASSERT_FALSE(at_end.seek(10).has_value());
  auto empty = compressor::compress(at_end);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(decompress_one_frame(*empty), "");
}

TEST(CompressorTest, StreamLeftPastItsArraysIsNotClosed) {
  // After its body frames were taken, a stream stands past its last array:
  // reading reports the end although the position is not the last array's.
  Stream stream = Stream::from_arrays({bytes("abc"), bytes("def")});
  while (stream.next_body_frame()) {
  }
  auto frame = compressor::compress(stream);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().get_if<util::IngestError::Fatal>()->message,
            "Read bytes but stream is not closed");
  // The error is raised here rather than wrapping another one, so it has no source.
  EXPECT_EQ(frame.error().source(), nullptr);
}

TEST(CompressorTest, ReusedContextGivesTheSameFramesAsAFreshOne) {
  auto compressor = Compressor::create();
  ASSERT_TRUE(compressor.ok());
  const std::vector<ByteArrays> payloads = {
      {bytes(ndjson(300000, 2))}, {}, {bytes(ndjson(5000, 3)), bytes(ndjson(70, 4))}};
  // Running two rounds makes the second pass over each payload follow a failed compression on the
  // same context.
  for (int round = 0; round < 2; ++round) {
    for (const auto& payload : payloads) {
      Stream reused = Stream::from_arrays(payload);
      Stream fresh = Stream::from_arrays(payload);
      auto a = compressor->compress(reused);
      auto b = compressor::compress(fresh);
      ASSERT_TRUE(a.ok() && b.ok());
      // The reused context must match the free function's fresh one byte for byte, with nothing
      // carried over from the 300000-byte payload before.
      EXPECT_EQ(*a, *b);
      EXPECT_EQ(decompress_one_frame(*a), concat(payload));
    }
    // A failed frame leaves nothing behind for the next one.
    Stream broken = Stream::from_arrays({bytes("abc")});
    while (broken.next_body_frame()) {
    }
    EXPECT_FALSE(compressor->compress(broken).ok());
  }
}

TEST(CompressorTest, UsesLevelThree) {
  // zstd compresses in whole blocks however the input is fed, so a frame at
  // level 3 fed at once must be byte for byte ours.
  const std::string text = ndjson(500000, 5);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Only the level is set; the rest stays at zstd's defaults, which write no checksum.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ByteArray expected(ZSTD_compressBound(text.size()));
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer out{expected.data(), expected.size(), 0};
  ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // With ZSTD_e_end the call returns how many bytes still wait to be flushed, so it loops until 0;
  // a buffer of compressBound size holds the whole frame.
  while (ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end) != 0) {
  }
  expected.resize(out.pos);
  ZSTD_freeCCtx(cctx);

  Stream stream = Stream::from_arrays({bytes(text)});
  auto frame = compressor::compress(stream);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, expected);
}

TEST(CompressorTest, SixtyFourMegabytePayload) {
  // Half text, half incompressible, so the output buffer has to grow; each
  // part differs from the others.
  const std::string text = ndjson(512 * 1024, 100);
  ByteArrays arrays;
  std::string expected;
  uint64_t state = 88172645463325252ull;
  for (uint32_t i = 0; i < 64; ++i) {
    std::string part = text;
    // Each part is 1 MiB: the first 512 KiB are the text, and the rest is filled 8 bytes at a time
    // from a state stirred by shifts and xors, which compression cannot shrink.
    part.resize(1 << 20);
    for (std::size_t k = text.size(); k + 8 <= part.size(); k += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(&part[k], &state, 8);
    }
    // Byte i becomes '#', so each of the 64 parts carries its mark at a different place inside its
    // text half.
    part[i] = '#';
    expected += part;
    arrays.push_back(bytes(part));
  }
  ASSERT_EQ(expected.size(), 64u << 20);
  Stream stream = Stream::from_arrays(std::move(arrays));
  auto frame = compressor::compress(stream);
  ASSERT_TRUE(frame.ok());
  // With only the text half compressible, the frame must come in under 60% of the 64 MiB input.
  EXPECT_LT(frame->size(), expected.size() * 6 / 10);
  EXPECT_EQ(decompress_one_frame(*frame), expected);
}

}  // namespace
}  // namespace orrery::prod::security
