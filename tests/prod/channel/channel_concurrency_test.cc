// A channel under several host threads at once: invalidation has exactly one
// winner, which alone calls into the host; an append either reaches the
// input queue before a close has seen every admission through, or fails. A
// kick made before the processor task first runs wakes it; a processor that
// fails while a wait for flush is pending leaves its own error as the
// channel's cause.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"
#include "support/eventually.h"
#include "util/base64.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using local_service::Endpoint;
using util::IngestError;

class ChannelConcurrencyTest : public ChannelFixture {};

platform::Task<void> occupy_worker(std::atomic<std::size_t>& started, std::atomic<bool>& released) {
  started.fetch_add(1);
  // Blocks the worker on purpose: every task spawned meanwhile waits.
  released.wait(false);
  co_return;
}

// Keeps every worker of the process-wide runtime busy until `release`.
class BusyWorkers {
 public:
  BusyWorkers() {
    platform::RuntimeHandle runtime = test::ensure_global_runtime_for_test();
    const std::size_t workers = runtime.num_workers();
    for (std::size_t i = 0; i < workers; ++i) {
      handles_.push_back(runtime.spawn(occupy_worker(started_, released_)));
    }
    (void)test::eventually([&] { return started_.load() >= workers; }, 20s);
    all_busy_ = started_.load() == workers;
  }
  ~BusyWorkers() { release(); }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;

  bool all_busy() const { return all_busy_; }
  void release() {
    released_.store(true);
    released_.notify_all();
  }

 private:
  std::atomic<std::size_t> started_{0};
  std::atomic<bool> released_{false};
  bool all_busy_ = false;
  std::vector<platform::JoinHandle<void>> handles_;
};

TEST_F(ChannelConcurrencyTest, ConcurrentInvalidationsHaveOneWinner) {
  constexpr int kThreads = 8;
  auto channel = open("one_winner");
  ASSERT_TRUE(channel);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      if (channel->invalidate_channel(IngestError::fatal("error " + std::to_string(t))).ok()) {
        succeeded.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(succeeded.load(), kThreads);
  ASSERT_EQ(acks_->invalidations().size(), 1u) << "only the winner tells the host";
  EXPECT_EQ(count("channel_invalidate_count", *channel, true), static_cast<uint64_t>(kThreads));
  // Every later call answers the winner's error, the one the host was given.
  util::Status later = channel->append_bytes(rows("{}"), 1, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().debug(), acks_->invalidations()[0].debug());
}

TEST_F(ChannelConcurrencyTest, NoAppendSucceedsAfterACloseSawAdmissionsThrough) {
  constexpr int kThreads = 4;
  // Nothing is taken off the input queue: the processor is never kicked
  // (the clock does not move) and buffers for ten hours.
  channel_config_.max_append_request_buffer_duration_ms = util::Duration::from_secs(36000);
  auto channel = open("append_vs_close");
  ASSERT_TRUE(channel);
  auto inner = channel->get_inner().value();
  std::atomic<bool> go{true};
  std::atomic<uint64_t> admitted_bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (go.load()) {
        if (channel->append_bytes(rows("{}"), 1, std::nullopt, std::nullopt, std::nullopt).ok()) {
          admitted_bytes.fetch_add(2);
        }
      }
    });
  }
  while (admitted_bytes.load() < 2000) std::this_thread::yield();

  // What a close does before it queues its flush waiter or stops the tasks.
  ASSERT_TRUE(inner->mark_closed());
  while (inner->appends_in_admission() != 0) std::this_thread::yield();
  const uint64_t queued_at_close = inner->data_receiver().inflight_bytes();

  go = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted_bytes.load(), queued_at_close)
      << "every append that reported success was on the queue when the close went on";
  EXPECT_EQ(inner->data_receiver().inflight_bytes(), queued_at_close);
}

// Regression: the processor task took its first instants from the clock
// when it first ran, so a kick made after the channel was built but before
// the task ran (here: every worker busy) was taken for stale and the rows
// waited a whole buffering period.
TEST_F(ChannelConcurrencyTest, KickBeforeTheProcessorFirstRunsIsNotLost) {
  ASSERT_TRUE(open_at_service_only("early_kick"));
  BusyWorkers busy;
  ASSERT_TRUE(busy.all_busy());
  auto channel = create_on_runtime_clock("early_kick", std::chrono::hours(1));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->append_bytes(rows("{\"i\":1}"), 1, "1", "1", 1).ok());
  ASSERT_TRUE(channel->initiate_flush().ok());
  busy.release();

  // An hour of buffering unless the kick wakes the first cycle.
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::InsertRows, 1, 20s));
  ASSERT_TRUE(settle());
  const auto completions = acks_->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].result.ok());
  EXPECT_EQ(completions[0].ranges, (std::vector<int64_t>{1, 1}));
}

// Regression: when the processor failed, the flush waiters of its cycle went
// before its error reached the channel's error queue, so a waiting
// wait_for_flush found its waiter closed on a channel still valid and stored
// its own InputChannelClosed "WaitForFlush" as the channel's cause.
TEST_F(ChannelConcurrencyTest, ProcessorFailureStaysTheCauseWhileAWaitForFlushIsPending) {
  constexpr int kChannels = 10;
  const std::string cause = "Encryption key too short: expected 32 bytes, got 16";
  encryptor_ = test_encryptor(util::base64_encode(util::ByteArray(16, 1)));
  channel_config_ = file_mode_always(channel_config_);
  std::vector<std::shared_ptr<Channel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back(open("bad_key_" + std::to_string(i)));
    ASSERT_TRUE(channels.back());
    ASSERT_TRUE(channels.back()->append_bytes(rows("{}"), 1, "1", "1", 1).ok());
  }
  // Each wait queues its waiter and kicks; the cycle that takes it fails.
  std::vector<std::future<util::Status>> waits;
  for (const auto& channel : channels) {
    waits.push_back(std::async(
        std::launch::async, [channel] { return channel->wait_for_channel_flush(std::nullopt); }));
  }
  bool all_ended = true;
  for (auto& wait : waits) all_ended = all_ended && wait.wait_for(20s) == std::future_status::ready;
  if (!all_ended) {
    // Ends the waits still pending before the futures are destroyed.
    for (const auto& channel : channels) channel->get_inner().value()->shutdown_tasks();
  }
  ASSERT_TRUE(all_ended);

  for (int i = 0; i < kChannels; ++i) {
    SCOPED_TRACE(i);
    util::Status waited = waits[i].get();
    ASSERT_FALSE(waited.ok());
    ASSERT_TRUE(waited.error().is<IngestError::InvalidChannelError>()) << waited.error().debug();
    EXPECT_NE(waited.error().display().find(cause), std::string::npos) << waited.error().display();
    EXPECT_EQ(waited.error().display().find("WaitForFlush"), std::string::npos)
        << waited.error().display();
    // Every later call answers the same stored error.
    util::Status later = channels[i]->append_bytes(rows("{}"), 1, "2", "2", 2);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().debug(), waited.error().debug());
  }
  const auto told = acks_->invalidations();
  ASSERT_EQ(told.size(), static_cast<std::size_t>(kChannels));
  for (const auto& error : told) EXPECT_NE(error.display().find(cause), std::string::npos);
}

}  // namespace
}  // namespace orrery::prod::channel::testing
