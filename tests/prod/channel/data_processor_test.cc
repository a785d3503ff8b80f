// The data processor's loop on virtual time, driven through queues the test
// holds: batching up to the size cap, the delivery mode of each batch, kicks
// and the buffering time-out, flush waiters, backpressure from the output
// queue, and how the task starts, stops and reports its end.

#include "prod/channel/data_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "pipeline_fixture.h"
#include "platform/logging/log.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/oneshot.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using platform::logging::CaptureForTest;
using util::IngestError;

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string rows_of(uint64_t length) { return std::string(length, 'r'); }

// One delivered batch as the test sees it.
struct Delivered {
  bool inline_rows;
  uint64_t row_count;
};

// Rows records give their count directly; a files record's count comes from
// its upload task (which runs against the keeping uploader).
Delivered delivered(RegistrationInfo& registration) {
  if (auto* rows = std::get_if<InsertRowsRegistrationInfo>(&registration)) {
    return {true, rows->row_count};
  }
  auto& files = std::get<InsertFilesRegistrationInfo>(registration);
  auto task = files.take_upload_task();
  EXPECT_TRUE(task.has_value());
  if (!task) return {false, 0};
  auto joined = task->join_blocking();
  EXPECT_TRUE(joined.ok() && joined->is_completed());
  if (!joined.ok() || !joined->is_completed()) return {false, 0};
  auto& outcome = joined->value();
  EXPECT_TRUE(outcome.ok());
  return {false, outcome.ok() ? outcome->fragment_row_count : 0};
}

std::vector<Delivered> delivered_batches(ProcessorHarness& h) {
  std::vector<Delivered> out;
  for (RegistrationInfo& r : h.drain_output()) {
    EXPECT_FALSE(std::holds_alternative<FlushRequest>(r));
    out.push_back(delivered(r));
  }
  return out;
}

void expect_batches(ProcessorHarness& h, std::vector<Delivered> expected) {
  std::vector<Delivered> got = delivered_batches(h);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].inline_rows, expected[i].inline_rows);
    EXPECT_EQ(got[i].row_count, expected[i].row_count);
  }
}

util::Config one_mib_caps() {
  util::Config config = util::Config::defaults();
  config.target_rowset_payload_size_mb = 1;
  config.target_buffer_file_size_mb = 1;
  return config;
}

TEST(DataProcessorTest, BatchEndingExactlyAtTheCapIsFollowedAtOnceByTheRest) {
  ProcessorHarness h("cap_exact", one_mib_caps());
  h.start();
  CaptureForTest capture(platform::logging::Level::Info);
  h.put(append(rows_of(kMiB / 2), 1));
  h.put(append(rows_of(kMiB / 2), 2));
  h.put(append(rows_of(10), 4));
  h.kick_now();
  // No time passed after the kick: the second batch did not wait.
  expect_batches(h, {{false, 3}, {true, 4}});
  EXPECT_EQ(capture.count("because we're at or over batch capacity at 1048576 bytes. "
                          "Limit=1048576"),
            1u);
  EXPECT_EQ(h.inflight->load(), 0u);
}

TEST(DataProcessorTest, OversizedAppendIsABatchAloneWhenFirstAndEndsTheBatchItJoins) {
  ProcessorHarness h("oversized", one_mib_caps());
  h.start();
  h.put(append(rows_of(2 * kMiB), 1));
  h.put(append(rows_of(10), 2));
  h.kick_now();
  expect_batches(h, {{false, 1}, {true, 2}});

  h.put(append(rows_of(10), 4));
  h.put(append(rows_of(2 * kMiB), 8));
  h.put(append(rows_of(10), 16));
  h.kick_now();
  expect_batches(h, {{false, 12}, {true, 16}});
}

// Building a batch (joining, compressing and encrypting it) holds a worker
// without a suspension, so it waits for one of the runtime's CPU-bound
// permits: such builds never take every worker from uploads and
// registrations.
TEST(DataProcessorTest, BatchesAreBuiltOnlyUnderACpuBoundPermit) {
  ProcessorHarness h("cpu_permit", one_mib_caps());
  h.start();
  platform::Semaphore& permits =
      platform::cpu_bound_permits(test::ensure_global_runtime_for_test());
  std::optional<platform::Semaphore::Permit> every =
      permits.try_acquire(permits.available_permits());
  ASSERT_TRUE(every.has_value());
  h.put(append(rows_of(10), 1));
  h.put(append(rows_of(2 * kMiB), 2));
  h.kick_now();
  EXPECT_TRUE(h.drain_output().empty());
  EXPECT_TRUE(h.uploader->uploads().empty());

  every.reset();
  h.settle();
  expect_batches(h, {{false, 3}});
  EXPECT_EQ(h.uploader->uploads().size(), 1u);
}

TEST(DataProcessorTest, RowsPlusBytesOfOneMibGoAsAFileAndOneLessInline) {
  struct Case {
    uint64_t rows;
    uint64_t bytes;
    bool inline_rows;
  };
  const Case cases[] = {
      {1, kMiB - 1, false},  // rows + bytes = 1 MiB: the comparison is strict
      {1, kMiB - 2, true},   // one byte less
      {2, kMiB - 2, false},
      {100, kMiB - 101, true},
  };
  ProcessorHarness h("mode_boundary");
  h.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    h.put(append(rows_of(c.bytes), c.rows));
    h.kick_now();
    expect_batches(h, {{c.inline_rows, c.rows}});
  }
}

TEST(DataProcessorTest, ForcedFileModeSendsFilesUntilTheWindowCloses) {
  ProcessorHarness h("forced");
  h.start();
  ASSERT_TRUE(h.selector->force_file_mode().ok());
  h.put(append("{}", 1));
  h.kick_now();
  expect_batches(h, {{false, 1}});

  h.advance(300s);
  h.put(append("{}", 1));
  h.kick_now();
  expect_batches(h, {{true, 1}});
}

TEST(DataProcessorTest, StaleKickKeepsTheDeadlineAndAFreshKickWakesAtOnce) {
  ProcessorHarness h("stale_kick");
  h.start();
  h.put(append("{}", 1));
  h.kick_now();
  expect_batches(h, {{true, 1}});

  // Stamped at the last dequeue: that drain served it already.
  h.put(append("{}", 2));
  h.kick->send(h.clock.now());
  h.settle();
  EXPECT_TRUE(h.drain_output().empty());
  h.advance(999ms);
  EXPECT_TRUE(h.drain_output().empty());
  h.advance(1ms);  // the buffering time since the wait began
  expect_batches(h, {{true, 2}});

  h.put(append("{}", 3));
  h.kick_now();
  expect_batches(h, {{true, 3}});
}

// Regression: the task took its first instants from the clock when it first
// ran, so a kick sent after the channel was built but before the task ran
// (stamped no later than that) was taken for stale, and the rows waited a
// whole buffering period.
TEST(DataProcessorTest, KickBeforeTheTaskFirstRunsWakesTheFirstCycle) {
  ProcessorHarness h("early_kick");
  h.put(append("{}", 1));
  // The clock has not moved since the kick channel was made.
  h.kick->send(h.clock.now());
  h.start();
  expect_batches(h, {{true, 1}});
}

TEST(DataProcessorTest, QuietChannelWakesEveryBufferingPeriodAndSendsNothing) {
  ProcessorHarness h("quiet");
  h.start();
  for (int i = 0; i < 3; ++i) h.advance(1000ms);
  EXPECT_TRUE(h.drain_output().empty());
  h.put(append("{}", 1));
  h.advance(1000ms);
  expect_batches(h, {{true, 1}});
}

TEST(DataProcessorTest, FlushRequestFollowsTheRegistrationOfItsBatch) {
  ProcessorHarness h("flush");
  h.start();
  auto [first_tx, first_rx] = platform::oneshot<std::monostate>();
  auto [second_tx, second_rx] = platform::oneshot<std::monostate>();
  h.put(append("{}", 1));
  ASSERT_FALSE(h.input->try_send(DataEntry(FlushNotification{std::move(first_tx)})).has_value());
  ASSERT_FALSE(h.input->try_send(DataEntry(FlushNotification{std::move(second_tx)})).has_value());
  h.kick_now();
  std::vector<RegistrationInfo> out = h.drain_output();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<InsertRowsRegistrationInfo>(out[0]));
  ASSERT_TRUE(std::holds_alternative<FlushRequest>(out[1]));
  EXPECT_EQ(std::get<FlushRequest>(out[1]).senders.size(), 2u);

  // A waiter alone gives a flush request and no data registration.
  auto [third_tx, third_rx] = platform::oneshot<std::monostate>();
  ASSERT_FALSE(h.input->try_send(DataEntry(FlushNotification{std::move(third_tx)})).has_value());
  h.kick_now();
  out = h.drain_output();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<FlushRequest>(out[0]));
  // The senders are the waiters': completing one reaches its receiver.
  EXPECT_FALSE(std::get<FlushRequest>(out[0]).senders[0].send(std::monostate{}).has_value());
}

TEST(DataProcessorTest, FullOutputQueueIsCountedOncePerMinuteUntilRoomComes) {
  ProcessorHarness h("backpressure", util::Config::defaults(), /*output_capacity=*/1);
  const util::ChannelIdentifier& ch = h.channel;
  h.start();
  h.put(append("{}", 1));
  h.kick_now();
  h.put(append("{}", 2));
  h.kick_now();
  EXPECT_EQ(counter("output_buffer_full_count", ch), 1u);
  h.advance(60s);
  EXPECT_EQ(counter("output_buffer_full_count", ch), 2u);
  h.advance(60s);
  h.advance(30s);
  EXPECT_EQ(counter("output_buffer_full_count", ch), 3u);  // 150 s: the first try and two periods

  auto first = h.output->try_recv();  // the informer takes the first batch
  ASSERT_TRUE(first.has_value());
  const auto room_at = h.clock.wall_now();
  h.settle();
  auto second = h.output->try_recv();
  ASSERT_TRUE(second.has_value());
  auto& rows = std::get<InsertRowsRegistrationInfo>(*second);
  EXPECT_EQ(rows.row_count, 2u);
  EXPECT_EQ(rows.queued_time, room_at);  // queued when room came
  EXPECT_EQ(counter("output_buffer_full_count", ch), 3u);
  std::vector<double> delays = samples("output_buffer_backpressure_delay_ms", ch);
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_EQ(delays[1], 150000.0);
}

TEST(DataProcessorTest, StartAndShutdownRefuseWhatTheyCannotDo) {
  ProcessorHarness h("lifecycle");
  const std::string ending = "channel=db.schema.pipe.client.lifecycle";
  CaptureForTest capture(platform::logging::Level::Info);

  auto early = h.processor->shutdown();
  ASSERT_FALSE(early.ok());
  ASSERT_TRUE(early.error().is<IngestError::Fatal>());
  const std::string& message = early.error().get_if<IngestError::Fatal>()->message;
  EXPECT_TRUE(message.starts_with("DataProcessor.shutdown: ")) << message;
  EXPECT_TRUE(message.ends_with(ending)) << message;
  EXPECT_TRUE(capture.contains(message));

  h.start();
  auto again = h.processor->start();
  ASSERT_FALSE(again.ok());
  ASSERT_TRUE(again.error().is<IngestError::NonFatal>());
  EXPECT_EQ(again.error().get_if<IngestError::NonFatal>()->message,
            "DataProcessor.start called multiple times, self.task_handle is already populated. " +
                ending);

  ASSERT_TRUE(h.processor->shutdown().ok());
  h.settle();
  capture.clear();
  ASSERT_TRUE(h.processor->shutdown().ok());
  EXPECT_EQ(capture.count("already finished"), 1u);
  EXPECT_EQ(capture.count("DataProcessor.shutdown: "), 2u);
}

TEST(DataProcessorTest, LoopEndsWithInputChannelClosedWhenTheReceiverSideIsGone) {
  struct Case {
    const char* name;
    bool drop_kick;
    bool drop_input;
  };
  const Case cases[] = {
      {"data receiver dropped (both senders)", true, true},
      {"kick sender gone", true, false},
      {"input queue senders gone", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorHarness h(std::string("closed_") + (c.drop_kick ? "k" : "") +
                       (c.drop_input ? "i" : ""));
    h.start();
    if (c.drop_input) h.input.reset();
    if (c.drop_kick) {
      h.kick.reset();
    } else {
      h.kick_now();
    }
    h.settle();
    auto error = h.errors->try_recv();
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(error->is<IngestError::InputChannelClosed>()) << error->debug();
    EXPECT_EQ(error->get_if<IngestError::InputChannelClosed>()->component, "DataProcessor");
    EXPECT_EQ(error->get_if<IngestError::InputChannelClosed>()->channel_identifier,
              h.processor->channel_text());
    // The task waits for its abort rather than ending.
    CaptureForTest capture(platform::logging::Level::Info);
    ASSERT_TRUE(h.processor->shutdown().ok());
    EXPECT_FALSE(capture.contains("already finished"));
  }
}

TEST(DataProcessorTest, FinalErrorMeetsAFullOrClosedErrorQueue) {
  {
    ProcessorHarness h("errors_full");
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(h.error_tx->send(IngestError::fatal("earlier")).has_value());
    }
    h.start();
    CaptureForTest capture(platform::logging::Level::Warn);
    h.kick.reset();
    h.settle();
    EXPECT_TRUE(
        capture.contains("DataProcessor.start: channel_error_tx is full for "
                         "db.schema.pipe.client.errors_full. An earlier channel error is "
                         "already queued; waiting for it to invalidate the channel."));
    CaptureForTest info(platform::logging::Level::Info);
    ASSERT_TRUE(h.processor->shutdown().ok());
    EXPECT_FALSE(info.contains("already finished"));  // it waited for its abort
  }
  ProcessorHarness h("errors_closed");
  h.start();
  CaptureForTest capture(platform::logging::Level::Warn);
  h.errors.reset();  // the channel's error receiver is gone
  h.kick.reset();
  h.settle();
  EXPECT_TRUE(
      capture.contains("DataProcessor.start: channel_error_tx is closed for "
                       "db.schema.pipe.client.errors_closed. Channel shutdown is already "
                       "underway."));
  CaptureForTest info(platform::logging::Level::Info);
  ASSERT_TRUE(h.processor->shutdown().ok());
  EXPECT_TRUE(info.contains("already finished"));
}

platform::Task<std::optional<std::monostate>> await_flush(FlushReceiver receiver) {
  co_return co_await receiver.recv();
}

// Regression: the waiters of a failing cycle went before the task's error
// was on the error queue, so a waiting wait_for_flush saw its waiter closed
// while the channel was still valid and invalidated it with a cause of its
// own ("WaitForFlush") in place of the real one. They now stay with the task
// until the invalidation that the error brings aborts it; the waiters taken
// before the drain found the input closed went early the same way.
TEST(DataProcessorTest, WaitersOfAFailedCycleAreDroppedOnlyWhenTheTaskIsAborted) {
  struct Case {
    const char* name;
    bool bad_key;       // process_batch fails: encryption under a 16-byte key
    bool close_output;  // send fails: the informer is gone
    bool close_input;   // the drain's next pass finds the input closed and empty
    const char* cause;
  };
  const Case cases[] = {
      {"encryption", true, false, false, "Encryption key too short: expected 32 bytes, got 16"},
      {"output_closed", false, true, false, "OutputChannelClosed"},
      {"input_closed", false, false, true, "InputChannelClosed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorHarness h(
        std::string("failed_") + c.name, util::Config::defaults(), 16, false,
        c.bad_key ? test_encryptor(util::base64_encode(util::ByteArray(16, 1))) : test_encryptor());
    h.start();
    if (c.bad_key) {
      ASSERT_TRUE(h.selector->force_file_mode().ok());
    }
    if (c.close_output) h.output.reset();
    auto [waiter_tx, waiter_rx] = platform::oneshot<std::monostate>();
    auto waiting = test::ensure_global_runtime_for_test().spawn(await_flush(std::move(waiter_rx)));
    h.put(append("{}", 1, 7));
    ASSERT_FALSE(h.input->try_send(DataEntry(FlushNotification{std::move(waiter_tx)})).has_value());
    if (c.close_input) h.input.reset();
    h.kick_now();

    auto error = h.errors->try_recv();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->debug().find(c.cause), std::string::npos) << error->debug();
    EXPECT_FALSE(waiting.is_finished()) << "the waiter went before the error was queued";

    ASSERT_TRUE(h.processor->shutdown().ok());
    h.settle();
    ASSERT_TRUE(waiting.is_finished());
    auto answer = waiting.join_blocking();
    ASSERT_TRUE(answer.ok() && answer->is_completed());
    EXPECT_FALSE(answer->value().has_value()) << "dropped unanswered";
  }
}

TEST(DataProcessorTest, ClosedOutputQueueEndsTheLoopWithOutputChannelClosed) {
  ProcessorHarness h("output_closed");
  h.start();
  h.output.reset();  // the informer is gone
  h.put(append("{}", 1, 5));
  CaptureForTest capture(platform::logging::Level::Warn);
  h.kick_now();
  auto error = h.errors->try_recv();
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(error->is<IngestError::OutputChannelClosed>()) << error->debug();
  EXPECT_EQ(error->get_if<IngestError::OutputChannelClosed>()->component, "DataProcessor");
  EXPECT_TRUE(capture.contains("output_data has been closed by the receiver, exiting."));
  EXPECT_TRUE(capture.contains("futures [5] were affected"));
}

}  // namespace
}  // namespace orrery::prod::channel::testing
