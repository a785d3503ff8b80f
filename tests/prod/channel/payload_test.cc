// Building one batch's registration record: the joined newline-delimited
// payload (inline, plain or zstd), the encrypted file fragment and its
// registration record, future-id ranges and the counters around them. The
// payloads are decoded independently: with zstd's and OpenSSL's libraries,
// and once with their command-line tools.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "pipeline_fixture.h"
#include "prod/channel/data_processor.h"
#include "util/base64.h"

namespace orrery::prod::channel::testing {
namespace {

using util::IngestError;

// Streams the frame through a zstd decompression context with an output buffer of
// ZSTD_DStreamOutSize bytes. Each call consumes some input and yields ob.pos bytes, which are
// appended. On a decoder error the test fails and the output so far is returned.
std::string zstd_decode(const util::ByteArray& frame) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buffer.data(), buffer.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream, &ob, &in);
    EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
    if (ZSTD_isError(rc)) break;
    out.append(buffer.data(), ob.pos);
  }
  ZSTD_freeDStream(stream);
  return out;
}

// AES-256-CTR with the pipe key and the record's IV, which must decode to 16 bytes. CTR works as a
// stream cipher, so a single update gives back as many bytes as it was fed.
util::ByteArray aes_ctr_decrypt(const util::ByteArray& ciphertext, const std::string& iv_base64) {
  auto iv = util::base64_decode(iv_base64);
  EXPECT_TRUE(iv.ok());
  EXPECT_EQ(iv->size(), 16u);
  const util::ByteArray key = pipe_key_bytes();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  util::ByteArray plain(ciphertext.size());
  int len = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv->data()), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, ciphertext.data(),
                              static_cast<int>(ciphertext.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(static_cast<std::size_t>(len));
  return plain;
}

// Two lowercase hex digits per byte. This is the form openssl enc takes for -K and -iv.
std::string hex(const util::ByteArray& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Runs a shell command; fails the test when it fails.
void run(const std::string& command) {
  // std::system returns 0 when the command succeeds. An ASSERT in this void helper fails the test
  // but returns only from run(), so the caller goes on.
  const int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Reads the whole file as binary; the result is empty if the file cannot be opened.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const util::ByteArray& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct PayloadTest : ::testing::Test {
  PayloadTest() { test::ensure_global_runtime_for_test(); }

  util::Result<RegistrationInfo> build(ProcessorHarness& h, std::vector<DataEntryInMemory> batch,
                                       FlushMode mode, std::vector<int64_t> ids = {}) {
    // The batch's byte total passed to process_batch is the sum of the entries' byte lengths.
    uint64_t total = 0;
    for (const auto& e : batch) total += e.byte_length();
    return h.processor->process_batch(std::move(batch), total, mode, ids, compressor);
  }

  security::Compressor compressor = std::move(security::Compressor::create()).value();
};

// With rowset compression off, the inline payload is the list of appended buffers, not a zstd
// frame.
util::Config plain_rows() {
  util::Config config = util::Config::defaults();
  config.enable_rowset_compression = false;
  return config;
}

TEST_F(PayloadTest, UncompressedInlinePayloadIsTheAppendedBuffersThemselves) {
  ProcessorHarness h("plain", plain_rows());
  std::vector<DataEntryInMemory> batch;
  batch.push_back(append("{}", 1));
  const uint8_t* buffer = nullptr;
  {
    // Where the host's copy lives: the payload must be that very buffer.
    auto probe = append("{\"a\":1}", 1);
    // take_data moves the bytes out of probe. The new entry wraps that same storage, so its
    // address can be compared with the payload's.
    auto taken = probe.take_data();
    buffer = taken->data();
    batch.push_back(DataEntryInMemory(std::nullopt, std::move(taken).value(), std::nullopt,
                                      std::nullopt, std::chrono::system_clock::now(), 1));
  }
  // No spare byte: the newline becomes an array of its own.
  batch.push_back(append("[]", 3, std::nullopt, std::nullopt, std::nullopt,
                         std::chrono::system_clock::now(), /*spare=*/false));
  auto built = build(h, std::move(batch), FlushMode::Inline);
  ASSERT_TRUE(built.ok()) << built.error().debug();
  auto& rows = std::get<InsertRowsRegistrationInfo>(built.value());
  EXPECT_FALSE(rows.compressed);
  EXPECT_FALSE(rows.compressed_size.has_value());
  // Each row's bytes plus a newline: "{}" 2+1, {"a":1} 7+1, "[]" 2+1. row_count is 1+1+3, the
  // counts given with the appends, not a count of newlines.
  EXPECT_EQ(rows.uncompressed_size, 3u + 8u + 3u);
  EXPECT_EQ(rows.row_count, 5u);
  auto payload = rows.take_payload();
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(joined(payload.value()), "{}\n{\"a\":1}\n[]\n");
  // Three buffers plus a fourth holding only the newline for "[]", which had no spare byte to
  // carry its own.
  ASSERT_EQ(payload->size(), 4u);
  // The second buffer is the host's own storage, at the same address.
  EXPECT_EQ((*payload)[1].data(), buffer);
  EXPECT_EQ(text((*payload)[3]), "\n");
}

TEST_F(PayloadTest, CompressedInlinePayloadIsOneZstdFrameOfTheJoinedRows) {
  ProcessorHarness h("zstd");
  const auto first_at = std::chrono::system_clock::now() - std::chrono::seconds(5);
  std::vector<DataEntryInMemory> batch;
  batch.push_back(append("{\"a\":1}", 1, 1, std::nullopt, "e1", first_at));
  batch.push_back(append("{\"a\":2}\n{\"a\":3}", 2, 2, "s2", "e2"));
  const auto before = h.clock.wall_now();
  auto built = build(h, std::move(batch), FlushMode::Inline, {2, 1});
  ASSERT_TRUE(built.ok()) << built.error().debug();
  auto& rows = std::get<InsertRowsRegistrationInfo>(built.value());
  // The first entry has no start token: empty, whatever later entries hold.
  EXPECT_EQ(rows.start_offset_token, "");
  EXPECT_EQ(rows.end_offset_token, "e2");
  EXPECT_TRUE(rows.compressed);
  // Future ids become start/end pairs of consecutive runs: {2, 1} is the single run 1..2, written
  // as {1, 2}.
  EXPECT_EQ(rows.future_id_ranges, (std::vector<int64_t>{1, 2}));
  // The batch's earliest append time is the first entry's, 5 s earlier than the rest.
  EXPECT_EQ(rows.earliest_append_time, first_at);
  EXPECT_LE(rows.earliest_append_time, before);
  // {"a":1} 7+1 bytes and {"a":2}\n{"a":3} 15+1 bytes, measured before compression.
  EXPECT_EQ(rows.uncompressed_size, 8u + 16u);
  auto payload = rows.take_payload();
  ASSERT_TRUE(payload.ok());
  ASSERT_EQ(payload->size(), 1u);
  EXPECT_EQ(rows.compressed_size, (*payload)[0].size());
  EXPECT_EQ(zstd_decode((*payload)[0]), "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n");
  // Each inline build records one sample of processing delay.
  EXPECT_EQ(samples("processing_delay_rows_ms", h.channel).size(), 1u);
}

TEST_F(PayloadTest, FileFragmentDecryptsAndDecodesToTheJoinedRowsWithTheCommandLineTools) {
  ProcessorHarness h("fragment");
  const auto first_at =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  std::vector<DataEntryInMemory> batch;
  batch.push_back(append("{\"n\":1}", 1, 10, "first", "x", first_at));
  batch.push_back(append("{\"n\":2}\n{\"n\":3}", 2, 11, "y", "last"));
  auto built = build(h, std::move(batch), FlushMode::FileFragment, {10, 11});
  ASSERT_TRUE(built.ok()) << built.error().debug();
  auto& files = std::get<InsertFilesRegistrationInfo>(built.value());
  EXPECT_EQ(files.future_id_ranges, (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(files.earliest_append_time, first_at);
  auto task = files.take_upload_task();
  ASSERT_TRUE(task.has_value());
  auto joined_task = task->join_blocking();
  ASSERT_TRUE(joined_task.ok() && joined_task->is_completed());
  FileUploadOutcome& outcome = joined_task->value();
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  const cv_client::CvFileFragmentInfo& info = outcome.value();

  auto uploads = h.uploader->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].durable);
  ASSERT_EQ(uploads[0].body.size(), 1u);
  const util::ByteArray& ciphertext = uploads[0].body[0];

  const std::string expected = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";
  EXPECT_EQ(info.file_path, "stage/0");
  EXPECT_EQ(info.file_etag, "etag-0");
  EXPECT_EQ(info.content_type, "application/x-ndjson");
  EXPECT_EQ(info.file_length_bytes, ciphertext.size());
  EXPECT_EQ(info.fragment_length_bytes, info.file_length_bytes);
  // Three newlines, one per row, plus 7 and 15 bytes of row text, 25 in all. The 3 rows are the
  // append counts 1+2.
  EXPECT_EQ(info.fragment_length_uncompressed_bytes, 3u + 7u + 15u);  // rows + bytes
  // The start token comes from the first entry and the end token from the last; the tokens in
  // between are not used.
  EXPECT_EQ(info.fragment_start_offset_token, "first");
  EXPECT_EQ(info.fragment_end_offset_token, "last");
  EXPECT_EQ(info.fragment_row_count, 3u);
  EXPECT_EQ(info.fragment_start_byte_offset, 0u);
  EXPECT_EQ(info.master_key_id, "17");
  EXPECT_EQ(info.diversifier, "div-1");
  EXPECT_EQ(info.encryption_version, "AES-CTR-128.1");
  // The earliest append time given in milliseconds since the epoch.
  EXPECT_TRUE(info.min_append_timestamp_ms == static_cast<unsigned __int128>(1'700'000'000'123));
  ASSERT_TRUE(info.iv_base64.has_value());

  // Our own decoding, through the libraries.
  EXPECT_EQ(zstd_decode(aes_ctr_decrypt(ciphertext, *info.iv_base64)), expected);

  // And the tools': openssl enc with the pipe key and the record's IV, then zstd.
  char dir_template[] = "/tmp/orrery_fragment_XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, which is why the template is a writable char array.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  write_file(dir / "fragment.bin", ciphertext);
  auto iv = util::base64_decode(*info.iv_base64);
  ASSERT_TRUE(iv.ok());
  run(fmt::format("openssl enc -d -aes-256-ctr -K {} -iv {} -in {} -out {}", hex(pipe_key_bytes()),
                  hex(iv.value()), (dir / "fragment.bin").string(),
                  (dir / "fragment.zst").string()));
  run(fmt::format("zstd -q -d -f {} -o {}", (dir / "fragment.zst").string(),
                  (dir / "fragment.ndjson").string()));
  EXPECT_EQ(read_file(dir / "fragment.ndjson"), expected);
  std::filesystem::remove_all(dir);
  // A fragment build records its sample under the files metric, not the rows one.
  EXPECT_EQ(samples("processing_delay_files_ms", h.channel).size(), 1u);
}

TEST_F(PayloadTest, InlinePayloadDecodesWithTheZstdTool) {
  ProcessorHarness h("zstd_tool");
  std::vector<DataEntryInMemory> batch;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string row = fmt::format("{{\"id\":{},\"name\":\"row {}\"}}", i, i);
    expected += row + "\n";
    // Each of the 200 rows is appended alone, yet the compressed payload below is a single frame.
    batch.push_back(append(row, 1));
  }
  auto built = build(h, std::move(batch), FlushMode::Inline);
  ASSERT_TRUE(built.ok());
  auto payload = std::get<InsertRowsRegistrationInfo>(built.value()).take_payload();
  ASSERT_TRUE(payload.ok());
  char dir_template[] = "/tmp/orrery_rows_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  write_file(dir / "rows.zst", (*payload)[0]);
  run(fmt::format("zstd -q -d -f {} -o {}", (dir / "rows.zst").string(),
                  (dir / "rows.ndjson").string()));
  EXPECT_EQ(read_file(dir / "rows.ndjson"), expected);
  std::filesystem::remove_all(dir);
}

TEST_F(PayloadTest, ElasticChannelFragmentsGoToTheDurableStageAndNamesFollowTheCounter) {
  // A durable harness sends its uploads to the durable stage. File names and paths follow the
  // per-processor counter: 0, then 1.
  ProcessorHarness h("durable", util::Config::defaults(), 16, /*durable=*/true);
  for (int i = 0; i < 2; ++i) {
    std::vector<DataEntryInMemory> batch;
    batch.push_back(append("{}", 1));
    auto built = build(h, std::move(batch), FlushMode::FileFragment);
    ASSERT_TRUE(built.ok());
    auto task = std::get<InsertFilesRegistrationInfo>(built.value()).take_upload_task();
    auto outcome = task->join_blocking();
    ASSERT_TRUE(outcome.ok() && outcome->is_completed());
    ASSERT_TRUE(outcome->value().ok());
    EXPECT_EQ(outcome->value()->file_path, "stage/" + std::to_string(i));
  }
  auto uploads = h.uploader->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[0].durable && uploads[1].durable);
  EXPECT_EQ(uploads[0].name, "0");
  EXPECT_EQ(uploads[1].name, "1");
}

TEST_F(PayloadTest, LongRangeListsCountAsBatchesWithManyGaps) {
  struct Case {
    FlushMode mode;
    std::vector<int64_t> ids;
    uint64_t counted;
  };
  // Runs of consecutive ids: 1,3,5,7,9 makes five runs (10 values) and 1,2,5 makes two. Inline
  // batches are counted from five runs on, file fragments from three.
  const Case cases[] = {
      {FlushMode::Inline, {1, 3, 5, 7, 9}, 1},     // five runs, 10 values
      {FlushMode::Inline, {1, 3, 5, 7}, 0},        // four runs, 8 values
      {FlushMode::FileFragment, {1, 3, 5, 7}, 1},  // four runs
      {FlushMode::FileFragment, {1, 3, 5}, 1},     // three runs, 6 values
      {FlushMode::FileFragment, {1, 2, 5}, 0},     // two runs
      {FlushMode::Inline, {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    ProcessorHarness h("gaps_" + std::to_string(n++));
    std::vector<DataEntryInMemory> batch;
    batch.push_back(append("{}", 1));
    auto built = build(h, std::move(batch), c.mode, c.ids);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(counter("future_id_batch_with_many_gaps_count", h.channel), c.counted);
  }
}

TEST_F(PayloadTest, FailuresOfTheBuildAreErrorsAndStillTimed) {
  ProcessorHarness h("failures");
  for (FlushMode mode : {FlushMode::Inline, FlushMode::FileFragment}) {
    // An empty batch is a Fatal error, and its message names the processing method for that mode.
    auto empty = build(h, {}, mode);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().get_if<IngestError::Fatal>()->message,
              fmt::format("DataProcessor.{}: batch is empty for db.schema.pipe.client.failures",
                          mode == FlushMode::Inline ? "process_inline" : "process_file_fragment"));

    std::vector<DataEntryInMemory> taken;
    taken.push_back(append("{}", 1));
    // Taking the data out first leaves an entry whose bytes are gone, and the build then fails
    // with a Fatal error.
    ASSERT_TRUE(taken[0].take_data().ok());
    auto again = build(h, std::move(taken), mode);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().get_if<IngestError::Fatal>()->message, "Data has already been taken");
  }
  // Both failures in each mode still record a delay sample: 2 per metric.
  EXPECT_EQ(samples("processing_delay_rows_ms", h.channel).size(), 2u);
  EXPECT_EQ(samples("processing_delay_files_ms", h.channel).size(), 2u);

  // A key too short fails the file path with the encryptor's error.
  ProcessorHarness short_key("short_key");
  // The harness's processor is dropped. The one built below reuses its channel, selector, uploader
  // and clock, but has an encryptor with a 16-byte key.
  short_key.processor.reset();
  InflightBytes inflight = std::make_shared<std::atomic<uint64_t>>(0);
  auto [in_tx, in_rx] = platform::bounded_queue<DataEntry>(4);
  auto [kick_tx, kick_rx] = platform::watch_channel(short_key.clock.now());
  auto [out_tx, out_rx] = platform::bounded_queue<RegistrationInfo>(4);
  auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
  DataProcessor processor(short_key.channel, util::Config::defaults(), short_key.selector,
                          short_key.uploader,
                          test_encryptor(util::base64_encode(util::ByteArray(16, 1))), false,
                          std::move(in_rx), std::move(kick_rx), inflight, std::move(out_tx),
                          std::move(err_tx), platform::metrics::Gauge(), short_key.clock);
  std::vector<DataEntryInMemory> batch;
  batch.push_back(append("{}", 1));
  auto refused =
      processor.process_batch(std::move(batch), 2, FlushMode::FileFragment, {}, compressor);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().get_if<IngestError::Fatal>()->message,
            "Encryption key too short: expected 32 bytes, got 16");
  // The key is refused before any upload starts.
  EXPECT_TRUE(short_key.uploader->uploads().empty());
}

TEST_F(PayloadTest, FailedUploadIsTheOutputOfItsTask) {
  ProcessorHarness h("upload_fails");
  h.uploader->fail_uploads();
  std::vector<DataEntryInMemory> batch;
  batch.push_back(append("{}", 1));
  auto built = build(h, std::move(batch), FlushMode::FileFragment);
  // With uploads failing, the build still returns a record. The upload's error surfaces only when
  // its task is joined, as a FileUploadError.
  ASSERT_TRUE(built.ok());  // the record is built before the upload ends
  auto task = std::get<InsertFilesRegistrationInfo>(built.value()).take_upload_task();
  auto outcome = task->join_blocking();
  ASSERT_TRUE(outcome.ok() && outcome->is_completed());
  ASSERT_FALSE(outcome->value().ok());
  EXPECT_TRUE(outcome->value().error().is<IngestError::FileUploadError>());
}

}  // namespace
}  // namespace orrery::prod::channel::testing
