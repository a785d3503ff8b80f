// The channel cache used from host threads and runtime tasks at once: adds
// racing a client-wide close (with the reporter and flush kicks taking
// snapshots meanwhile) either land before the close marks the cache closed,
// and are then closed by it, or are refused; nothing is left cached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prod/channel/channel_fixture.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"

namespace orrery::prod {
namespace {

using namespace std::chrono_literals;
using channel::Channel;
using util::IngestError;

// 3 threads with 12 channels each open 36 channels. Every name has the form t<thread>_<index> and
// is unique, so no add can fail because the name is already present.
constexpr int kThreads = 3;
constexpr int kPerThread = 12;

class ChannelCacheConcurrencyTest : public channel::testing::ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    make_cache();
  }
};

TEST_F(ChannelCacheConcurrencyTest, AddsRacingCloseForAllAreClosedByItOrRefused) {
  std::vector<std::vector<std::shared_ptr<Channel>>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) {
      made[t].push_back(open("t" + std::to_string(t) + "_" + std::to_string(k)));
      ASSERT_TRUE(made[t].back());
    }
  }
  // `go` releases all threads at once so that their adds overlap. `adds` counts the successful
  // adds for the final comparison with the closed channels.
  std::atomic<bool> go{false};
  std::atomic<int> adds{0};
  // Each slot is written only by its own thread and is read only after join.
  std::vector<std::vector<bool>> added(kThreads, std::vector<bool>(kPerThread, false));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < kPerThread; ++k) {
        const auto& channel = made[t][k];
        const std::string& name = channel->channel_identifier().channel_name();
        // An add either succeeds, and the channel is then found under its name, or, once the close
        // has marked the cache closed, fails with ClosedClientError. No other error is accepted.
        util::Status status = channel_cache_->add(name, channel);
        if (status.ok()) {
          added[t][k] = true;
          adds.fetch_add(1);
          auto found = channel_cache_->get(name);
          EXPECT_TRUE(found.ok());
        } else {
          EXPECT_TRUE(status.error().is<IngestError::ClosedClientError>())
              << status.error().debug();
        }
        (void)channel_cache_->initiate_flush_for_all();
        std::this_thread::yield();
      }
    });
  }
  go.store(true);
  // The reporter takes its snapshots while the adds run.
  while (adds.load() < 3) std::this_thread::yield();
  // Three 60s steps of the manual clock let the reporter take its snapshots while the adds are
  // still running.
  for (int i = 0; i < 3; ++i) clock_.advance(60s);
  // The close runs without waiting for flush on the fixture's runtime, while the host threads keep
  // adding.
  util::Status closed = run(channel_cache_->close_for_all(false, std::nullopt));
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(closed.ok()) << closed.error().debug();

  int closed_count = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) {
      const auto& channel = made[t][k];
      auto found = channel_cache_->get(channel->channel_identifier().channel_name());
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(found.value(), nullptr) << "nothing stays cached";
      // After the close, an added channel has lost its internals, so get_inner fails. A refused
      // channel still has internals that are open.
      if (added[t][k]) {
        EXPECT_FALSE(channel->get_inner().ok()) << "an added channel was closed";
        ++closed_count;
      } else {
        auto inner = channel->get_inner();
        ASSERT_TRUE(inner.ok());
        EXPECT_FALSE(inner.value()->is_closed()) << "a refused channel is not touched";
      }
    }
  }
  // Each successful add is matched by exactly one closed channel, so no add landed after the close
  // without being closed by it.
  EXPECT_EQ(closed_count, adds.load());
  // The cache's channels_gauge, under the client's labels with telemetry on, must end at 0.
  metrics::Labels labels = metrics::Labels::new_with_client(client_id_);
  labels.telemetry = true;
  EXPECT_EQ(channel::testing::recorder().gauge_value(platform::metrics::Key(
                "channels_gauge", metrics::metric_factory::construct_labels(labels))),
            0.0);
}

}  // namespace
}  // namespace orrery::prod
