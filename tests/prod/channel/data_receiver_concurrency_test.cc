// The in-flight byte count under appends from several host threads while the
// processor's side takes entries off: an entry is never taken off before its
// bytes were counted in, so the count never drops below what is queued (an
// unsigned count would wrap), and every refused append gives its bytes back.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

#include "pipeline_fixture.h"
#include "prod/channel/data_receiver.h"

namespace orrery::prod::channel::testing {
namespace {

TEST(DataReceiverConcurrencyTest, InflightCountNeverWrapsWhileTheProcessorDrains) {
  recorder();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  platform::ManualClock clock;
  util::Config config = util::Config::defaults();
  config.max_append_bytes_to_buffer = 64 * 1024;  // some appends are refused
  auto inflight = std::make_shared<std::atomic<uint64_t>>(0);
  auto [in_tx, in_rx] = platform::bounded_queue<DataEntry>(256);  // some find it full
  auto [kick_tx, kick_rx] = platform::watch_channel(clock.now());
  auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
  DataReceiver receiver(channel_id("inflight_race"), config, std::move(in_tx), inflight,
                        std::move(kick_tx), std::move(err_tx), platform::metrics::Gauge(),
                        /*is_elastic=*/true, clock);

  std::atomic<bool> producing{true};
  std::atomic<uint64_t> wrapped{0};
  std::atomic<uint64_t> admitted_bytes{0};
  uint64_t taken_bytes = 0;
  std::thread consumer([&] {
    auto take = [&] {
      while (auto entry = in_rx.try_recv()) {
        const uint64_t length = std::get<DataEntryInMemory>(*entry).byte_length();
        const uint64_t before = inflight->fetch_sub(length);
        if (before < length) wrapped.fetch_add(1);
        taken_bytes += length;
      }
    };
    while (producing.load()) take();
    take();
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t length = 1 + static_cast<uint64_t>((i * 7 + t * 13) % 200);
        util::Status status = receiver.append_bytes(util::ByteArray(length, 'r'), 1, std::nullopt,
                                                    std::nullopt, clock.wall_now(), std::nullopt);
        if (status.ok()) admitted_bytes.fetch_add(length);
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  consumer.join();

  EXPECT_EQ(wrapped.load(), 0u);
  EXPECT_EQ(taken_bytes, admitted_bytes.load());
  EXPECT_EQ(inflight->load(), 0u) << "refused appends gave their bytes back";
  EXPECT_GT(admitted_bytes.load(), 0u);
}

}  // namespace
}  // namespace orrery::prod::channel::testing
