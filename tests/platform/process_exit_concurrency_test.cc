// OpenSSL and the runtimes at process exit. The runtimes' threads are never
// joined, so they may be building a batch (OpenSSL's ciphers and random
// bytes) or driving TLS connections while the process's exit handlers run.
// Each case runs in a child process of its own. Also built under
// ThreadSanitizer.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/runtime/runtime.h"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;

void exit_with_3() { ::_exit(3); }

// A process of the library that exits normally never runs OpenSSL's global
// cleanup: the handler below would end it with status 3.
TEST(ProcessExitTest, OpenSslIsNotTornDownWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (OPENSSL_atexit(&exit_with_3) != 1) ::_exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

Task<void> busy_for(std::chrono::milliseconds how_long, std::atomic<bool>* started,
                    std::atomic<bool>* finished) {
  started->store(true);
  // Stands for a batch being compressed and encrypted: a worker busy inside
  // one handler, without an await.
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
  }
  finished->store(true);
  co_return;
}

Task<void> mark(std::atomic<bool>* ran) {
  ran->store(true);
  co_return;
}

// When OpenSSL's cleanup runs anyway (a host set OpenSSL up before the
// library, or calls the cleanup itself), it first stops every runtime: the
// handler a worker is running finishes before the cleanup goes on, and
// nothing runs afterwards.
TEST(ProcessExitTest, OpenSslCleanupFirstWaitsForTheRuntimesAndStopsThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto runtime = std::move(Runtime::create(2)).value();
        RuntimeHandle handle = runtime->handle();
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        std::atomic<bool> late_ran{false};
        auto busy = handle.spawn(busy_for(300ms, &started, &finished));
        while (!started.load()) std::this_thread::yield();
        OPENSSL_cleanup();
        if (!finished.load()) ::_exit(4);  // freed under a running handler
        auto late = handle.spawn(mark(&late_ran));
        std::this_thread::sleep_for(100ms);
        if (late_ran.load()) ::_exit(5);  // the runtime went on running
        // Its destructor neither waits for tasks nor joins parked threads.
        runtime.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orrery::platform
