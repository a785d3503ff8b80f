// Readers of the process-information snapshot against a writer publishing in
// a loop: every read is one whole snapshot (never a mix of two), and reads
// see newer snapshots over time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/snapshot_channel.h"
#include "util/process_info_provider.h"

namespace orrery::util {
namespace {

// Every field derived from one counter, so a torn read shows.
ProcessInfo numbered(uint64_t n) {
  ProcessInfo info;
  info.process_used_memory_bytes = n;
  info.process_total_memory_bytes = n * 2;
  info.pod_used_memory_bytes = n * 3;
  info.pod_total_memory_bytes = n * 4;
  info.system_used_memory_bytes = n * 5;
  info.system_total_memory_bytes = n * 6;
  info.cpu_usage_percent = static_cast<float>(n % 1000);
  info.num_workers = n + 1;
  info.queue_depth = n + 2;
  info.allocator_stats.retained_bytes = n * 7;
  return info;
}

TEST(SnapshotConcurrency, ReadersNeverSeeATornSnapshot) {
  auto [sender, receiver] = platform::snapshot_channel(numbered(0));
  constexpr uint64_t kWrites = 200000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([rx = receiver, &done, &torn] {
      uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const ProcessInfo info = rx.borrow();
        const uint64_t n = info.process_used_memory_bytes;
        if (!(info == numbered(n)) || n < last) torn.fetch_add(1);
        last = n;
      }
    });
  }
  std::thread writer([tx = sender]() mutable {
    for (uint64_t n = 1; n <= kWrites; ++n) ASSERT_TRUE(tx.send(numbered(n)));
  });
  writer.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(receiver.borrow(), numbered(kWrites));
  EXPECT_EQ(receiver.version(), kWrites);
}

TEST(SnapshotConcurrency, SendWithoutReceiversIsRefused) {
  auto [sender, receiver] = platform::snapshot_channel(numbered(1));
  {
    auto copy = receiver;
    auto gone = std::move(receiver);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(numbered(2)));
  auto again = sender.subscribe();
  EXPECT_TRUE(sender.send(numbered(3)));
  EXPECT_EQ(again.borrow(), numbered(3));
}

}  // namespace
}  // namespace orrery::util
