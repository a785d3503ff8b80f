// Throughput of the bounded MPSC queue: 4 producers, one draining task.
//
// Prints items/s for producers that are runtime tasks awaiting `send`, and
// for host threads using `try_send` (yielding while the queue is full), plus
// the ratio to a single thread pushing and popping the same queue without
// contention, measured in the same run. Exits with 1 when the consumer did
// not receive every item.
//
// usage: mpsc_queue_bench [--smoke]
//   --smoke  a short run (100k items per producer) that only checks it works

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"

namespace {

using orrery::platform::bounded_queue;
using orrery::platform::QueueReceiver;
using orrery::platform::QueueSender;
using orrery::platform::Runtime;
using orrery::platform::Task;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr uint64_t kFullPerProducer = 2'500'000;
constexpr uint64_t kSmokePerProducer = 100'000;
constexpr std::size_t kCapacity = 1024;
constexpr std::size_t kBatch = 256;

uint64_t g_per_producer = kFullPerProducer;
bool g_lost = false;

void check_items(uint64_t items) {
  if (items == kProducers * g_per_producer) return;
  std::fprintf(stderr, "lost items: %lu of %lu\n", kProducers * g_per_producer - items,
               kProducers * g_per_producer);
  g_lost = true;
}

Task<uint64_t> drain(QueueReceiver<uint64_t> rx) {
  uint64_t count = 0;
  uint64_t checksum = 0;
  std::vector<uint64_t> batch;
  batch.reserve(kBatch);
  while (co_await rx.recv_many(batch, kBatch) > 0) {
    count += batch.size();
    for (uint64_t v : batch) checksum += v;
    batch.clear();
  }
  if (checksum == 0) std::fputs("empty run\n", stderr);
  co_return count;
}

Task<void> produce(QueueSender<uint64_t> tx, uint64_t count) {
  for (uint64_t i = 1; i <= count; ++i) {
    if (co_await tx.send(i)) co_return;
  }
}

double items_per_second(uint64_t items, Clock::duration d) {
  return static_cast<double>(items) / std::chrono::duration<double>(d).count();
}

double run_task_producers(Runtime& rt) {
  auto [tx, rx] = bounded_queue<uint64_t>(kCapacity);
  const auto start = Clock::now();
  auto consumer = rt.handle().spawn(drain(std::move(rx)));
  for (int p = 0; p < kProducers; ++p) rt.handle().spawn(produce(tx, g_per_producer));
  { auto gone = std::move(tx); }
  const uint64_t items = consumer.join_blocking().value().value();
  const auto took = Clock::now() - start;
  check_items(items);
  return items_per_second(items, took);
}

double run_host_producers(Runtime& rt) {
  auto [tx, rx] = bounded_queue<uint64_t>(kCapacity);
  const auto start = Clock::now();
  auto consumer = rt.handle().spawn(drain(std::move(rx)));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = tx]() mutable {
      for (uint64_t i = 1; i <= g_per_producer;) {
        if (sender.try_send(i)) {
          std::this_thread::yield();
        } else {
          ++i;
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();
  const uint64_t items = consumer.join_blocking().value().value();
  const auto took = Clock::now() - start;
  check_items(items);
  return items_per_second(items, took);
}

double run_uncontended() {
  auto [tx, rx] = bounded_queue<uint64_t>(kCapacity);
  const uint64_t items = kProducers * g_per_producer;
  uint64_t sum = 0;
  const auto start = Clock::now();
  for (uint64_t i = 1; i <= items; ++i) {
    (void)tx.try_send(i);
    sum += *rx.try_recv();
  }
  const auto took = Clock::now() - start;
  if (sum == 0) std::fputs("empty run\n", stderr);
  return items_per_second(items, took);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") != 0) {
      std::fprintf(stderr, "usage: mpsc_queue_bench [--smoke]\n");
      return 2;
    }
    g_per_producer = kSmokePerProducer;
  }
  // Producers and the consumer each get a worker.
  auto rt = Runtime::create(kProducers + 1);
  if (!rt.ok()) return 1;
  const double baseline = run_uncontended();
  const double tasks = run_task_producers(*rt.value());
  const double hosts = run_host_producers(*rt.value());
  std::printf("mpsc queue, %d producers x %lu items, capacity %zu, batch %zu\n", kProducers,
              g_per_producer, kCapacity, kBatch);
  std::printf("  single thread, uncontended try_send+try_recv: %12.0f items/s\n", baseline);
  std::printf("  producer tasks (co_await send) -> 1 task:     %12.0f items/s (%.2fx)\n", tasks,
              tasks / baseline);
  std::printf("  producer threads (try_send)     -> 1 task:     %12.0f items/s (%.2fx)\n", hosts,
              hosts / baseline);
  return g_lost ? 1 : 0;
}
