// Cost of reading the process-information snapshot (what the memory
// backpressure check does on every append) while a writer publishes new
// snapshots in a tight loop, far more often than the refresh task does.
//
// Prints ns per read for 1 and 3 reader threads, quiet and under a writer,
// for the snapshot channel and, for reference, for the mutex-guarded watch
// channel of the runtime; and the allocations made by reads (none expected).
//
// usage: process_info_snapshot_bench [--smoke]
//   --smoke  50 ms per case instead of 400 ms, to check that it works

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/runtime/snapshot_channel.h"
#include "platform/runtime/watch.h"
#include "util/process_info_provider.h"

namespace {

// Allocations made by the calling thread.
thread_local uint64_t t_allocations = 0;

}  // namespace

// Counts every allocation of the program, to show that a read makes none.
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using orrery::util::ProcessInfo;
std::chrono::milliseconds g_run{400};

ProcessInfo numbered(uint64_t n) {
  ProcessInfo info;
  info.process_used_memory_bytes = n;
  info.system_total_memory_bytes = n * 2;
  return info;
}

struct Figures {
  double ns_per_read;
  uint64_t allocations;
  uint64_t writes;
};

// `read()` on `readers` threads for g_run, with a writer calling `write(n)`
// in a loop when `with_writer`.
template <class Read, class Write>
Figures measure(int readers, bool with_writer, Read read, Write write) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> sink{0};
  std::atomic<uint64_t> allocations{0};
  std::thread writer;
  if (with_writer) {
    writer = std::thread([&] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) write(++n);
      writes = n;
    });
  }
  std::vector<std::thread> threads;
  std::vector<double> ns(static_cast<std::size_t>(readers));
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      uint64_t count = 0;
      uint64_t local = 0;
      const uint64_t allocations_before = t_allocations;
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < g_run) {
        for (int i = 0; i < 1000; ++i) local += read().process_used_memory_bytes;
        count += 1000;
      }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      ns[static_cast<std::size_t>(r)] =
          std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
      allocations += t_allocations - allocations_before;
      reads += count;
      sink += local;
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  if (writer.joinable()) writer.join();
  double total = 0;
  for (double v : ns) total += v;
  return {total / readers, allocations.load(), writes.load()};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") != 0) {
      std::fprintf(stderr, "usage: process_info_snapshot_bench [--smoke]\n");
      return 2;
    }
    g_run = std::chrono::milliseconds(50);
  }
  auto [tx, rx] = orrery::platform::snapshot_channel(numbered(0));
  auto [wtx, wrx] = orrery::platform::watch_channel(numbered(0));
  std::printf("ProcessInfo: %zu bytes; %lld ms per case\n", sizeof(ProcessInfo),
              static_cast<long long>(g_run.count()));
  std::printf("%-46s %8s %10s %12s %10s\n", "case", "readers", "ns/read", "writes", "allocs");
  for (int readers : {1, 3}) {
    for (bool with_writer : {false, true}) {
      const Figures ours = measure(
          readers, with_writer, [&rx = rx] { return rx.borrow(); },
          [&tx = tx](uint64_t n) { tx.send(numbered(n)); });
      const Figures locked = measure(
          readers, with_writer, [&wrx = wrx] { return wrx.borrow(); },
          [&wtx = wtx](uint64_t n) { wtx.send(numbered(n)); });
      const char* what = with_writer ? "under a publishing writer" : "quiet";
      std::printf("snapshot channel, %-28s %8d %10.1f %12llu %10llu\n", what, readers,
                  ours.ns_per_read, static_cast<unsigned long long>(ours.writes),
                  static_cast<unsigned long long>(ours.allocations));
      std::printf("mutex watch,      %-28s %8d %10.1f %12llu %10llu\n", what, readers,
                  locked.ns_per_read, static_cast<unsigned long long>(locked.writes),
                  static_cast<unsigned long long>(locked.allocations));
      std::printf("  ratio mutex watch / snapshot channel: %.2f\n",
                  locked.ns_per_read / ours.ns_per_read);
    }
  }
  return 0;
}
