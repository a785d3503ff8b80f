// A channel against the local service, end to end: appends from several host
// threads, every future id acknowledged exactly once and every row stored by
// the service exactly once, in each thread's order, through one unbroken
// continuation-token chain (the service refuses any other); inline, and as
// encrypted file fragments that the client's uploader writes to the pipe's
// stage (the service's own Google Cloud Storage store) and the service reads
// back, decrypts and decodes. Then the service's push-back and failures, and
// flush against a service that does not answer.

#include <gtest/gtest.h>
#include <time.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "local_service/gcs_store.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"
#include "prod/cv_client/pipe_info_manager.h"
#include "prod/metrics/api_metrics.h"
#include "prod/storage/file_uploader.h"
#include "support/eventually.h"
#include "util/base64.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using local_service::AcceptedBatch;
using local_service::Answer;
using local_service::Endpoint;
using local_service::Route;
using util::IngestError;

const Route kStageUpload{"POST", "/upload/storage/v1/b/*/o"};
constexpr const char* kStageToken = "stage-token";

std::string gcs_stage_json(std::string_view location) {
  return fmt::format(
      R"({{"location_type":"GCS","use_s3_regional_url":false,"location":"{}","region":"r",)"
      R"("creds":{{"GCS_ACCESS_TOKEN":"{}"}}}})",
      location, kStageToken);
}

constexpr int kThreads = 4;
constexpr int kPerThread = 2500;

std::string row_of(int thread, int i) { return fmt::format("{{\"t\":{},\"i\":{}}}", thread, i); }

class ChannelEndToEndTest : public ChannelFixture {
 protected:
  // The pipe's key and stages as the service hands them out: both stages on
  // the service's own store, read back by its file-fragment endpoint. The
  // client's uploader is built from that pipe information.
  void SetUp() override {
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    service_.update_settings([](local_service::ServiceSettings& settings) {
      settings.pipe.pipe_key_base64 = util::base64_encode(pipe_key_bytes());
      settings.pipe.pipe_key_id = "17";
      settings.pipe.diversifier = "div-1";
      settings.pipe.rowset_stage_location_json = gcs_stage_json("stage-bucket/rowset");
      settings.pipe.durable_stage_location_json = gcs_stage_json("stage-bucket/durable");
    });
    service_.gcs().accept_access_token(kStageToken);
    platform::Clock& clock = test::ensure_global_runtime_for_test().clock();
    auto manager = run(cv_client::PipeInfoManager::create(
        client_id_, mgmt_, util::Duration::from_secs(60), *error_tx_, clock));
    ASSERT_TRUE(manager.ok()) << manager.error().debug();
    pipe_info_manager_ = std::move(manager).value();
    storage::FileUploaderSeams seams;
    seams.providers.gcs = {
        .http_client = http_, .service_address = service_.base_url(), .clock = &clock};
    seams.clock = &clock;
    auto uploader =
        run(storage::FileUploader::create(client_id_, channel_config_, *pipe_info_manager_, seams));
    ASSERT_TRUE(uploader.ok()) << uploader.error().debug();
    uploader_ = std::move(uploader).value();
  }

  void TearDown() override {
    for (auto& channel : channels_) {
      if (auto inner = channel->get_inner(); inner.ok()) inner.value()->shutdown_tasks();
    }
    channels_.clear();
    uploader_.reset();
    pipe_info_manager_.reset();
    ChannelFixture::TearDown();
  }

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
            status =
                channel.append_bytes(bytes(row), 1, std::to_string(id), std::to_string(id), id);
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

  // Every data call answered 200: the service refuses a call whose
  // continuation token is not the one it answered last, so this is one
  // unbroken chain, one call per accepted batch.
  void expect_one_unbroken_chain(const std::string& channel_name, Endpoint endpoint) {
    auto stored = service_.channel(key(channel_name));
    ASSERT_TRUE(stored.has_value());
    const auto calls = service_.requests(endpoint);
    ASSERT_EQ(calls.size(), stored->batches.size());
    for (const auto& call : calls) EXPECT_EQ(call.status, 200) << call.target;
  }

  std::unique_ptr<cv_client::PipeInfoManager> pipe_info_manager_;
  std::shared_ptr<storage::FileUploader> uploader_;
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
  expect_one_unbroken_chain("e2e_inline", Endpoint::InsertRows);
  EXPECT_FALSE(channel->is_invalid());
}

TEST_F(ChannelEndToEndTest, FileFragmentAppendsFromFourThreadsAreReadBackFromTheStageOnce) {
  channel_config_.max_buffered_kb_for_rowset_mode = 0;  // every batch as a file fragment
  auto channel = open_at_service("e2e_files");
  ASSERT_TRUE(channel);
  append_from_threads(*channel);
  util::Status flushed = channel->wait_for_channel_flush(60s);
  ASSERT_TRUE(flushed.ok()) << flushed.error().debug();

  expect_every_id_acknowledged_once();
  auto stored = service_.channel(key("e2e_files"));
  ASSERT_TRUE(stored.has_value());
  // The service accepted each fragment only after reading it back from the
  // stage: length, entity tag, decryption, decoding and row count.
  std::set<std::string> paths;
  uint64_t registered_rows = 0;
  for (const auto& batch : stored->batches) {
    ASSERT_EQ(batch.kind, AcceptedBatch::Kind::FileFragment);
    const auto record = boost::json::parse(batch.fragment_json).as_object();
    const std::string path(record.at("file_path").as_string());
    EXPECT_TRUE(path.starts_with("stage-bucket/rowset/")) << path;
    EXPECT_TRUE(paths.insert(path).second) << "one file per fragment: " << path;
    registered_rows += batch.row_count;
  }
  EXPECT_EQ(registered_rows, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(service_.gcs().object_count(), paths.size());
  expect_rows_in_thread_order(stored->rows);
  expect_one_unbroken_chain("e2e_files", Endpoint::InsertFileFragments);
  EXPECT_EQ(service_.request_count(Endpoint::InsertRows), 0u);
}

// Milliseconds since the Unix epoch of a wall-clock reading, whole.
int64_t whole_millis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A precise wall-clock reading taken at a moment where the kernel's coarse
// wall clock (which moves once per tick, up to a few milliseconds behind)
// lags it across a millisecond boundary: an append stamped from the coarse
// clock right after would carry an earlier millisecond than this reading.
// Spins until then, at most one second.
std::chrono::system_clock::time_point precise_reading_ahead_of_the_tick() {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (true) {
    timespec coarse{};
    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    const auto precise = std::chrono::system_clock::now();
    const int64_t coarse_millis = int64_t{coarse.tv_sec} * 1000 + coarse.tv_nsec / 1'000'000;
    if (whole_millis(precise) > coarse_millis || std::chrono::steady_clock::now() > deadline) {
      return precise;
    }
  }
}

// The append time is read just before admission, precisely: the earliest
// append time a batch registers (the rows call's header, a fragment's
// min_append_timestamp_ms) is never before a precise reading taken just
// before its one append.
TEST_F(ChannelEndToEndTest, AppendTimeIsNeverBeforeAPreciseReadingTakenJustBeforeTheAppend) {
  const uint32_t inline_limit = channel_config_.max_buffered_kb_for_rowset_mode;
  for (const bool files : {false, true}) {
    SCOPED_TRACE(files ? "file fragments" : "rows");
    channel_config_.max_buffered_kb_for_rowset_mode = files ? 0 : inline_limit;
    const std::string name = files ? "append_time_files" : "append_time_rows";
    auto channel = open_at_service(name);
    ASSERT_TRUE(channel);
    for (int64_t id = 1; id <= 5; ++id) {
      const int64_t before = whole_millis(precise_reading_ahead_of_the_tick());
      ASSERT_TRUE(
          channel->append_bytes(bytes("{}"), 1, std::to_string(id), std::to_string(id), id).ok());
      util::Status flushed = channel->wait_for_channel_flush(60s);
      ASSERT_TRUE(flushed.ok()) << flushed.error().debug();

      int64_t earliest = 0;
      if (files) {
        auto stored = service_.channel(key(name));
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->batches.size(), static_cast<std::size_t>(id));
        const auto record = boost::json::parse(stored->batches.back().fragment_json).as_object();
        earliest = record.at("min_append_timestamp_ms").to_number<int64_t>();
      } else {
        const auto calls = service_.requests(Endpoint::InsertRows);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(id));
        const auto header = calls.back().header("x-corvane-min-append-timestamp-ms");
        ASSERT_TRUE(header.has_value());
        earliest = std::stoll(*header);
      }
      EXPECT_GE(earliest, before) << "append " << id;
    }
  }
}

// Waits (in real time, briefly) until the channel was invalidated and the
// host told.
bool becomes_invalid(const Channel& channel, const RecordingAckHandler& acks) {
  return test::eventually([&] { return channel.is_invalid() && !acks.invalidations().empty(); },
                          10s);
}

// A pipeline failure reaches the host once, through the channel's error
// receiver, and every later call answers the channel's invalidation error.
TEST_F(ChannelEndToEndTest, FailedUploadInvalidatesTheChannelWithoutAcknowledgement) {
  channel_config_.max_buffered_kb_for_rowset_mode = 0;
  service_.script(kStageUpload, Answer::error(400, "400", "bucket refuses the object"));
  auto channel = open_at_service("e2e_upload_fails");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->append_bytes(bytes("{}"), 1, "1", "1", 1).ok());
  ASSERT_TRUE(channel->initiate_flush().ok());
  ASSERT_TRUE(becomes_invalid(*channel, *acks_));

  EXPECT_TRUE(acks_->completions().empty()) << "a failed upload is not acknowledged";
  ASSERT_EQ(acks_->invalidations().size(), 1u);
  const util::IngestError told = acks_->invalidations()[0];
  ASSERT_TRUE(told.is<util::IngestError::InvalidChannelError>()) << told.debug();
  EXPECT_NE(told.display().find("Failed to upload file to GCS"), std::string::npos)
      << told.display();
  EXPECT_EQ(service_.request_count(Endpoint::InsertFileFragments), 0u);
  util::Status later = channel->append_bytes(bytes("{}"), 1, "2", "2", 2);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().debug(), told.debug());
  util::Status wait = channel->wait_for_channel_flush(std::nullopt);
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error().debug(), told.debug());
}

// The service's push-back, one case per row: what the answers to the first
// batch's rows call do to the channel and to the second batch.
TEST_F(ChannelEndToEndTest, ServicePushBackTable) {
  const Answer throttled = Answer::error(429, "ERR_THROTTLED", "slow down");
  const Answer busy = Answer::error(503, "ERR_BUSY", "try again");
  struct Case {
    std::string name;
    std::vector<Answer> rows_answers;  // scripted before the first batch
    bool refuse_upload = false;        // the stage refuses the first upload
    bool force_files = false;          // every batch as a file fragment
    // Expected:
    bool first_acked_ok = true;
    uint16_t retries = 0;
    std::optional<AcceptedBatch::Kind> second;  // none: the channel is invalid
  };
  const std::vector<Case> cases = {
      {"six_429_then_files", std::vector<Answer>(6, throttled), false, false, true, 6,
       AcceptedBatch::Kind::FileFragment},
      {"five_429_stays_inline", std::vector<Answer>(5, throttled), false, false, true, 5,
       AcceptedBatch::Kind::Rows},
      {"switch_code_then_files",
       {Answer::error(503, "SWITCH_TO_FILE_MODE", "use files")},
       false,
       false,
       true,
       1,
       AcceptedBatch::Kind::FileFragment},
      {"refused_400",
       {busy, busy, Answer::error(400, "ERR_BAD_ROWS", "rows refused")},
       false,
       false,
       false,
       2,
       std::nullopt},
      {"upload_refused", {}, true, true, false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acks_ = std::make_shared<RecordingAckHandler>();
    channel_config_ = config_;
    if (c.force_files) channel_config_.max_buffered_kb_for_rowset_mode = 0;
    for (const Answer& answer : c.rows_answers) service_.script(Endpoint::InsertRows, answer);
    if (c.refuse_upload) {
      service_.script(kStageUpload, Answer::error(400, "400", "bucket refuses the object"));
    }
    const std::string name = "push_back_" + c.name;
    auto channel = open_at_service(name);
    ASSERT_TRUE(channel);
    const uint64_t rows_calls_before = service_.request_count(Endpoint::InsertRows);

    ASSERT_TRUE(channel->append_bytes(bytes(R"({"n":1})"), 1, "1", "1", 1).ok());
    if (c.second) {
      util::Status flushed = channel->wait_for_channel_flush(30s);
      ASSERT_TRUE(flushed.ok()) << flushed.error().debug();
      ASSERT_TRUE(channel->append_bytes(bytes(R"({"n":2})"), 1, "2", "2", 2).ok());
      flushed = channel->wait_for_channel_flush(30s);
      ASSERT_TRUE(flushed.ok()) << flushed.error().debug();
      auto stored = service_.channel(key(name));
      ASSERT_TRUE(stored.has_value());
      ASSERT_EQ(stored->batches.size(), 2u);
      EXPECT_EQ(stored->batches[0].kind, AcceptedBatch::Kind::Rows);
      EXPECT_EQ(stored->batches[1].kind, *c.second);
      EXPECT_EQ(stored->rows, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
      auto completions = acks_->completions();
      ASSERT_EQ(completions.size(), 2u);
      EXPECT_TRUE(completions[0].result.ok());
      EXPECT_EQ(completions[0].retry_count, c.retries);
      EXPECT_EQ(completions[0].ranges, (std::vector<int64_t>{1, 1}));
      EXPECT_EQ(completions[1].ranges, (std::vector<int64_t>{2, 2}));
      EXPECT_EQ(service_.request_count(Endpoint::InsertRows) - rows_calls_before,
                c.rows_answers.size() + (*c.second == AcceptedBatch::Kind::Rows ? 2 : 1));
      EXPECT_TRUE(acks_->invalidations().empty());
      continue;
    }

    ASSERT_TRUE(channel->initiate_flush().ok());
    ASSERT_TRUE(becomes_invalid(*channel, *acks_));
    auto completions = acks_->completions();
    if (c.refuse_upload) {
      EXPECT_TRUE(completions.empty()) << "a failed upload is not acknowledged";
    } else {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].ranges, (std::vector<int64_t>{1, 1}));
      ASSERT_FALSE(completions[0].result.ok());
      EXPECT_NE(completions[0].result.error().display().find("rows refused"), std::string::npos)
          << completions[0].result.error().display();
      // The request id of the call: the one the last attempt carried.
      const auto calls = service_.requests(Endpoint::InsertRows);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(completions[0].request_id, calls.back().query_value("requestId"));
      EXPECT_TRUE(completions[0].request_id.has_value());
      EXPECT_EQ(completions[0].retry_count, c.retries);
    }
    util::Status later = channel->append_bytes(bytes("{}"), 1, "2", "2", 2);
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(later.error().is<IngestError::InvalidChannelError>()) << later.error().debug();
    EXPECT_EQ(acks_->invalidations().size(), 1u);
    auto stored = service_.channel(key(name));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->batches.empty());
  }
}

// A service that never answers: a short wait for flush times out with the
// channel still valid, and an invalidation ends an unlimited wait at once.
TEST_F(ChannelEndToEndTest, FlushAgainstAHungService) {
  service_.script(Endpoint::InsertRows, Answer::hang());
  auto channel = open_at_service("e2e_hung");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->append_bytes(bytes("{}"), 1, "1", "1", 1).ok());
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::InsertRows, 1, 10s));

  const auto started = std::chrono::steady_clock::now();
  util::Status timed_out = channel->wait_for_channel_flush(1s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out.ok());
  const auto* timeout = timed_out.error().get_if<IngestError::ChannelWaitForFlushTimeout>();
  ASSERT_NE(timeout, nullptr) << timed_out.error().debug();
  EXPECT_EQ(timeout->timeout_in_seconds, 1u);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(channel->is_invalid());
  EXPECT_TRUE(acks_->completions().empty());

  auto waiting = std::async(std::launch::async,
                            [channel] { return channel->wait_for_channel_flush(std::nullopt); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(channel->invalidate_channel(IngestError::fatal("host gave up")).ok());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  util::Status ended = waiting.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is<IngestError::InvalidChannelError>()) << ended.error().debug();
  EXPECT_NE(ended.error().display().find("host gave up"), std::string::npos);
  EXPECT_EQ(acks_->invalidations().size(), 1u);
  service_.stop();  // lets the hung connection go
}

}  // namespace
}  // namespace orrery::prod::channel::testing
