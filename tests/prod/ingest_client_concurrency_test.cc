// A client's close racing its own invalidation: both run the clean-up, the
// close may abort the receiver while the invalidation waits inside it, and
// neither may crash, hang or leave a task running. Host threads opening one
// elastic name at once: one channel for all of them.

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/ingest_client.h"
#include "prod/inner_client.h"
#include "util/runtime.h"

namespace orrery::prod {
namespace {

using local_service::Endpoint;
using testing::ClientFixture;
using testing::pipe_failed_over;

TEST_F(ClientFixture, ACloseOverlappingAnInvalidationEndsCleanly) {
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  const std::size_t baseline = runtime_.num_alive_tasks();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto client = create_ok();
    ASSERT_TRUE(client);
    for (const char* name : {"c1", "c2"}) {
      auto opened = open(*client, name);
      ASSERT_TRUE(opened.ok()) << opened.error().display();
      ASSERT_TRUE(opened.value()
                      .channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", round + 1)
                      .ok());
    }
    std::shared_ptr<InnerClient> inner = client->get_inner().value();
    util::ClientErrorSender errors = inner->client_error_tx();
    inner.reset();

    std::thread invalidating([&errors] { (void)errors.send(pipe_failed_over()); });
    util::Status closed = runtime_.block_on(client->close_client(false, std::nullopt));
    invalidating.join();
    // The close wins or meets the invalid client; either way a repeated
    // close ends with the handle empty.
    if (!closed.ok()) {
      ASSERT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
    }
    EXPECT_FALSE(client->get_inner().ok());
  }
  // Every client's tasks are gone: the receivers, the caches' tasks, the
  // refresh tasks and the channels' pipelines.
  clients_.clear();
  EXPECT_TRUE(test::eventually([&] {
    return test::wait_until_idle(runtime_) && runtime_.num_alive_tasks() == baseline;
  })) << runtime_.num_alive_tasks()
      << " tasks alive, " << baseline << " before";
}

TEST_F(ClientFixture, EightHostThreadsOpeningOneElasticNameGetOneChannel) {
  auto client = create_ok();
  ASSERT_TRUE(client);
  service_.create_channel(key("measure"), "1");
  service_.create_channel(key("shared"), "1");
  // What one channel's pipeline keeps running, measured on another name.
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  const std::size_t before = runtime_.num_alive_tasks();
  ASSERT_TRUE(open(*client, "measure", true).ok());
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  const std::size_t one_channel = runtime_.num_alive_tasks() - before;
  ASSERT_GT(one_channel, 0u);

  const std::size_t status_reads_before = service_.request_count(Endpoint::ChannelStatus);

  // Each thread blocks on the runtime as a binding's open does.
  constexpr int kThreads = 8;
  std::array<std::optional<util::Result<OpenChannelOutcome>>, kThreads> results;
  std::latch ready(kThreads);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kThreads; ++i) {
    hosts.emplace_back([&, i] {
      auto runtime = util::runtime::get_handle();
      if (!runtime.ok()) {
        results[i].emplace(std::move(runtime).error());
        ready.count_down();
        return;
      }
      ready.arrive_and_wait();
      results[i].emplace(runtime.value().block_on(
          client->open_channel("shared", std::nullopt, acks_, /*is_elastic=*/true)));
    });
  }
  for (auto& host : hosts) host.join();

  std::shared_ptr<channel::Channel> winner;
  for (auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().display();
    if (!winner) winner = result->value().channel;
    EXPECT_EQ(result->value().channel, winner);
    EXPECT_TRUE(result->value().open_result.next_continuation_token.empty());
  }
  auto inner = client->get_inner().value();
  EXPECT_EQ(inner->channel_cache()->get("shared").value(), winner);
  EXPECT_EQ(client_counter("open_channel_error_count", true), 0u);
  // The service was never asked to open it: an elastic open only reads the
  // status.
  EXPECT_EQ(service_.request_count(Endpoint::OpenChannel), 0u);
  EXPECT_GT(service_.request_count(Endpoint::ChannelStatus), status_reads_before);
  // The channels that lost the race to the cache left nothing running.
  EXPECT_TRUE(test::eventually([&] {
    return test::wait_until_idle(runtime_) &&
           runtime_.num_alive_tasks() == before + 2 * one_channel;
  })) << runtime_.num_alive_tasks()
      << " tasks alive, " << before + 2 * one_channel << " expected";
}

}  // namespace
}  // namespace orrery::prod
