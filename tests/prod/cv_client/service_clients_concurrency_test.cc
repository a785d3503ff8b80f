// One client's API clients and pipe-information manager used from many tasks
// and threads at once (also run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "prod/channel/registration_info.h"
#include "prod/cv_client/pipe_info_manager.h"
#include "service_fixture.h"
#include "util/helper.h"

namespace orrery::prod::cv_client::testing {
namespace {

using local_service::Endpoint;

// Opens `channel` and sends `batches` rows registrations one after another,
// each carrying the continuation token and session of the answer before.
platform::Task<util::Status> feed_channel(std::shared_ptr<const CvManagementClient> mgmt,
                                          std::shared_ptr<const CvDataClient> data,
                                          std::string channel, int batches) {
  // With no offset token passed, the open answer's continuation token seeds the chain; every
  // insert below must carry the token returned by the answer before it.
  auto opening = mgmt->open_channel(channel, std::nullopt, {});
  auto opened = co_await std::move(opening);
  if (!opened.ok()) co_return std::move(opened).error();
  std::string continuation = opened.value().next_continuation_token;
  std::optional<std::string> session;
  for (int i = 0; i < batches; ++i) {
    channel::InsertRowsRegistrationInfo rows;
    // Row i is sent as the text {"i":i} plus a newline; the check after the joins expects the
    // service to store it without the newline.
    const std::string row = "{\"i\":" + std::to_string(i) + "}\n";
    rows.payload = util::ByteArrays{util::ByteArray(row.begin(), row.end())};
    rows.uncompressed_size = row.size();
    // Start and end offset tokens are both the batch index, so each batch covers exactly one
    // offset.
    rows.start_offset_token = rows.end_offset_token = std::to_string(i);
    auto sending = data->insert_rows(channel, rows, continuation, session, {});
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return std::move(sent).error();
    continuation = sent.value().result.next_continuation_token;
    // The first insert goes out with no session; each later one carries the session header taken
    // from the previous answer.
    session = util::extract_session_header(sent.value().response_headers);
  }
  co_return util::ok_status();
}

platform::Task<util::Status> query_statuses(std::shared_ptr<const CvManagementClient> mgmt,
                                            int rounds) {
  std::vector<std::string> names;
  // Cycles ch0 to ch7 to make 250 names. Only ch0 to ch5 are fed, so ch6 and ch7 are never opened.
  // At 250 names each query splits into several requests.
  for (int i = 0; i < 250; ++i) names.push_back("ch" + std::to_string(i % 8));
  for (int round = 0; round < rounds; ++round) {
    auto querying = mgmt->get_channel_status_batch(names, {});
    auto statuses = co_await std::move(querying);
    if (!statuses.ok()) co_return std::move(statuses).error();
  }
  co_return util::ok_status();
}

class ServiceClientsConcurrencyTest : public ServiceFixture {
 protected:
  // Outlives the runtime, which TearDown ends first.
  platform::ManualClock clock_;
};

// Six feeders and one status querier share one pair of clients on the runtime. The checks then
// require every task's status to be ok, every row to be stored in order, and the exact status
// request count.
TEST_F(ServiceClientsConcurrencyTest, ChannelsFeedInParallelWhileStatusQueriesSplit) {
  make_clients("127.0.0.1");
  constexpr int kChannels = 6;
  constexpr int kBatches = 15;
  std::vector<platform::JoinHandle<util::Status>> tasks;
  for (int c = 0; c < kChannels; ++c) {
    tasks.push_back(
        runtime_->handle().spawn(feed_channel(mgmt_, data_, "ch" + std::to_string(c), kBatches)));
  }
  // The status task is spawned last but runs alongside the feeders, so its split requests
  // interleave with the opens and inserts.
  tasks.push_back(runtime_->handle().spawn(query_statuses(mgmt_, 5)));
  for (auto& task : tasks) {
    // The join must succeed and the task must have completed rather than been aborted, before its
    // own Status is checked.
    auto joined = task.join_blocking();
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined.value().is_completed());
    EXPECT_TRUE(joined.value().value().ok()) << joined.value().value().error().display();
  }
  for (int c = 0; c < kChannels; ++c) {
    const auto channel = service_.channel(key("ch" + std::to_string(c)));
    ASSERT_TRUE(channel.has_value());
    // Exactly kBatches rows per channel, in send order: none lost, none duplicated, none mixed
    // between channels.
    ASSERT_EQ(channel->rows.size(), static_cast<std::size_t>(kBatches));
    for (int i = 0; i < kBatches; ++i) {
      EXPECT_EQ(channel->rows[i], "{\"i\":" + std::to_string(i) + "}");
    }
  }
  // 5 rounds times 3 requests per round (chunks of 100, 100 and 50 of the 250 names) gives 15.
  EXPECT_EQ(service_.request_count(Endpoint::ChannelStatus), 15u);
}

TEST_F(ServiceClientsConcurrencyTest, KicksAndReadersFromManyThreadsThenDrop) {
  make_clients("127.0.0.1");
  platform::ManualClock& clock = clock_;
  // The manager's timers run on the fixture's manual clock, so the test alone decides when the 60
  // s period passes.
  auto created = run(
      PipeInfoManager::create(client_id_, mgmt_, util::Duration::from_secs(60), *error_tx_, clock));
  ASSERT_TRUE(created.ok()) << created.error().display();
  std::unique_ptr<PipeInfoManager> manager = std::move(created).value();
  // Waits up to 10 s for the manager to arm its first timer, so the clock advances below are not
  // lost before anything waits on them.
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three kick threads, each holding its own copy of the kicker sender. Every 100 us each thread
    // sends its name, "test" and the current clock time.
    threads.emplace_back([&, kicks = manager->pipe_refresh_kicker_tx(), t]() mutable {
      while (!stop) {
        kicks.send({"thread-" + std::to_string(t), "test", clock.now()});
        std::this_thread::sleep_for(100us);
      }
    });
    // Three reader threads, each with its own receiver. They check that a borrowed snapshot never
    // shows an empty pipe key while refreshes replace it.
    threads.emplace_back([&, rx = manager->pipe_info_rx()]() mutable {
      while (!stop) {
        EXPECT_FALSE(rx.borrow().encryption_info.pipe_key.empty());
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // Each step lets a kick made after it trigger the wait then running.
  for (int step = 0; step < 5000 && service_.request_count(Endpoint::PipeInfo) < 4; ++step) {
    // Up to 5000 steps of 6 s each, with a 2 ms real pause so the manager's task can run. The loop
    // ends early once four pipe-info requests have reached the service.
    clock.advance(6s);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(service_.request_count(Endpoint::PipeInfo), 4u);
  // The manager is destroyed while the kick and reader threads are still running, so senders and
  // receivers outlive it.
  manager.reset();
  stop = true;
  for (auto& thread : threads) thread.join();
  // Neither the refreshes nor the drop may have reported anything on the error channel.
  EXPECT_EQ(error_rx_->len(), 0u);
  if (auto e = error_rx_->try_recv()) ADD_FAILURE() << e->display();
}

}  // namespace
}  // namespace orrery::prod::cv_client::testing
