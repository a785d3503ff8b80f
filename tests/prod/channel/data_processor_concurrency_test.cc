// The processor on the real runtime with host threads appending at once:
// every row arrives exactly once, in each producer's order, with its future
// id in exactly one range, through a small input queue and a small output
// queue that push back on both sides.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_fixture.h"
#include "prod/channel/data_processor.h"
#include "support/runtime_for_test.h"

namespace orrery::prod::channel::testing {
namespace {

// Four producers of 400 rows each gives 1600 rows, which is the total the receiving loop waits for
// and the final checks count.
constexpr int kProducers = 4;
constexpr int kAppendsEach = 400;

TEST(DataProcessorConcurrencyTest, ConcurrentAppendsArriveOnceAndInOrder) {
  platform::RuntimeHandle runtime = test::ensure_global_runtime_for_test();
  util::Config config = util::Config::defaults();
  // Each payload is later split on newlines and parsed with sscanf, so compression stays off.
  config.enable_rowset_compression = false;
  // A 1 ms buffering period makes batches close quickly, so many small registrations go through
  // the two-slot output queue.
  config.max_append_request_buffer_duration_ms = util::Duration::from_millis(1);
  const util::ChannelIdentifier channel = channel_id("concurrent");
  auto selector = std::make_shared<ModeSelector>(channel, config, runtime.clock());
  // The producers and the processor share this byte counter; it must be back at zero once every
  // row has been taken (checked near the end).
  auto inflight = std::make_shared<std::atomic<uint64_t>>(0);
  // The input queue holds 32 entries and the output queue only 2, so producers get refusals and
  // the processor waits on the informer.
  auto [in_tx, in_rx] = platform::bounded_queue<DataEntry>(32);
  auto [kick_tx, kick_rx] = platform::watch_channel(runtime.clock().now());
  auto [out_tx, out_rx] = platform::bounded_queue<RegistrationInfo>(2);
  auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
  auto processor = std::make_unique<DataProcessor>(
      channel, config, selector, std::make_shared<KeepingUploader>(), test_encryptor(), false,
      std::move(in_rx), std::move(kick_rx), inflight, std::move(out_tx), std::move(err_tx),
      platform::metrics::Gauge(), runtime.clock());
  ASSERT_TRUE(processor->start().ok());

  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    // Each thread gets its own copies of the input and kick senders, and the lambda is mutable so
    // it can send through those copies.
    producers.emplace_back([&, t, tx = in_tx, kick = kick_tx]() mutable {
      for (int i = 0; i < kAppendsEach; ++i) {
        DataEntry entry(
            append(fmt::format("{{\"t\":{},\"i\":{}}}", t, i), 1, int64_t{t} * 100000 + i + 1));
        const uint64_t length = std::get<DataEntryInMemory>(entry).byte_length();
        while (true) {
          // Raised before the put and rolled back when it is refused.
          inflight->fetch_add(length);
          // A refused try_send hands the entry back. The loop restores it, undoes the counter,
          // kicks the processor so it drains, and tries again.
          auto refused = tx.try_send(std::move(entry));
          if (!refused) break;
          inflight->fetch_sub(length);
          // The only refusal allowed is a full queue; a closed queue fails the test.
          ASSERT_TRUE(refused->is_full());
          entry = std::move(*refused).into_item();
          kick.send(runtime.clock().now());
          std::this_thread::yield();
        }
        // Extra kicks go out at i = 0, 50, …, 350, which is eight per producer.
        if (i % 50 == 0) kick.send(runtime.clock().now());
      }
    });
  }

  // The informer's side: take registrations until every row is there.
  auto received = runtime.block_on([](platform::QueueReceiver<RegistrationInfo>& rx)
                                       -> platform::Task<std::vector<RegistrationInfo>> {
    std::vector<RegistrationInfo> all;
    uint64_t rows = 0;
    while (rows < uint64_t{kProducers} * kAppendsEach) {
      auto item = co_await platform::timeout(
          std::chrono::seconds(60), [](auto& r) -> platform::Task<std::optional<RegistrationInfo>> {
            co_return co_await r.recv();
          }(rx));
      // Receiving stops on a 60 s silence or a closed queue, so a lost row ends in a short list
      // instead of a hang.
      if (item.elapsed() || !item.value()) break;
      if (auto* r = std::get_if<InsertRowsRegistrationInfo>(&*item.value())) rows += r->row_count;
      all.push_back(std::move(*item.value()));
    }
    co_return all;
  }(out_rx));
  // The producers are joined only after receiving, because they can finish only while the informer
  // keeps draining the output queue.
  for (auto& p : producers) p.join();
  ASSERT_TRUE(received.ok());

  std::map<int, int> next_of;  // producer -> next expected row index
  std::multiset<int64_t> ids;
  for (RegistrationInfo& item : received.value()) {
    auto& rows = std::get<InsertRowsRegistrationInfo>(item);
    auto payload = rows.take_payload();
    ASSERT_TRUE(payload.ok());
    std::string body = joined(payload.value());
    std::size_t start = 0;
    while (start < body.size()) {
      const std::size_t end = body.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(body.substr(start, end - start).c_str(), "{\"t\":%d,\"i\":%d}", &t, &i),
                2);
      // A missing map entry reads as 0, so each producer's first row must have index 0 and each
      // later row must be the next index.
      EXPECT_EQ(i, next_of[t]) << "producer " << t;
      next_of[t] = i + 1;
      start = end + 1;
    }
    // Ranges come as inclusive pairs, so {5,7} adds 5, 6 and 7.
    for (std::size_t k = 0; k + 1 < rows.future_id_ranges.size(); k += 2) {
      for (int64_t id = rows.future_id_ranges[k]; id <= rows.future_id_ranges[k + 1]; ++id) {
        ids.insert(id);
      }
    }
  }
  for (int t = 0; t < kProducers; ++t) EXPECT_EQ(next_of[t], kAppendsEach);
  EXPECT_EQ(ids.size(), std::size_t{kProducers} * kAppendsEach);
  // When the set and the multiset have the same size, no id came twice.
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(inflight->load(), 0u);
  EXPECT_FALSE(err_rx.try_recv().has_value());

  // Destroying the processor must leave the runtime with no work left.
  processor.reset();
  EXPECT_TRUE(test::wait_until_idle(runtime));
}

}  // namespace
}  // namespace orrery::prod::channel::testing
