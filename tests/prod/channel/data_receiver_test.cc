// Admission of appends by the data receiver: the request-size and
// buffered-bytes limits, a full or closed input queue (each refusal leaving
// the in-flight count as it was), the kick on each upward crossing of the
// file-size target, flush waiters, and the concurrent-append warning on
// virtual time.

#include "prod/channel/data_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "pipeline_fixture.h"
#include "platform/logging/log.h"
#include "platform/runtime/oneshot.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using platform::logging::CaptureForTest;
using util::IngestError;

// One mebibyte, 1,048,576 bytes. The refusal message below quotes this number as the size of a 1
// MB request.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A receiver with the processor's ends of its queues in the test's hands.
struct ReceiverHarness {
  // Creates all three queues and hands their sending ends to the receiver. The test keeps the
  // receiving ends, in the processor's place. capacity bounds the input queue so a test can fill
  // it with a few entries.
  ReceiverHarness(std::string channel_name, util::Config config, std::size_t capacity = 64,
                  bool elastic = false)
      : channel(channel_id(std::move(channel_name))),
        inflight(std::make_shared<std::atomic<uint64_t>>(0)) {
    recorder();
    auto [in_tx, in_rx] = platform::bounded_queue<DataEntry>(capacity);
    auto [kick_tx, kick_rx] = platform::watch_channel(clock.now());
    auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
    // The receiving ends are kept in optionals so a test can reset() one. That drops the
    // processor's end of the queue, and later sends then fail with OutputChannelClosed.
    input.emplace(std::move(in_rx));
    kick.emplace(std::move(kick_rx));
    errors.emplace(std::move(err_rx));
    // The receiver and the harness share one inflight pointer, so drain() and the assertions see
    // the very count the receiver raises.
    receiver = std::make_unique<DataReceiver>(channel, std::move(config), std::move(in_tx),
                                              inflight, std::move(kick_tx), std::move(err_tx),
                                              platform::metrics::Gauge(), elastic, clock);
  }

  // Only length and future_id vary between appends; the other arguments are fixed. The timestamp
  // comes from the system clock, not the harness's ManualClock.
  util::Status append(uint64_t length, std::optional<int64_t> future_id = std::nullopt) {
    return receiver->append_bytes(util::ByteArray(length, 'x'), 1, "s", "e",
                                  std::chrono::system_clock::now(), future_id);
  }
  // Takes everything queued off, as the processor does.
  std::size_t drain() {
    std::size_t n = 0;
    while (auto entry = input->try_recv()) {
      if (auto* data = std::get_if<DataEntryInMemory>(&*entry)) {
        // Only data entries give bytes back. A FlushNotification is counted in n but subtracts
        // nothing, because a waiter never adds to the in-flight count.
        inflight->fetch_sub(data->byte_length());
      }
      ++n;
    }
    return n;
  }
  // Whether a kick came since the last call.
  bool kicked() {
    const bool changed = kick->has_changed();
    // borrow_and_update marks the current value as seen. The next call then reports false unless a
    // new kick was sent in between, which is how each crossing is told apart.
    kick->borrow_and_update();
    return changed;
  }
  uint64_t count(std::string_view name) { return counter(name, channel); }

  // clock is declared before receiver, so it is built before the receiver and destroyed after it.
  platform::ManualClock clock;
  util::ChannelIdentifier channel;
  InflightBytes inflight;
  std::optional<InputDataReceiver> input;
  std::optional<InputControlReceiver> kick;
  std::optional<util::ClientErrorReceiver> errors;
  std::unique_ptr<DataReceiver> receiver;
};

// request_mb and target_mb are in MB, while buffer_bytes is in bytes. For example, limits(1, 1000)
// admits at most 1 MB per request and refuses an append that would bring the queued bytes up to
// 1000.
util::Config limits(uint16_t request_mb, uint64_t buffer_bytes, uint16_t target_mb = 64) {
  util::Config config = util::Config::defaults();
  config.max_append_request_size_mb = request_mb;
  config.max_append_bytes_to_buffer = buffer_bytes;
  config.target_buffer_file_size_mb = target_mb;
  return config;
}

TEST(DataReceiverTest, RefusalsLeaveNoTraceAndCountTheirCounter) {
  enum class Expect { Admit, TooLarge, Saturated, Closed };
  struct Case {
    const char* name;
    util::Config config;
    std::size_t capacity;
    uint64_t already_in_flight;  // admitted (and left queued) first
    bool close_queue;
    uint64_t length;
    Expect expect;
    const char* counter;  // bumped by the refusal, if any
  };
  // The limits are exclusive. A request of exactly 1 MiB is refused and one of 1 MiB−1 is
  // admitted; 600+400 reaches 1000 and is refused, while 600+399=999 passes. With capacity 1, the
  // pre-admitted 10-byte entry fills the queue.
  const Case cases[] = {
      {"exactly the request size limit", limits(1, 100 * kMiB), 64, 0, false, kMiB,
       Expect::TooLarge, nullptr},
      {"one byte under the request size limit", limits(1, 100 * kMiB), 64, 0, false, kMiB - 1,
       Expect::Admit, nullptr},
      {"buffered bytes would reach the limit", limits(1, 1000), 64, 600, false, 400,
       Expect::Saturated, "input_buffer_byte_limit_reached_count"},
      {"buffered bytes stay under the limit", limits(1, 1000), 64, 600, false, 399, Expect::Admit,
       nullptr},
      {"input queue full", limits(1, 100 * kMiB), 1, 10, false, 10, Expect::Saturated,
       "input_buffer_full_count"},
      {"input queue closed", limits(1, 100 * kMiB), 64, 0, true, 10, Expect::Closed, nullptr},
  };
  // Counters are read per channel, so each case gets its own channel name to keep its counts apart
  // from the others.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverHarness h("refusals_" + std::to_string(n++), c.config, c.capacity);
    if (c.already_in_flight > 0) {
      ASSERT_TRUE(h.append(c.already_in_flight).ok());
    }
    if (c.close_queue) h.input.reset();
    // Snapshots are taken after the setup append, so only the append under test is measured
    // against them.
    const uint64_t before = h.inflight->load();
    const uint64_t counted_before = c.counter ? h.count(c.counter) : 0;

    util::Status status = h.append(c.length);

    switch (c.expect) {
      case Expect::Admit:
        EXPECT_TRUE(status.ok()) << status.error().debug();
        EXPECT_EQ(h.inflight->load(), before + c.length);
        // continue skips the refusal checks after the switch, since an admitted append does change
        // the count and the queue.
        continue;
      case Expect::TooLarge: {
        ASSERT_FALSE(status.ok());
        const auto* e = status.error().get_if<IngestError::InvalidRequest>();
        ASSERT_NE(e, nullptr) << status.error().debug();
        EXPECT_EQ(e->error_code, "request_size_too_large");
        EXPECT_EQ(e->message,
                  "A single append request cannot be larger than 1 MB. This request is "
                  "1048576 bytes.");
        break;
      }
      case Expect::Saturated: {
        ASSERT_FALSE(status.ok());
        const auto* e = status.error().get_if<IngestError::ReceiverSaturated>();
        ASSERT_NE(e, nullptr) << status.error().debug();
        EXPECT_EQ(e->channel_identifier, h.channel.to_string());
        break;
      }
      case Expect::Closed: {
        ASSERT_FALSE(status.ok());
        const auto* e = status.error().get_if<IngestError::OutputChannelClosed>();
        ASSERT_NE(e, nullptr) << status.error().debug();
        EXPECT_EQ(e->component, "DataReceiver");
        break;
      }
    }
    // A refused append is not counted in flight and leaves the queue as it was.
    EXPECT_EQ(h.inflight->load(), before);
    // In the closed case the receiving end is gone, so there is no queue left to measure.
    // Otherwise only the pre-admitted entry may remain.
    if (h.input) {
      EXPECT_EQ(h.input->len(), c.already_in_flight > 0 ? 1u : 0u);
    }
    if (c.counter) {
      EXPECT_EQ(h.count(c.counter), counted_before + 1);
    }
  }
}

TEST(DataReceiverTest, KicksOncePerUpwardCrossingOfTheFileSizeTarget) {
  // The 100 MB request limit lets single appends of 63 and 64 MiB through, so only the 64 MB
  // target decides when a kick is sent.
  ReceiverHarness h("kick_crossing", limits(100, 1000 * kMiB, /*target_mb=*/64));
  ASSERT_TRUE(h.append(63 * kMiB).ok());
  EXPECT_FALSE(h.kicked()) << "below the target";
  ASSERT_TRUE(h.append(2 * kMiB).ok());  // 63 -> 65 MiB
  EXPECT_TRUE(h.kicked()) << "crossing the target";
  ASSERT_TRUE(h.append(2 * kMiB).ok());  // 65 -> 67 MiB
  EXPECT_FALSE(h.kicked()) << "already above the target";

  // Draining takes all three entries off and returns their bytes. The count falls back to 0, which
  // makes the next append an upward crossing again.
  EXPECT_EQ(h.drain(), 3u);
  EXPECT_EQ(h.inflight->load(), 0u);
  ASSERT_TRUE(h.append(64 * kMiB).ok());  // 0 -> exactly the target
  // Landing exactly on 64 MiB counts as reaching the target, so it kicks just as a move from below
  // to above it does.
  EXPECT_TRUE(h.kicked()) << "reaching the target from below again";
}

TEST(DataReceiverTest, FlushWaitersQueueBehindAppendsAndKick) {
  // Capacity 2: the data entry and the first waiter fill the queue, so the second waiter finds it
  // full.
  ReceiverHarness h("flush_waiters", limits(1, 100 * kMiB), 2);
  ASSERT_TRUE(h.append(10, 7).ok());
  auto first = platform::oneshot<std::monostate>();
  ASSERT_TRUE(h.receiver->send_wait_for_flush_notification(std::move(first.first)).ok());
  EXPECT_TRUE(h.kicked());
  EXPECT_EQ(h.inflight->load(), 10u) << "a waiter is not counted in flight";

  // Full: refused and counted.
  const uint64_t full_before = h.count("input_buffer_full_count");
  auto second = platform::oneshot<std::monostate>();
  util::Status full = h.receiver->send_wait_for_flush_notification(std::move(second.first));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is<IngestError::ReceiverSaturated>());
  EXPECT_EQ(h.count("input_buffer_full_count"), full_before + 1);

  // The waiter was queued after the append, so the data entry comes off first and the
  // FlushNotification behind it.
  auto entry = h.input->try_recv();
  ASSERT_TRUE(entry && std::holds_alternative<DataEntryInMemory>(*entry));
  entry = h.input->try_recv();
  ASSERT_TRUE(entry && std::holds_alternative<FlushNotification>(*entry));

  h.input.reset();
  auto third = platform::oneshot<std::monostate>();
  util::Status closed = h.receiver->send_wait_for_flush_notification(std::move(third.first));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().is<IngestError::OutputChannelClosed>());
}

TEST(DataReceiverTest, KickFailsOnceTheProcessorsEndIsGone) {
  ReceiverHarness h("kick_closed", limits(1, 100 * kMiB));
  // initiate_flush sends a kick, which succeeds while the test still holds the kick's receiving
  // end.
  EXPECT_TRUE(h.receiver->initiate_flush().ok());
  h.kick.reset();
  util::Status status = h.receiver->initiate_flush();
  ASSERT_FALSE(status.ok());
  const auto* e = status.error().get_if<IngestError::OutputChannelClosed>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->component, "DataReceiver");
  EXPECT_EQ(e->channel_identifier, h.channel.to_string());
}

// Each enter() returns a guard, and the append counts as running until that guard is destroyed.
// Guards closed by their scope before the next enter() do not overlap; `running` stays alive
// below, so every later enter() overlaps it.
TEST(ConcurrentAppendDetectorTest, WarnsAtOnceThenAtMostEveryFiveSeconds) {
  constexpr std::string_view kWarning = "DataReceiver: concurrent appends detected";
  CaptureForTest capture;
  platform::ManualClock clock;
  ConcurrentAppendDetector detector("db.schema.pipe.client.ch", false, clock);
  { auto alone = detector.enter(); }
  { auto alone = detector.enter(); }
  EXPECT_EQ(capture.count(kWarning), 0u) << "appends one after the other";

  auto running = detector.enter();
  { auto overlapping = detector.enter(); }
  EXPECT_EQ(capture.count(kWarning), 1u) << "the first overlap warns at once";
  EXPECT_TRUE(capture.contains("channel_identifier=db.schema.pipe.client.ch."));
  // 4999 ms after the first warning, a burst of ten overlaps stays silent. The next overlap at
  // exactly 5000 ms warns again.
  clock.advance(4999ms);
  for (int i = 0; i < 10; ++i) {
    auto overlapping = detector.enter();
  }
  EXPECT_EQ(capture.count(kWarning), 1u) << "a burst within 5000 ms";
  clock.advance(1ms);
  { auto overlapping = detector.enter(); }
  EXPECT_EQ(capture.count(kWarning), 2u) << "5000 ms after the last warning";

  // Passing true marks the detector as elastic. Its two live guards overlap, yet no message ever
  // names its channel.
  ConcurrentAppendDetector elastic("db.schema.pipe.client.el", true, clock);
  auto one = elastic.enter();
  auto two = elastic.enter();
  EXPECT_EQ(capture.count("db.schema.pipe.client.el"), 0u) << "elastic channels never warn";
}

}  // namespace
}  // namespace orrery::prod::channel::testing
