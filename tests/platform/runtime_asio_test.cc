#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "platform/runtime/asio_runtime.h"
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

}  // namespace
}  // namespace orrery::platform
