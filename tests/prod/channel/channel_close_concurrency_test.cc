// Appends racing a flushing close, against the local service, many times
// over: every append that reported success is stored by the service and
// acknowledged exactly once before the close returns; every other append
// fails with the closed error. None succeeds and is then dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "prod/channel/channel.h"
#include "prod/channel_cache.h"

namespace orrery::prod::channel::testing {
namespace {

using util::IngestError;

// The race is repeated with a fresh channel each time, since a single run may not land the close
// between two appends.
constexpr int kIterations = 20;
constexpr int kThreads = 3;
// Spaces the ids so threads never collide: thread 0 uses 1, 2, ... and thread 1 starts at
// 1,000,001.
constexpr int64_t kIdsPerThread = 1'000'000;

class ChannelCloseRaceTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    // The cache must exist before each iteration adds its channel to it.
    make_cache();
  }
};

TEST_F(ChannelCloseRaceTest, AppendRacingCloseIsDeliveredOrFailsNeverDroppedAfterSuccess) {
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    // A fresh handler per iteration keeps acknowledgements from earlier channels out of this
    // iteration's counts.
    acks_ = std::make_shared<RecordingAckHandler>();
    const std::string name = "race" + std::to_string(iteration);
    auto channel = create_at_service(name);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel_cache_->add(name, channel).ok());

    std::atomic<int> admitted{0};
    std::atomic<int> finished{0};
    std::vector<std::vector<int64_t>> succeeded(kThreads);
    std::vector<std::thread> appenders;
    for (int t = 0; t < kThreads; ++t) {
      appenders.emplace_back([&, t] {
        // Done increments finished on every way out of the thread, including the early return on
        // the closed error. Without it, the wait loop below could spin forever once every thread
        // has stopped.
        struct Done {
          std::atomic<int>& finished;
          ~Done() { finished.fetch_add(1); }
        } done{finished};
        for (int64_t i = 0; i < kIdsPerThread; ++i) {
          const int64_t id = t * kIdsPerThread + i + 1;
          const std::string row = fmt::format("{{\"t\":{},\"i\":{}}}", t, i);
          util::Status status;
          // Only ReceiverSaturated is retried. Any other failure ends the thread and must be the
          // closed error.
          do {
            status =
                channel->append_bytes(bytes(row), 1, std::to_string(id), std::to_string(id), id);
            // A full buffer is pushed back to the caller: try again.
          } while (!status.ok() && status.error().is<IngestError::ReceiverSaturated>());
          if (!status.ok()) {
            EXPECT_TRUE(status.error().is<IngestError::ClosedChannelError>())
                << status.error().debug();
            return;
          }
          succeeded[t].push_back(id);
          admitted.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    // The close begins while every thread is appending.
    while (admitted.load(std::memory_order_relaxed) < 20 * kThreads && finished.load() < kThreads) {
      // Waits until 60 appends (20 per thread × 3) were admitted or every thread ended, so the
      // close starts in the middle of the stream.
      std::this_thread::yield();
    }
    // A flushing close with no timeout and no drop: it should return only after every admitted
    // append is acknowledged.
    util::Status closed = run(channel->close_channel(true, std::nullopt, false));
    for (auto& appender : appenders) appender.join();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();

    std::map<int64_t, int> acknowledged;
    for (const auto& completion : acks_->completions()) {
      EXPECT_TRUE(completion.result.ok()) << completion.result.error().debug();
      // ranges holds pairs of inclusive bounds: {5, 7, 10, 10} acknowledges ids 5, 6, 7 and 10.
      for (std::size_t r = 0; r + 1 < completion.ranges.size(); r += 2) {
        for (int64_t id = completion.ranges[r]; id <= completion.ranges[r + 1]; ++id) {
          ++acknowledged[id];
        }
      }
    }
    std::size_t total = 0;
    for (const auto& ids : succeeded) {
      total += ids.size();
      for (int64_t id : ids) {
        // operator[] inserts 0 for an id never acknowledged, so a lost append fails here with 0.
        ASSERT_EQ(acknowledged[id], 1) << "future " << id << " reported success at append";
      }
    }
    // Every succeeded id is now a key, so a size equal to total means no id outside them was
    // acknowledged.
    EXPECT_EQ(acknowledged.size(), total) << "only admitted futures are acknowledged";
    EXPECT_TRUE(acks_->invalidations().empty());
    auto stored = service_.channel(key(name));
    ASSERT_TRUE(stored.has_value());
    // The service stored exactly one row per successful append, none extra.
    EXPECT_EQ(stored->rows.size(), total);
  }
}

}  // namespace
}  // namespace orrery::prod::channel::testing
