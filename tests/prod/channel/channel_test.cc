// A channel's handle and internals: construction (nothing left running when
// a start fails), the closed errors and `take_inner`, the admission checks in
// their order with the counter of each refusal, invalidation and its one
// call into the host, the normalisation of pipeline errors, and the wait for
// flush on virtual time.

#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "channel_fixture.h"
#include "platform/logging/log.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using platform::logging::CaptureForTest;
using util::IngestError;

// Adds nothing to ChannelFixture; each test below uses its `open`, `create_channel`, `count`,
// `acks_` host recorder and `memory_tx_` memory feed.
class ChannelTest : public ChannelFixture {};

TEST_F(ChannelTest, ClosedErrorsNameTheChannelAndTakeInnerWorksOnce) {
  auto regular = open("ch");
  auto elastic = open("el", /*elastic=*/true);
  ASSERT_TRUE(regular && elastic);
  EXPECT_EQ(regular->closed_error_message(),
            IngestError(IngestError::ClosedChannelError{"db.sch.pipe.client.ch"}).display());
  EXPECT_EQ(elastic->closed_error_message(),
            IngestError(IngestError::ClosedElasticChannelError{"db.sch.pipe.client.el"}).display());
  EXPECT_FALSE(regular->is_invalid());

  // `take_inner` moves the inner channel out of the handle, so a second call finds it empty and
  // the handle then reports invalid; stopping the taken inner's tasks keeps nothing running past
  // the test.
  auto inner = regular->take_inner();
  ASSERT_TRUE(inner.ok());
  inner.value()->shutdown_tasks();
  auto again = regular->take_inner();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is<IngestError::ClosedChannelError>());
  EXPECT_TRUE(regular->is_invalid()) << "a closed handle counts as invalid";

  // Every operation on the emptied handle answers the closed error, counting nothing.
  const uint64_t errors_before = count("append_bytes_error_count", *regular, true);
  util::Status append = regular->append_bytes(rows("{}"), 1, "1", "1", 1);
  ASSERT_FALSE(append.ok());
  EXPECT_TRUE(append.error().is<IngestError::ClosedChannelError>());
  EXPECT_EQ(count("append_bytes_error_count", *regular, true), errors_before);
  util::Status invalidate = regular->invalidate_channel(IngestError::fatal("x"));
  ASSERT_FALSE(invalidate.ok());
  EXPECT_TRUE(invalidate.error().is<IngestError::ClosedChannelError>());
  // `acks_` records each invalidation the host receives, so an empty list shows the closed check
  // returned before the host was called.
  EXPECT_TRUE(acks_->invalidations().empty()) << "a closed channel is not invalidated";
}

TEST_F(ChannelTest, FailingInformerStartLeavesNoTaskRunning) {
  auto uploader = std::make_shared<KeepingUploader>();
  ChannelOptionsForTest options;
  // Started once here, the channel's own start is refused.
  options.before_informer_start = [](CorvaneInformer& informer) {
    ASSERT_TRUE(informer.start().ok());
  };
  // Channel creation fails here because the informer's second start is refused; the error is
  // NonFatal and keeps the informer's message.
  auto channel = create_channel("no_informer", false, uploader, options);
  ASSERT_FALSE(channel.ok());
  EXPECT_TRUE(channel.error().is<IngestError::NonFatal>()) << channel.error().debug();
  EXPECT_NE(channel.error().display().find("CorvaneInformer.start called multiple times"),
            std::string::npos);
  // The processor's task held the uploader; once it is aborted and gone,
  // the test holds the only reference.
  ASSERT_TRUE(test::wait_until_idle(test::ensure_global_runtime_for_test()));
  EXPECT_EQ(uploader.use_count(), 1);
  EXPECT_EQ(acks_.use_count(), 1) << "the informer's task is gone too";
}

// Each case gets a freshly named channel, so one case's closed, invalid or refused state cannot
// affect the next.
TEST_F(ChannelTest, AppendChecksRunInOrderAndCountEveryRefusal) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  enum class Setup { None, Closed, Invalid, NoMemory };
  struct Case {
    const char* name;
    Setup setup;
    std::string rows;
    int64_t num_rows;
    std::optional<int64_t> future_id;
    const char* error_code;  // nullptr: admitted
    // Whether `memory_limit_reached_count` should rise by one for this case.
    bool memory_counted;
  };
  const std::string two_rows = "{}\n{}";
  // Cases that test an early check also carry inputs that later checks would refuse, so the
  // expected code proves the order. The closed and invalid cases pass -1 rows and future id 0, and
  // the memory case passes future id 0. The length cases imply at least 3*num_rows-1 bytes:
  // "{}\n{}" has 5 = 3*2-1 bytes and is admitted, "{}\n}" has 4 and is refused. With num_rows at
  // the int64 maximum, 3*num_rows would overflow, yet the append is still refused.
  const Case cases[] = {
      {"closed before anything else", Setup::Closed, "", -1, 0, "ClosedChannelError", false},
      {"invalid before the row count", Setup::Invalid, "", -1, 0, "InvalidChannelError", false},
      {"negative row count", Setup::None, "{}", -1, 1, "negative_num_rows", false},
      {"zero rows", Setup::None, "{}", 0, 1, "zero_num_rows", false},
      {"one row in one byte", Setup::None, "x", 1, 1, "invalid_request_length", false},
      {"one row in two bytes", Setup::None, "{}", 1, 1, nullptr, false},
      {"two rows in 3*2-1 bytes", Setup::None, two_rows, 2, 1, nullptr, false},
      {"two rows in one byte less", Setup::None, "{}\n}", 2, 1, "invalid_request_length", false},
      {"3 * num_rows overflows", Setup::None, "{}", kMax, 1, "invalid_request_length", false},
      {"memory before the future id", Setup::NoMemory, "{}", 1, 0, "MemoryThresholdExceeded", true},
      {"future id 0", Setup::None, "{}", 1, 0, "invalid_future_id", false},
      {"future id -5", Setup::None, "{}", 1, -5, "invalid_future_id", false},
      {"no future id", Setup::None, "{}", 1, std::nullopt, nullptr, false},
  };
  // Numbers the channel names order_0, order_1, and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = open("order_" + std::to_string(n++));
    ASSERT_TRUE(channel);
    auto inner = channel->get_inner().value();
    switch (c.setup) {
      case Setup::None: break;
      // Closes the inner channel directly, without an invalidation and so without a call to the
      // host.
      case Setup::Closed: ASSERT_TRUE(inner->mark_closed()); break;
      case Setup::Invalid:
        ASSERT_TRUE(channel->invalidate_channel(IngestError::fatal("broken")).ok());
        break;
      case Setup::NoMemory: {
        // Reporting used memory equal to total memory puts the process over the limit for the next
        // append.
        util::ProcessInfo full = roomy_memory();
        full.process_used_memory_bytes = full.process_total_memory_bytes;
        memory_tx_->send(full);
        break;
      }
    }
    // Counters are read just before the call, so only this append's effect is compared.
    const uint64_t errors = count("append_bytes_error_count", *channel, true);
    const uint64_t admitted = count("append_bytes_count", *channel, true);
    const uint64_t memory = count("memory_limit_reached_count", *channel, true);

    util::Status status = channel->append_bytes(rows(c.rows), c.num_rows, "1", "2", c.future_id);
    // Sent after every case so that the full-memory report never reaches a later case.
    memory_tx_->send(roomy_memory());

    if (c.error_code == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().debug();
      EXPECT_EQ(count("append_bytes_count", *channel, true), admitted + 1);
      EXPECT_EQ(count("append_bytes_error_count", *channel, true), errors);
      continue;
    }
    ASSERT_FALSE(status.ok());
    // InvalidRequest carries its own `error_code` field (for example zero_num_rows); other errors
    // give their kind's code through `error_code()`.
    const std::string code = status.error().is<IngestError::InvalidRequest>()
                                 ? status.error().get_if<IngestError::InvalidRequest>()->error_code
                                 : std::string(status.error().error_code());
    EXPECT_EQ(code, c.error_code) << status.error().debug();
    // Each refusal raises the error counter by exactly one and leaves the admitted counter alone.
    EXPECT_EQ(count("append_bytes_error_count", *channel, true), errors + 1);
    EXPECT_EQ(count("append_bytes_count", *channel, true), admitted);
    EXPECT_EQ(count("memory_limit_reached_count", *channel, true),
              memory + (c.memory_counted ? 1 : 0));
  }
}

TEST_F(ChannelTest, AppendMessagesNameTheirFigures) {
  auto channel = open("messages");
  ASSERT_TRUE(channel);
  // Returns an empty string on success; any failure is read as InvalidRequest, so a failure of
  // another kind would dereference null.
  auto message = [&](std::string body, int64_t num_rows, std::optional<int64_t> id) {
    util::Status s = channel->append_bytes(rows(body), num_rows, std::nullopt, std::nullopt, id);
    return s.ok() ? std::string() : s.error().get_if<IngestError::InvalidRequest>()->message;
  };
  EXPECT_EQ(message("{}", -3, 1),
            "Negative num_rows received, num_rows=-3 for db.sch.pipe.client.messages");
  EXPECT_EQ(message("{}", 0, 1), "request contains 0 rows");
  // "{}" is 2 bytes, short of the length that five rows need.
  EXPECT_EQ(message("{}", 5, 1), "request contains 5 rows, but only has length of 2");
  EXPECT_EQ(message("{}", 1, 0), "future_id must be positive when tracking an append, got 0");
}

TEST_F(ChannelTest, InvalidationKeepsTheFirstErrorAndTellsTheHostOnce) {
  CaptureForTest capture;
  auto channel = open("invalidate");
  ASSERT_TRUE(channel);
  auto inner = channel->get_inner().value();

  // Not a pipeline failure: returned as is, the channel stays valid.
  IngestError saturated(IngestError::ReceiverSaturated{"x"});
  EXPECT_TRUE(
      inner->normalize_channel_terminal_error(saturated).is<IngestError::ReceiverSaturated>());
  EXPECT_FALSE(channel->is_invalid());

  // A closed queue is: the caller gets the stored invalidation error.
  IngestError first = inner->normalize_channel_terminal_error(
      IngestError(IngestError::OutputChannelClosed{"DataProcessor", inner->channel_text()}));
  const auto* stored = first.get_if<IngestError::InvalidChannelError>();
  ASSERT_NE(stored, nullptr) << first.debug();
  EXPECT_EQ(stored->channel_identifier, "db.sch.pipe.client.invalidate");
  EXPECT_TRUE(channel->is_invalid());
  ASSERT_EQ(acks_->invalidations().size(), 1u);
  EXPECT_EQ(acks_->invalidations()[0].debug(), first.debug());
  EXPECT_EQ(count("channel_invalidate_count", *channel, true), 1u);

  // A later invalidation changes nothing but is counted and logged.
  EXPECT_TRUE(channel->invalidate_channel(IngestError::fatal("second")).ok());
  EXPECT_EQ(count("channel_invalidate_count", *channel, true), 2u);
  EXPECT_EQ(acks_->invalidations().size(), 1u);
  EXPECT_TRUE(
      capture.contains("Channel is already marked as invalid for channel="
                       "db.sch.pipe.client.invalidate"));
  util::Status later = channel->append_bytes(rows("{}"), 1, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(later.ok());
  // Both append and flush return the stored first error exactly, as their identical debug strings
  // show.
  EXPECT_EQ(later.error().debug(), first.debug());
  EXPECT_EQ(channel->initiate_flush().error().debug(), first.debug());

  // Invalid, then closed: the closed error wins.
  inner->mark_closed();
  util::Status closed = channel->append_bytes(rows("{}"), 1, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().is<IngestError::ClosedChannelError>());
}

TEST_F(ChannelTest, FailingHostCallbackIsReportedAndTheChannelStaysInvalid) {
  // From here on the host's invalidation callback returns an error.
  acks_->fail_invalidation();
  auto channel = open("host_fails");
  ASSERT_TRUE(channel);
  util::Status status = channel->invalidate_channel(IngestError::fatal("boom"));
  ASSERT_FALSE(status.ok());
  const auto* failure = status.error().get_if<IngestError::NonFatal>();
  ASSERT_NE(failure, nullptr) << status.error().debug();
  EXPECT_EQ(failure->message, "host callback failed");
  // The failure is counted under the error counter, the success counter stays at zero, and the
  // channel still becomes invalid.
  EXPECT_EQ(count("channel_invalidate_error_count", *channel, false), 1u);
  EXPECT_EQ(count("channel_invalidate_count", *channel, true), 0u);
  EXPECT_TRUE(channel->is_invalid());
}

// A channel whose first batch is held at its upload, so that nothing
// appended later is answered.
class HeldChannelTest : public ChannelFixture {
 protected:
  void hold(std::string name) {
    // File mode sends the first batch to HoldingUploader, which keeps its upload pending, so this
    // batch and everything behind it stay unanswered.
    channel_config_ = file_mode_always(channel_config_);
    channel_ = create_channel(std::move(name), false, uploader_).value();
    ASSERT_TRUE(channel_->append_bytes(rows("{}"), 1, "1", "1", 1).ok());
    deliver(*channel_);
    ASSERT_EQ(uploader_->held(), 1u);
    // Baseline timer count; a wait for flush counts as armed once one more timer is pending.
    background_timers_ = clock_.pending_timers();
  }
  // Starts a wait for flush on another host thread and returns once its
  // waiter is queued and its first slice armed.
  std::future<util::Status> start_wait(std::optional<std::chrono::nanoseconds> timeout) {
    // `wait_for_channel_flush` blocks, so it runs on its own thread; the lambda holds its own copy
    // of the shared channel pointer.
    auto waiting = std::async(std::launch::async, [channel = channel_, timeout] {
      return channel->wait_for_channel_flush(timeout);
    });
    EXPECT_TRUE(clock_.wait_for_pending_timers(background_timers_ + 1, std::chrono::seconds(10)));
    return waiting;
  }
  // Moves virtual time; background timers that fire are re-armed.
  void advance(std::chrono::seconds d) {
    clock_.advance(d);
    ASSERT_TRUE(settle());
  }

  // Shared with each channel made by `hold`, so `held()` shows how many uploads are pending.
  std::shared_ptr<HoldingUploader> uploader_ = std::make_shared<HoldingUploader>();
  std::shared_ptr<Channel> channel_;
  std::size_t background_timers_ = 0;
};

TEST_F(HeldChannelTest, WaitForFlushTimesOutInSlicesOfAtMost300Seconds) {
  CaptureForTest capture;
  hold("held");
  ASSERT_FALSE(HasFatalFailure());

  // A zero timeout still queues the waiter, then times out.
  util::Status zero = channel_->wait_for_channel_flush(0s);
  ASSERT_FALSE(zero.ok());
  const auto* timeout = zero.error().get_if<IngestError::ChannelWaitForFlushTimeout>();
  ASSERT_NE(timeout, nullptr) << zero.error().debug();
  // Zero seconds still queues a waiter and reports a timeout of 0.
  EXPECT_EQ(timeout->timeout_in_seconds, 0u);

  // 700 s: slices of 300, 300 and 100 s.
  auto waiting = start_wait(700s);
  advance(300s);
  // The next slice's timer must be armed before time moves again, or the advance would pass
  // unseen.
  ASSERT_TRUE(clock_.wait_for_pending_timers(background_timers_ + 1, 10s));
  advance(300s);
  ASSERT_TRUE(clock_.wait_for_pending_timers(background_timers_ + 1, 10s));
  EXPECT_EQ(capture.count("Still waiting for flush for channel db.sch.pipe.client.held."), 2u);
  EXPECT_TRUE(capture.contains("300s elapsed. Next check in up to 300s."));
  EXPECT_TRUE(capture.contains("600s elapsed. Next check in up to 300s."));
  // At 699 s the 100 s slice has not expired yet; the last second ends it, so the wait times out
  // at exactly 700 s.
  advance(99s);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the last slice is 100 s";
  clock_.advance(1s);
  util::Status result = waiting.get();
  ASSERT_FALSE(result.ok());
  timeout = result.error().get_if<IngestError::ChannelWaitForFlushTimeout>();
  ASSERT_NE(timeout, nullptr) << result.error().debug();
  EXPECT_EQ(timeout->timeout_in_seconds, 700u);
  // Two wait errors: the zero-timeout wait and the 700 s wait.
  EXPECT_EQ(count("wait_for_flush_error_count", *channel_, false), 2u);
  // A timed-out wait leaves the channel valid.
  EXPECT_FALSE(channel_->is_invalid());
}

TEST_F(HeldChannelTest, InvalidationEndsAWaitAtOnce) {
  hold("ended");
  ASSERT_FALSE(HasFatalFailure());
  // No timeout: the wait can only end when the channel is flushed, invalidated or stopped.
  auto waiting = start_wait(std::nullopt);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(channel_->invalidate_channel(IngestError::fatal("host gave up")).ok());
  // No virtual time passes: the waiter goes with the stopped tasks.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  util::Status result = waiting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<IngestError::InvalidChannelError>()) << result.error().debug();
  // The waiter's error keeps the reason the host gave for the invalidation.
  EXPECT_NE(result.error().display().find("host gave up"), std::string::npos);
}

TEST_F(HeldChannelTest, WaiterDroppedWhileValidInvalidatesTheChannel) {
  hold("dropped");
  ASSERT_FALSE(HasFatalFailure());
  auto waiting = start_wait(std::nullopt);

  // The pipeline goes away without an invalidation.
  channel_->get_inner().value()->shutdown_tasks();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  util::Status result = waiting.get();
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.error().is<IngestError::InvalidChannelError>()) << result.error().debug();
  EXPECT_NE(result.error().display().find("WaitForFlush"), std::string::npos)
      << result.error().display();
  EXPECT_TRUE(channel_->is_invalid());
  EXPECT_EQ(acks_->invalidations().size(), 1u);
}

TEST_F(HeldChannelTest, WaitOnAFullInputQueueFailsAtOnce) {
  // With room for one buffered append, later appends back up behind the held batch until one is
  // refused.
  channel_config_.max_append_requests_to_buffer = 1;
  hold("full");
  ASSERT_FALSE(HasFatalFailure());
  // Registrations pile up behind the held one until the processor waits for
  // room and the one-entry input queue fills.
  bool refused = false;
  // At most eight appends (ids 2 to 9), stopping at the first refusal, which must be
  // ReceiverSaturated.
  for (int id = 2; id < 10 && !refused; ++id) {
    util::Status status = channel_->append_bytes(rows("{}"), 1, "1", "1", id);
    refused = !status.ok();
    if (refused) {
      EXPECT_TRUE(status.error().is<IngestError::ReceiverSaturated>()) << status.error().debug();
    }
    deliver(*channel_);
  }
  ASSERT_TRUE(refused);
  // The flush request cannot be queued either, so the wait fails at once with the same saturation
  // error and does not invalidate the channel.
  util::Status wait = channel_->wait_for_channel_flush(std::nullopt);
  ASSERT_FALSE(wait.ok());
  EXPECT_TRUE(wait.error().is<IngestError::ReceiverSaturated>()) << wait.error().debug();
  EXPECT_FALSE(channel_->is_invalid());
}

}  // namespace
}  // namespace orrery::prod::channel::testing
