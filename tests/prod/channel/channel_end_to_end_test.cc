// A channel against the local service, end to end: appends from several host
// threads, every future id acknowledged exactly once and every row stored by
// the service exactly once, in each thread's order, through one unbroken
// continuation-token chain (the service refuses any other); inline, and as
// encrypted file fragments.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "local_service/codec.h"
#include "prod/channel/channel.h"
#include "prod/metrics/api_metrics.h"
#include "util/base64.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 4;
constexpr int kPerThread = 2500;

std::string row_of(int thread, int i) { return fmt::format("{{\"t\":{},\"i\":{}}}", thread, i); }

class ChannelEndToEndTest : public ChannelFixture {
 protected:
  // Opens the channel at the service and builds it on the runtime's clock.
  std::shared_ptr<Channel> open_at_service(const std::string& name) {
    auto opened = run(mgmt_->open_channel(
        name, std::nullopt,
        metrics::ApiMetrics::create("open_channel", metrics::Labels::new_with_client(client_id_))));
    EXPECT_TRUE(opened.ok()) << opened.error().debug();
    if (!opened.ok()) return nullptr;
    continuation_token_ = opened.value().next_continuation_token;
    channel_config_.max_append_request_buffer_duration_ms = util::Duration::from_millis(10);
    ChannelOptionsForTest options;
    options.clock = &test::ensure_global_runtime_for_test().clock();
    auto channel = create_channel(name, false, uploader_, options);
    EXPECT_TRUE(channel.ok()) << channel.error().debug();
    return channel.ok() ? channel.value() : nullptr;
  }

  // Appends kThreads x kPerThread one-row appends, future ids 1 and up.
  void append_from_threads(Channel& channel) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&channel, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const int64_t id = int64_t{t} * kPerThread + i + 1;
          const std::string row = row_of(t, i);
          util::Status status;
          // A full buffer is pushed back to the caller: try again.
          for (int attempt = 0; attempt < 10000; ++attempt) {
            status = channel.append_bytes(bytes(row), 1, std::to_string(id), std::to_string(id),
                                          id);
            if (status.ok() || !status.error().is<util::IngestError::ReceiverSaturated>()) break;
            std::this_thread::sleep_for(1ms);
          }
          ASSERT_TRUE(status.ok()) << status.error().debug();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // Every future id acknowledged once, with success.
  void expect_every_id_acknowledged_once() {
    std::map<int64_t, int> seen;
    for (const auto& completion : acks_->completions()) {
      EXPECT_TRUE(completion.result.ok()) << completion.result.error().debug();
      ASSERT_EQ(completion.ranges.size() % 2, 0u);
      for (std::size_t r = 0; r < completion.ranges.size(); r += 2) {
        ASSERT_LE(completion.ranges[r], completion.ranges[r + 1]);
        if (r > 0) {
          EXPECT_LT(completion.ranges[r - 1], completion.ranges[r]) << "ranges in order";
        }
        for (int64_t id = completion.ranges[r]; id <= completion.ranges[r + 1]; ++id) ++seen[id];
      }
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& [id, times] : seen) {
      ASSERT_EQ(times, 1) << "future id " << id;
    }
    EXPECT_EQ(seen.begin()->first, 1);
    EXPECT_EQ(seen.rbegin()->first, kThreads * kPerThread);
  }

  // The rows as the service got them: every appended row once, each
  // thread's rows in its order.
  static void expect_rows_in_thread_order(const std::vector<std::string>& rows) {
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const std::string& row : rows) {
      const auto value = boost::json::parse(row).as_object();
      const int t = static_cast<int>(value.at("t").as_int64());
      const int i = static_cast<int>(value.at("i").as_int64());
      ASSERT_EQ(i, next[t]) << "thread " << t << " row out of order or repeated: " << row;
      ++next[t];
    }
  }

  std::shared_ptr<KeepingUploader> uploader_ = std::make_shared<KeepingUploader>();
};

TEST_F(ChannelEndToEndTest, InlineAppendsFromFourThreadsAreStoredAndAcknowledgedOnce) {
  auto channel = open_at_service("e2e_inline");
  ASSERT_TRUE(channel);
  append_from_threads(*channel);
  util::Status flushed = channel->wait_for_channel_flush(60s);
  ASSERT_TRUE(flushed.ok()) << flushed.error().debug();

  expect_every_id_acknowledged_once();
  auto stored = service_.channel(key("e2e_inline"));
  ASSERT_TRUE(stored.has_value());
  for (const auto& batch : stored->batches) {
    EXPECT_EQ(batch.kind, local_service::AcceptedBatch::Kind::Rows);
  }
  expect_rows_in_thread_order(stored->rows);
  EXPECT_FALSE(channel->is_invalid());
}

// Decrypts one fragment with the pipe key and the IV of its record, and
// decodes it into its rows.
std::vector<std::string> fragment_rows(const util::ByteArrays& body, const std::string& iv_base64) {
  std::string cipher;
  for (const auto& part : body) cipher.append(part.begin(), part.end());
  auto iv = util::base64_decode(iv_base64);
  EXPECT_TRUE(iv.ok() && iv->size() == 16u);
  if (!iv.ok()) return {};
  const util::ByteArray key = pipe_key_bytes();
  std::string plain(cipher.size(), '\0');
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv->data()), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                              reinterpret_cast<const unsigned char*>(cipher.data()),
                              static_cast<int>(cipher.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(static_cast<std::size_t>(length));
  auto decoded = local_service::codec::zstd_decompress(plain, uint64_t{1} << 30);
  EXPECT_TRUE(decoded.data.has_value()) << decoded.error;
  std::vector<std::string> rows;
  if (!decoded.data) return rows;
  std::string_view text = *decoded.data;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    rows.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

TEST_F(ChannelEndToEndTest, FileFragmentAppendsFromFourThreadsAreRegisteredAndAcknowledgedOnce) {
  // The service reads fragments with the key the test's encryptor uses.
  service_.update_settings([](local_service::ServiceSettings& settings) {
    settings.pipe.pipe_key_base64 = util::base64_encode(pipe_key_bytes());
    settings.pipe.pipe_key_id = "17";
    settings.pipe.diversifier = "div-1";
  });
  channel_config_.max_buffered_kb_for_rowset_mode = 0;  // every batch as a file fragment
  auto channel = open_at_service("e2e_files");
  ASSERT_TRUE(channel);
  append_from_threads(*channel);
  util::Status flushed = channel->wait_for_channel_flush(60s);
  ASSERT_TRUE(flushed.ok()) << flushed.error().debug();

  expect_every_id_acknowledged_once();
  auto stored = service_.channel(key("e2e_files"));
  ASSERT_TRUE(stored.has_value());
  std::map<std::string, util::ByteArrays> uploaded;
  for (auto& upload : uploader_->uploads()) uploaded["stage/" + upload.name] = upload.body;
  std::vector<std::string> rows;
  uint64_t registered_rows = 0;
  for (const auto& batch : stored->batches) {
    ASSERT_EQ(batch.kind, local_service::AcceptedBatch::Kind::FileFragment);
    const auto record = boost::json::parse(batch.fragment_json).as_object();
    const std::string path(record.at("file_path").as_string());
    ASSERT_EQ(uploaded.count(path), 1u) << path;
    auto decoded = fragment_rows(uploaded[path], std::string(record.at("iv_base64").as_string()));
    EXPECT_EQ(decoded.size(), batch.row_count);
    registered_rows += batch.row_count;
    rows.insert(rows.end(), decoded.begin(), decoded.end());
  }
  EXPECT_EQ(registered_rows, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(uploaded.size(), stored->batches.size()) << "one upload per registered fragment";
  expect_rows_in_thread_order(rows);
}

// Waits (in real time, briefly) until the channel was invalidated and the
// host told.
bool becomes_invalid(const Channel& channel, const RecordingAckHandler& acks) {
  for (int i = 0; i < 10000; ++i) {
    if (channel.is_invalid() && !acks.invalidations().empty()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A pipeline failure reaches the host once, through the channel's error
// receiver, and every later call answers the channel's invalidation error.
TEST_F(ChannelEndToEndTest, FailedUploadInvalidatesTheChannelWithoutAcknowledgement) {
  channel_config_.max_buffered_kb_for_rowset_mode = 0;
  uploader_->fail_uploads();
  auto channel = open_at_service("e2e_upload_fails");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->append_bytes(bytes("{}"), 1, "1", "1", 1).ok());
  ASSERT_TRUE(channel->initiate_flush().ok());
  ASSERT_TRUE(becomes_invalid(*channel, *acks_));

  EXPECT_TRUE(acks_->completions().empty()) << "a failed upload is not acknowledged";
  ASSERT_EQ(acks_->invalidations().size(), 1u);
  const util::IngestError told = acks_->invalidations()[0];
  ASSERT_TRUE(told.is<util::IngestError::InvalidChannelError>()) << told.debug();
  EXPECT_NE(told.display().find("refused"), std::string::npos) << told.display();
  util::Status later = channel->append_bytes(bytes("{}"), 1, "2", "2", 2);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().debug(), told.debug());
  util::Status wait = channel->wait_for_channel_flush(std::nullopt);
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error().debug(), told.debug());
}

TEST_F(ChannelEndToEndTest, RefusedRowsCallIsAcknowledgedWithItsErrorThenInvalidates) {
  service_.script(local_service::Endpoint::InsertRows,
                  local_service::Answer::error(400, "ERR_BAD_ROWS", "rows refused"));
  auto channel = open_at_service("e2e_rows_refused");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->append_bytes(bytes("{}"), 1, "1", "1", 7).ok());
  ASSERT_TRUE(channel->initiate_flush().ok());
  ASSERT_TRUE(becomes_invalid(*channel, *acks_));

  auto completions = acks_->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].ranges, (std::vector<int64_t>{7, 7}));
  ASSERT_FALSE(completions[0].result.ok());
  EXPECT_TRUE(completions[0].request_id.has_value());
  EXPECT_EQ(acks_->invalidations().size(), 1u);
  util::Status later = channel->append_bytes(bytes("{}"), 1, "2", "2", 8);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is<util::IngestError::InvalidChannelError>()) << later.error().debug();
}

}  // namespace
}  // namespace orrery::prod::channel::testing
