// The informer of one channel against the local service: registrations taken
// in queue order and acknowledged with their ranges, the continuation-token
// chain and the session carried from answer to answer, push-back opening the
// forced file-mode window, flush waiters released only behind earlier
// answers, and every way the informer ends (failed call, failed upload,
// failed acknowledgement, the processor gone) reported on the right queue.

#include "prod/channel/corvane_informer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_service/local_service.h"
#include "pipeline_fixture.h"
#include "platform/http/http_client.h"
#include "platform/logging/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/sync.h"
#include "prod/cv_client/exponential_backoff.h"
#include "support/eventually.h"
#include "support/test_token_sources.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using local_service::Answer;
using local_service::Endpoint;
using util::IngestError;

// One acknowledgement as the host saw it.
struct Ack {
  std::vector<int64_t> ranges;
  std::optional<IngestError> error;
  std::optional<std::string> request_id;
  uint16_t retry_count = 0;
};

// The host's side of acknowledgements: keeps every call, and refuses them
// all once told to.
class RecordingAckHandler final : public util::MessageAckHandler {
 public:
  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string> request_id, uint16_t retry_count) override {
    std::lock_guard lock(mutex_);
    Ack ack{std::vector<int64_t>(ranges.begin(), ranges.end()), std::nullopt, std::move(request_id),
            retry_count};
    if (!result.ok()) ack.error = result.error();
    acks_.push_back(std::move(ack));
    if (fail_) return IngestError::fatal("host callback failed");
    return util::ok_status();
  }
  util::Status invalidate_all_pending_futures(IngestError) override { return util::ok_status(); }

  std::vector<Ack> acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  void fail_from_now_on() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ack> acks_;
  bool fail_ = false;
};

cv_client::ExponentialBackoff zero_backoff() {
  return cv_client::ExponentialBackoff(util::Duration::zero(), 2, util::Duration::zero(),
                                       util::Duration::from_secs(3600), 0.0f);
}

util::ByteArrays rows_payload(const std::vector<std::string>& rows, uint64_t& size) {
  util::ByteArrays payload;
  size = 0;
  for (const auto& row : rows) {
    payload.push_back(bytes(row + "\n"));
    size += row.size() + 1;
  }
  return payload;
}

class InformerTest : public ::testing::Test {
 public:  // the case tables below build records through it
  void SetUp() override {
    recorder();
    runtime_ = test::ensure_global_runtime_for_test();
    std::string error;
    ASSERT_TRUE(service_.start(&error)) << error;
    auto http = platform::http::HttpClient::create(runtime_);
    ASSERT_TRUE(http.ok());
    http_ = std::move(http).value();

    config_.scheme = "http";
    config_.host = "127.0.0.1";
    config_.port = service_.port();
    config_.data_retry_initial_backoff_seconds = util::Duration::zero();
    config_.data_retry_max_backoff_seconds = util::Duration::zero();
    config_.data_retry_jitter_ratio = 0.0f;
    config_.data_http_timeout_seconds = util::Duration::from_secs(10);

    make_data_client();
  }

  void TearDown() override {
    stop_informer();
    data_client_.reset();
    http_.reset();
  }

  // The client error queue and a data client holding a token the service
  // issued.
  void make_data_client() {
    auto [client_tx, client_rx] = util::ClientErrorSender::create_queue();
    client_error_tx_.emplace(std::move(client_tx));
    client_errors_.emplace(std::move(client_rx));
    auto scoped = std::make_shared<test_support::TestTokenSource>(
        test_support::TestTokenSource::Options{.auth_type = util::AuthType::OAuth,
                                               .token = service_.issue_scoped_token(),
                                               .rotate_on_refresh = false});
    data_client_ = std::make_shared<cv_client::CvDataClient>(
        config_, util::ClientIdentifier::create("db", "schema", "pipe", "client"), "127.0.0.1",
        http_, scoped, zero_backoff(), *client_error_tx_, runtime_.clock());
  }

  // Aborts the informer and lets its task and transfers wind down.
  void stop_informer() {
    informer_.reset();
    EXPECT_TRUE(test::wait_until_idle(runtime_));
    (void)test::eventually([&] { return !http_ || http_->transfers_in_flight_ForTest() == 0; }, 2s);
  }

  // Between the cases of one test: a fresh service, host and data client.
  void next_case() {
    stop_informer();
    service_.reset();
    acks_ = std::make_shared<RecordingAckHandler>();
    make_data_client();
  }

  // Builds and starts the informer of channel `name`, opened at the service.
  // The name is made unique in the process, so that the process-wide metric
  // samples of a channel are those of one run.
  void start_informer(std::string name, bool elastic = false) {
    static std::atomic<int> runs{0};
    name += "_" + std::to_string(runs.fetch_add(1));
    channel_.emplace(channel_id(name));
    key_ = {"db", "schema", "pipe", name};
    service_.create_channel(key_);
    const std::string token = service_.channel(key_)->continuation_token;
    selector_ = std::make_shared<ModeSelector>(*channel_, config_, clock_);
    auto [out_tx, out_rx] = platform::bounded_queue<RegistrationInfo>(16);
    output_.emplace(std::move(out_tx));
    auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
    channel_errors_.emplace(std::move(err_rx));
    informer_ = std::make_unique<CorvaneInformer>(
        *channel_, config_, token, std::move(out_rx), data_client_, *client_error_tx_,
        std::move(err_tx), selector_, acks_, elastic, clock_);
    ASSERT_TRUE(informer_->start().ok());
  }

  void put(RegistrationInfo record) {
    ASSERT_FALSE(output_->try_send(std::move(record)).has_value());
  }

  RegistrationInfo rows(const std::vector<std::string>& lines, std::vector<int64_t> ranges,
                        std::string start, std::string end) {
    InsertRowsRegistrationInfo r;
    r.payload = rows_payload(lines, r.uncompressed_size);
    r.row_count = lines.size();
    r.start_offset_token = std::move(start);
    r.end_offset_token = std::move(end);
    r.future_id_ranges = std::move(ranges);
    r.queued_time = clock_.wall_now();
    r.earliest_append_time = clock_.wall_now();
    return RegistrationInfo(std::move(r));
  }

  // A fragment as an upload task yields it, for the pipe of the service.
  cv_client::CvFileFragmentInfo fragment(std::string start, std::string end, uint64_t row_count) {
    const auto pipe = service_.settings().pipe;
    cv_client::CvFileFragmentInfo info;
    info.file_path = "stage/" + end;
    info.file_etag = "etag-" + end;
    info.file_length_bytes = 64;
    info.fragment_length_bytes = 64;
    info.fragment_length_uncompressed_bytes = 256;
    info.fragment_start_offset_token = std::move(start);
    info.fragment_end_offset_token = std::move(end);
    info.fragment_row_count = row_count;
    info.diversifier = pipe.diversifier;
    info.master_key_id = pipe.pipe_key_id;
    info.iv_base64 = "AAECAwQFBgcICQoLDA0ODw==";
    info.encryption_version = "AES-CTR-128.1";
    info.min_append_timestamp_ms = 1'700'000'000'000u;
    return info;
  }

  static platform::Task<FileUploadOutcome> upload_yielding(FileUploadOutcome outcome) {
    co_return outcome;
  }
  // Yields `outcome` once `gate` is notified.
  static platform::Task<FileUploadOutcome> upload_after(std::shared_ptr<platform::Notify> gate,
                                                        FileUploadOutcome outcome) {
    co_await gate->notified();
    co_return outcome;
  }

  RegistrationInfo files(FileUploadTask task, std::vector<int64_t> ranges) {
    InsertFilesRegistrationInfo r(std::move(ranges), clock_.wall_now(), std::move(task));
    r.queued_time = clock_.wall_now();
    return RegistrationInfo(std::move(r));
  }
  RegistrationInfo files(FileUploadOutcome outcome, std::vector<int64_t> ranges) {
    return files(runtime_.spawn(upload_yielding(std::move(outcome))), std::move(ranges));
  }

  // A flush waiter behind everything queued so far.
  platform::OneshotReceiver<std::monostate> flush() {
    auto [tx, rx] = platform::oneshot<std::monostate>();
    FlushRequest request;
    request.senders.push_back(std::move(tx));
    put(RegistrationInfo(std::move(request)));
    return std::move(rx);
  }

  std::optional<IngestError> channel_error() {
    std::optional<IngestError> error;
    (void)test::eventually([&] {
      error = channel_errors_->try_recv();
      return error.has_value();
    });
    return error;
  }

  platform::RuntimeHandle runtime_;
  local_service::LocalService service_;
  std::shared_ptr<platform::http::HttpClient> http_;
  util::Config config_ = util::Config::defaults();
  platform::ManualClock clock_;
  std::optional<util::ClientErrorSender> client_error_tx_;
  std::optional<util::ClientErrorReceiver> client_errors_;
  std::shared_ptr<cv_client::CvDataClient> data_client_;
  std::shared_ptr<RecordingAckHandler> acks_ = std::make_shared<RecordingAckHandler>();
  std::optional<util::ChannelIdentifier> channel_;
  local_service::ChannelKey key_;
  std::shared_ptr<ModeSelector> selector_;
  std::optional<OutputDataSender> output_;
  std::optional<util::ClientErrorReceiver> channel_errors_;
  std::unique_ptr<CorvaneInformer> informer_;
};

bool completed(platform::OneshotReceiver<std::monostate>& waiter) {
  return waiter.try_recv().has_value();
}

// Inline and file batches, with and without future ids, in one conversation:
// every call continues the service's token chain and echoes the session it
// was given, the acknowledgements come in batch order with the batch's
// ranges, the call's request id and no retries, a batch without ids is not
// acknowledged, and the flush waiter behind them all is released.
TEST_F(InformerTest, RegistersInOrderCarryingTokenAndSessionAndAcksEachTrackedBatch) {
  start_informer("in_order");
  put(rows({R"({"a":1})", R"({"a":2})", R"({"a":3})"}, {1, 3}, "o1", "o3"));
  put(files(fragment("o4", "o5", 2), {4, 5}));
  put(rows({R"({"a":6})"}, {}, "o6", "o6"));
  put(rows({R"({"a":7})", R"({"a":9})"}, {7, 7, 9, 9}, "o7", "o9"));
  auto waiter = flush();

  ASSERT_TRUE(test::eventually([&] { return completed(waiter); }));
  const auto acks = acks_->acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].ranges, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(acks[1].ranges, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(acks[2].ranges, (std::vector<int64_t>{7, 7, 9, 9}));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::size_t> acked_request = {0, 1, 3};
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_FALSE(acks[i].error.has_value()) << acks[i].error->display();
    EXPECT_EQ(acks[i].retry_count, 0);
    EXPECT_EQ(acks[i].request_id, requests[acked_request[i]].query_value("requestId"));
  }
  EXPECT_EQ(requests[1].endpoint, "insert_file_fragments");
  // The first call had no session to send; every later one sends the one
  // answered last (the service refuses any other, as it does a stale token).
  EXPECT_FALSE(requests[0].header("x-corvane-session").has_value());
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].header("x-corvane-session").has_value()) << i;
    EXPECT_EQ(requests[i].status, 200) << requests[i].body;
  }

  const auto snapshot = service_.channel(key_);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->batches.size(), 4u);
  EXPECT_EQ(snapshot->batches[1].kind, local_service::AcceptedBatch::Kind::FileFragment);
  EXPECT_EQ(snapshot->rows, (std::vector<std::string>{R"({"a":1})", R"({"a":2})", R"({"a":3})",
                                                      R"({"a":6})", R"({"a":7})", R"({"a":9})"}));
  EXPECT_EQ(snapshot->status.last_committed_offset_token, "o9");

  EXPECT_EQ(samples("output_payload_rows", *channel_), (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(samples("output_file_rows", *channel_), (std::vector<double>{2}));
  EXPECT_EQ(samples("file_compression_ratio", *channel_), (std::vector<double>{4}));
  EXPECT_EQ(samples("output_buffer_delay_ms", *channel_).size(), 4u);
  EXPECT_FALSE(selector_->should_force_file_mode());
  EXPECT_FALSE(channel_errors_->try_recv().has_value());
}

// The output-buffer delay runs from the queued time to the moment the
// informer takes the record up (virtual time); a queued time ahead of the
// wall clock records nothing.
TEST_F(InformerTest, OutputBufferDelayFromQueuedTime) {
  start_informer("buffer_delay");
  RegistrationInfo waited = rows({R"({"a":1})"}, {1, 1}, "o1", "o1");
  RegistrationInfo ahead = rows({R"({"a":2})"}, {2, 2}, "o2", "o2");
  std::get<InsertRowsRegistrationInfo>(ahead).queued_time = clock_.wall_now() + 1h;
  clock_.advance(2s);
  put(std::move(waited));
  put(std::move(ahead));
  auto waiter = flush();
  ASSERT_TRUE(test::eventually([&] { return completed(waiter); }));
  EXPECT_EQ(samples("output_buffer_delay_ms", *channel_), (std::vector<double>{2000}));
  EXPECT_EQ(samples("client_processing_delay_rows_ms", *channel_),
            (std::vector<double>{2000, 2000}));
}

// A session the service stops sending is dropped: the next call sends none.
TEST_F(InformerTest, AnswerWithoutSessionClearsTheSession) {
  start_informer("no_session");
  put(rows({R"({"a":1})"}, {1, 1}, "o1", "o1"));
  auto first = flush();
  ASSERT_TRUE(test::eventually([&] { return completed(first); }));
  service_.update_settings([](local_service::ServiceSettings& s) { s.send_session = false; });
  put(rows({R"({"a":2})"}, {2, 2}, "o2", "o2"));
  put(rows({R"({"a":3})"}, {3, 3}, "o3", "o3"));
  auto second = flush();
  ASSERT_TRUE(test::eventually([&] { return completed(second); }));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].header("x-corvane-session").has_value());
  EXPECT_FALSE(requests[2].header("x-corvane-session").has_value());
  EXPECT_EQ(acks_->acks().size(), 3u);
}

// An elastic channel's calls carry no tokens, and its batches still go in
// order.
TEST_F(InformerTest, ElasticChannelSendsNoContinuationToken) {
  start_informer("elastic", /*elastic=*/true);
  put(rows({R"({"e":1})"}, {1, 1}, "", ""));
  put(files(fragment("", "", 1), {2, 2}));
  put(rows({R"({"e":3})"}, {3, 3}, "", ""));
  auto waiter = flush();
  ASSERT_TRUE(test::eventually([&] { return completed(waiter); }));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_FALSE(request.query_value("continuationToken").has_value()) << request.raw_query;
    EXPECT_EQ(request.status, 200) << request.body;
  }
  EXPECT_EQ(acks_->acks().size(), 3u);
}

// Service push-back on a call that succeeds in the end: the switch code
// (a prefix match, looked at first) or enough 429 answers open the forced
// file-mode window; a file-fragment call never does.
TEST_F(InformerTest, PushBackOpensForcedFileModeOnlyFromRowsCalls) {
  struct Case {
    std::string name;
    uint8_t threshold;
    std::vector<Answer> answers;
    bool file_call;
    bool forced;
    std::string log;
  };
  const Answer throttled = Answer::error(429, "ERR_THROTTLED", "slow down");
  const std::vector<Case> cases = {
      {"six_429", 6, std::vector<Answer>(6, throttled), false, true, "received 6 429 status codes"},
      {"five_429", 6, std::vector<Answer>(5, throttled), false, false, ""},
      {"threshold_zero", 0, {}, false, true, "received 0 429 status codes"},
      {"switch_code",
       6,
       {Answer::error(503, "SWITCH_TO_FILE_MODE_NOW", "use files")},
       false,
       true,
       "\"SWITCH_TO_FILE_MODE\" error code"},
      {"switch_code_and_429s",
       2,
       {throttled, Answer::error(503, "SWITCH_TO_FILE_MODE", "use files"), throttled},
       false,
       true,
       "\"SWITCH_TO_FILE_MODE\" error code"},
      {"code_containing_switch",
       6,
       {Answer::error(503, "NOT_SWITCH_TO_FILE_MODE", "no")},
       false,
       false,
       ""},
      {"file_call_six_429", 6, std::vector<Answer>(6, throttled), true, false, ""},
      {"file_call_switch_code",
       6,
       {Answer::error(503, "SWITCH_TO_FILE_MODE", "use files")},
       true,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    config_.num_failure_before_forcing_file_mode = c.threshold;
    platform::logging::CaptureForTest logs(platform::logging::Level::Info);
    start_informer("push_back_" + c.name);
    const Endpoint endpoint = c.file_call ? Endpoint::InsertFileFragments : Endpoint::InsertRows;
    for (const Answer& answer : c.answers) service_.script(endpoint, answer);
    if (c.file_call) {
      put(files(fragment("o1", "o1", 1), {1, 1}));
    } else {
      put(rows({R"({"a":1})"}, {1, 1}, "o1", "o1"));
    }
    auto waiter = flush();
    ASSERT_TRUE(test::eventually([&] { return completed(waiter); }));
    EXPECT_EQ(selector_->should_force_file_mode(), c.forced);
    const auto acks = acks_->acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_FALSE(acks[0].error.has_value());
    EXPECT_EQ(acks[0].retry_count, c.answers.size());
    if (!c.log.empty()) {
      EXPECT_EQ(logs.count(c.log), 1u);
      EXPECT_EQ(logs.count("forcing file mode"), 1u);
    } else {
      EXPECT_EQ(logs.count("forcing file mode"), 0u);
    }
  }
}

// A call that fails for good is acknowledged with its error, its request id
// and its retry count, then ends the informer with that error on the
// channel's error queue; what was queued behind it stays unanswered.
TEST_F(InformerTest, FailedCallIsAckedWithItsErrorAndEndsTheInformer) {
  start_informer("failed_call");
  service_.script(Endpoint::InsertRows, Answer::error(429, "ERR_THROTTLED", "slow down"), 3);
  service_.script(Endpoint::InsertRows, Answer::error(400, "ERR_BAD_ROWS", "bad rows"));
  put(rows({R"({"a":1})"}, {1, 2}, "o1", "o2"));
  auto waiter = flush();
  put(rows({R"({"a":3})"}, {3, 3}, "o3", "o3"));

  const auto error = channel_error();
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(error->is<IngestError::CvApiUserError>()) << error->debug();
  const auto& user = *error->get_if<IngestError::CvApiUserError>();
  EXPECT_EQ(user.error_code, "ERR_BAD_ROWS");

  const auto acks = acks_->acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ranges, (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(acks[0].error.has_value());
  EXPECT_EQ(acks[0].error->debug(), error->debug());
  EXPECT_EQ(acks[0].retry_count, 3);
  ASSERT_TRUE(acks[0].request_id.has_value());
  EXPECT_EQ(*acks[0].request_id, user.request_id);
  EXPECT_EQ(service_.requests().back().query_value("requestId"), user.request_id);

  // Nothing behind the failure is registered or released.
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_EQ(service_.request_count(), 4u);
  EXPECT_FALSE(completed(waiter));
  EXPECT_EQ(acks_->acks().size(), 1u);
  EXPECT_FALSE(client_errors_->try_recv().has_value());
  EXPECT_FALSE(selector_->should_force_file_mode());
}

// A failed file-fragment call is acknowledged as a failed rows call is.
TEST_F(InformerTest, FailedFileFragmentCallIsAckedWithItsError) {
  start_informer("failed_file_call");
  service_.script(Endpoint::InsertFileFragments,
                  Answer::error(400, "ERR_INVALID_FILE_FRAGMENT", "bad fragment"));
  put(files(fragment("o1", "o1", 1), {5, 6}));
  const auto error = channel_error();
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(error->is<IngestError::CvApiUserError>()) << error->debug();
  const auto acks = acks_->acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ranges, (std::vector<int64_t>{5, 6}));
  EXPECT_TRUE(acks[0].error.has_value());
  EXPECT_EQ(acks[0].request_id, error->get_if<IngestError::CvApiUserError>()->request_id);
}

// A batch whose upload did not yield a fragment is never acknowledged and
// never registered; the informer ends with the upload's error.
TEST_F(InformerTest, FailedUploadIsNotAckedAndEndsTheInformer) {
  struct Case {
    std::string name;
    std::function<RegistrationInfo(InformerTest&)> record;
    std::string error_debug_part;
  };
  const std::vector<Case> cases = {
      {"upload_failed",
       [](InformerTest& t) {
         return t.files(FileUploadOutcome(IngestError(IngestError::FileUploadError{"refused"})),
                        {1, 1});
       },
       "refused"},
      {"upload_cancelled",
       [](InformerTest& t) {
         auto gate = std::make_shared<platform::Notify>();
         FileUploadTask task = t.runtime_.spawn(upload_after(gate, t.fragment("o1", "o1", 1)));
         task.abort();
         return t.files(std::move(task), {1, 1});
       },
       "FileUploadFuture call panicked, error = task was cancelled"},
      {"upload_taken",
       [](InformerTest& t) {
         RegistrationInfo record = t.files(t.fragment("o1", "o1", 1), {1, 1});
         auto& files = std::get<InsertFilesRegistrationInfo>(record);
         EXPECT_TRUE(files.take_upload_task().has_value());
         return record;
       },
       "Data has already been taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    start_informer("upload_" + c.name);
    put(c.record(*this));
    const auto error = channel_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->debug().find(c.error_debug_part), std::string::npos) << error->debug();
    ASSERT_TRUE(test::wait_until_idle(runtime_));
    EXPECT_TRUE(acks_->acks().empty());
    EXPECT_EQ(service_.request_count(Endpoint::InsertFileFragments), 0u);
  }
}

// A flush waiter behind a file batch whose upload is still running is
// released only after that batch was registered and acknowledged.
TEST_F(InformerTest, FlushWaiterReleasedOnlyAfterEarlierRegistrations) {
  start_informer("flush_order");
  auto gate = std::make_shared<platform::Notify>();
  put(files(runtime_.spawn(upload_after(gate, fragment("o1", "o2", 2))), {1, 2}));
  auto waiter = flush();
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_FALSE(completed(waiter));
  EXPECT_TRUE(acks_->acks().empty());
  EXPECT_EQ(service_.request_count(), 0u);

  gate->notify_one();
  ASSERT_TRUE(test::eventually([&] { return completed(waiter); }));
  ASSERT_EQ(acks_->acks().size(), 1u);
  EXPECT_EQ(service_.request_count(Endpoint::InsertFileFragments), 1u);
}

// A waiter whose receiver is gone is skipped; the next one still completes.
TEST_F(InformerTest, GoneFlushWaiterIsSkipped) {
  start_informer("gone_waiter");
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  auto [gone_tx, gone_rx] = platform::oneshot<std::monostate>();
  auto [kept_tx, kept_rx] = platform::oneshot<std::monostate>();
  { auto dropped = std::move(gone_rx); }
  FlushRequest request;
  request.senders.push_back(std::move(gone_tx));
  request.senders.push_back(std::move(kept_tx));
  put(RegistrationInfo(std::move(request)));
  ASSERT_TRUE(test::eventually([&] { return completed(kept_rx); }));
  EXPECT_EQ(logs.count("CorvaneInformer: FlushRequestChannel closed for"), 1u);
}

// A host callback that fails: its error goes to the client's error queue.
// After a successful call it also ends the informer; after a failed call the
// call's own error does.
TEST_F(InformerTest, FailingCallbackGoesToTheClientErrorQueue) {
  start_informer("failing_callback");
  acks_->fail_from_now_on();
  put(rows({R"({"a":1})"}, {1, 1}, "o1", "o1"));
  const auto ended = channel_error();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->display(), IngestError::fatal("host callback failed").display());
  auto client_error = client_errors_->try_recv();
  ASSERT_TRUE(client_error.has_value());
  EXPECT_EQ(client_error->display(), ended->display());
  EXPECT_EQ(service_.channel(key_)->batches.size(), 1u);

  next_case();
  start_informer("failing_callback_after_failed_call");
  acks_->fail_from_now_on();
  service_.script(Endpoint::InsertRows, Answer::error(400, "ERR_BAD_ROWS", "bad rows"));
  put(rows({R"({"a":1})"}, {1, 1}, "o1", "o1"));
  const auto call_error = channel_error();
  ASSERT_TRUE(call_error.has_value());
  EXPECT_TRUE(call_error->is<IngestError::CvApiUserError>()) << call_error->debug();
  auto callback_error = client_errors_->try_recv();
  ASSERT_TRUE(callback_error.has_value());
  EXPECT_EQ(callback_error->display(), IngestError::fatal("host callback failed").display());
}

// Start and shutdown refusals, the idle log every 300 s of virtual time, and
// the processor's end reported as the input channel closing.
TEST_F(InformerTest, LifecycleRefusalsIdleLogAndClosedQueue) {
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  start_informer("lifecycle");
  auto again = informer_->start();
  ASSERT_FALSE(again.ok());
  const auto* refused = again.error().get_if<IngestError::NonFatal>();
  ASSERT_NE(refused, nullptr) << again.error().debug();
  EXPECT_EQ(refused->message,
            "CorvaneInformer.start called multiple times, task_handle is already populated. "
            "channel=" +
                informer_->channel_text());

  ASSERT_TRUE(test::wait_until_idle(runtime_));
  for (int i = 0; i < 2; ++i) {
    clock_.advance(CorvaneInformer::kReceiveLogPeriod);
    ASSERT_TRUE(test::wait_until_idle(runtime_));
  }
  EXPECT_EQ(logs.count("CorvaneInformer.run: waiting to receive data from data_processor for " +
                       informer_->channel_text()),
            2u);

  output_.reset();
  const auto error = channel_error();
  ASSERT_TRUE(error.has_value());
  const auto* closed = error->get_if<IngestError::InputChannelClosed>();
  ASSERT_NE(closed, nullptr) << error->debug();
  EXPECT_EQ(closed->component, "CorvaneInformer");
  EXPECT_EQ(closed->channel_identifier, informer_->channel_text());
  EXPECT_TRUE(informer_->shutdown().ok());

  auto [out_tx, out_rx] = platform::bounded_queue<RegistrationInfo>(1);
  auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
  CorvaneInformer never_started(*channel_, config_, "", std::move(out_rx), data_client_,
                                *client_error_tx_, std::move(err_tx), selector_, acks_, false,
                                clock_);
  auto stopped = never_started.shutdown();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is<IngestError::Fatal>());
  EXPECT_EQ(logs.count("CorvaneInformer.shutdown: task has not been started"), 1u);
}

}  // namespace
}  // namespace orrery::prod::channel::testing
