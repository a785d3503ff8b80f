/*
 * Gives tests one process-wide runtime and two host-side waits on it. wait_until_idle spawns one
 * barrier task per worker in each round and joins them all, so a round completes only once every
 * worker is free at the same moment. wait_for_io_thread posts a flag-setting handler to the
 * runtime's asio I/O context and waits on a condition variable for it to run. Both waits keep
 * their shared state in a shared_ptr, so a task or handler that runs after a timeout still touches
 * live memory.
 */
#include "support/runtime_for_test.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/runtime/asio_runtime.h"
#include "util/runtime.h"

namespace orrery::test {

platform::RuntimeHandle ensure_global_runtime_for_test() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A runtime already initialised elsewhere in the process is reused rather than built a second
    // time.
    if (util::runtime::get_handle().ok()) return;
    auto status = util::runtime::initialize(std::nullopt);
    if (!status.ok()) {
      std::fprintf(stderr, "cannot start the test runtime: %s\n", status.error().display().c_str());
      std::abort();
    }
  });
  auto handle = util::runtime::get_handle();
  if (!handle.ok()) std::abort();
  return handle.value();
}

namespace {

// Every worker of the runtime meets here at once.
struct WorkerBarrier {
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t expected = 0;
  std::size_t arrived = 0;
  std::chrono::steady_clock::time_point deadline;

  // Blocks the worker until every worker arrived; false past the deadline.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex);
    // The last arrival wakes the others; earlier ones sleep in wait_until, whose predicate makes
    // it return false only when the deadline passes before everyone is in.
    if (++arrived == expected) all_in.notify_all();
    return all_in.wait_until(lock, deadline, [&] { return arrived >= expected; });
  }
};

platform::Task<bool> meet(std::shared_ptr<WorkerBarrier> barrier) {
  co_return barrier->arrive_and_wait();
}

}  // namespace

bool wait_until_idle(const platform::RuntimeHandle& runtime, int rounds,
                     std::chrono::milliseconds limit) {
  // One deadline spans all rounds, so `limit` bounds the whole call, not each round.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int round = 0; round < rounds; ++round) {
    // A fresh barrier is needed each round because `arrived` is never reset.
    auto barrier = std::make_shared<WorkerBarrier>();
    barrier->expected = runtime.num_workers();
    barrier->deadline = deadline;
    std::vector<platform::JoinHandle<bool>> workers;
    workers.reserve(barrier->expected);
    for (std::size_t i = 0; i < barrier->expected; ++i) {
      workers.push_back(runtime.spawn(meet(barrier)));
    }
    bool met = true;
    for (auto& worker : workers) {
      // Every handle is joined even after a failed one, so no barrier task is left running when
      // this returns false.
      auto joined = worker.join_blocking();
      met = met && joined.ok() && joined.value().is_completed() && joined.value().value();
    }
    if (!met) return false;
  }
  return true;
}

bool wait_for_io_thread(const platform::RuntimeHandle& runtime, std::chrono::milliseconds limit) {
  struct Passed {
    std::mutex mutex;
    std::condition_variable cv;
    bool passed = false;
  };
  // Shared with the posted handler so the state stays valid if the wait below times out first.
  auto passed = std::make_shared<Passed>();
  boost::asio::post(platform::asio_io_context(runtime), [passed] {
    {
      std::lock_guard lock(passed->mutex);
      passed->passed = true;
    }
    passed->cv.notify_all();
  });
  std::unique_lock lock(passed->mutex);
  return passed->cv.wait_for(lock, limit, [&] { return passed->passed; });
}

}  // namespace orrery::test
