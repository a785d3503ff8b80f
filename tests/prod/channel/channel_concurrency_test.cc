// A channel under several host threads at once: invalidation has exactly one
// winner, which alone calls into the host; an append either reaches the
// input queue before a close has seen every admission through, or fails.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"

namespace orrery::prod::channel::testing {
namespace {

using util::IngestError;

class ChannelConcurrencyTest : public ChannelFixture {};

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

}  // namespace
}  // namespace orrery::prod::channel::testing
