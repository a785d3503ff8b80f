#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/oneshot.h"

namespace orrery::platform {
namespace {

// How an I/O layer hands a completion to a waiting task: the Asio handler
// runs on a worker and fulfils a oneshot; the task resumes through the
// runtime.
Task<int> wait_for_io(RuntimeHandle rt) {
  auto [tx, rx] = oneshot<int>();
  auto timer = std::make_shared<boost::asio::steady_timer>(asio_executor(rt));
  timer->expires_after(std::chrono::milliseconds(1));
  timer->async_wait([timer, tx = std::make_shared<OneshotSender<int>>(std::move(tx))](
                        const boost::system::error_code& ec) { (void)tx->send(ec ? -1 : 42); });
  auto got = co_await rx.recv();
  co_return got.value_or(-2);
}

TEST(RuntimeAsio, HandlersRunOnTheWorkersAndWakeTasksThroughOneshots) {
  auto rt = std::move(Runtime::create(2)).value();
  EXPECT_EQ(rt->handle().block_on(wait_for_io(rt->handle())).value(), 42);

  auto [tx, rx] = oneshot<bool>();
  boost::asio::post(asio_context(rt->handle()),
                    [tx = std::make_shared<OneshotSender<bool>>(std::move(tx))] {
                      (void)tx->send(RuntimeHandle::current().valid());
                    });
  auto on_worker = rt->handle().block_on([](OneshotReceiver<bool> r) -> Task<bool> {
    co_return (co_await r.recv()).value_or(false);
  }(std::move(rx)));
  EXPECT_TRUE(on_worker.value());
}

// What a handler on the I/O thread saw of the thread it ran on.
struct IoThreadView {
  std::string name;
  bool on_io_thread = false;
  bool is_worker = true;
  bool block_on_refused = false;
};

TEST(RuntimeAsio, IoHandlersRunOnTheRuntimesOwnIoThreadWhichRunsNoTaskAndNeverBlocks) {
  auto rt = std::move(Runtime::create(2)).value();
  const RuntimeHandle handle = rt->handle();
  EXPECT_FALSE(on_io_thread(handle));

  auto seen = std::make_shared<std::promise<IoThreadView>>();
  std::future<IoThreadView> future = seen->get_future();
  boost::asio::post(asio_io_context(handle), [handle, seen] {
    IoThreadView view;
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    view.name = name;
    view.on_io_thread = on_io_thread(handle);
    view.is_worker = RuntimeHandle::current().valid();
    view.block_on_refused = !handle.block_on([]() -> Task<void> { co_return; }()).ok();
    seen->set_value(std::move(view));
  });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const IoThreadView view = future.get();
  EXPECT_EQ(view.name, "cv-io");
  EXPECT_TRUE(view.on_io_thread);
  EXPECT_FALSE(view.is_worker);
  EXPECT_TRUE(view.block_on_refused);
}

// The runtime's timers are driven from the I/O thread, so a deadline wakes its
// task as soon as a worker is free, even when every worker was busy at the
// deadline itself (nobody was left to poll for it before). The sleeper must
// still be waiting when the one worker gets busy: on a slow machine a short
// sleep may be over before its task ever parks, so the sleep grows until it
// was.
TEST(RuntimeAsio, ATimerFiresWhileEveryWorkerIsBusy) {
  auto rt = std::move(Runtime::create(1)).value();
  const RuntimeHandle handle = rt->handle();
  bool checked = false;
  for (auto nap = std::chrono::milliseconds(1); !checked && nap <= std::chrono::seconds(4);
       nap *= 4) {
    std::atomic<bool> fired{false};
    JoinHandle<void> sleeper =
        handle.spawn([](std::atomic<bool>* f, std::chrono::milliseconds d) -> Task<void> {
          co_await sleep(d);
          f->store(true);
        }(&fired, nap));
    // Holds the one worker until the timer's wake-up is queued behind it;
    // none when the sleep was over before this task started.
    JoinHandle<std::optional<std::size_t>> holder =
        handle.spawn([](RuntimeHandle h, std::atomic<bool>* f) -> Task<std::optional<std::size_t>> {
          if (f->load()) co_return std::nullopt;
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (h.num_queued_tasks() == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
          }
          co_return h.num_queued_tasks();
        }(handle, &fired));
    auto queued = holder.join_blocking();
    ASSERT_TRUE(queued.ok() && queued->is_completed());
    ASSERT_TRUE(sleeper.join_blocking().ok());
    EXPECT_TRUE(fired.load());
    if (!queued->value()) continue;
    checked = true;
    EXPECT_GT(*queued->value(), 0u) << "the deadline passed while the worker was busy, unnoticed";
  }
  EXPECT_TRUE(checked) << "the sleeper never waited long enough to be checked";
}

TEST(RuntimeAsio, CpuBoundStepsGetOnePermitFewerThanWorkers) {
  struct Case {
    std::size_t workers;
    uint64_t permits;
  };
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{8, 7}}) {
    auto rt = std::move(Runtime::create(c.workers)).value();
    EXPECT_EQ(cpu_bound_permits(rt->handle()).available_permits(), c.permits)
        << c.workers << " workers";
  }
}

}  // namespace
}  // namespace orrery::platform
