// OpenSSL and the runtimes at process exit. The runtimes' threads are never
// joined, so they may be building a batch (OpenSSL's ciphers and random
// bytes) or driving TLS connections while the process's exit handlers run.
// Each case runs in a child process of its own. Also built under
// ThreadSanitizer.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task_state.h"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;

void exit_with_3() { ::_exit(3); }

// A process of the library that exits normally never runs OpenSSL's global
// cleanup, even when it initialises OpenSSL the ordinary way (which would
// register the cleanup had the library not initialised it first; an
// initialisation that asks for nothing does nothing): the handler below
// would end it with status 3.
TEST(ProcessExitTest, OpenSslIsNotTornDownWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) ::_exit(2);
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

Task<void> spin(std::atomic<bool>* stop) {
  while (!stop->load()) co_await yield_now();
}

// Waits up to `limit` for the child `pid`: its exit status, 128 + the
// signal's number when a signal ended it, or -1 (the child is killed) when it
// is still running.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A child forked from a process whose runtimes are busy has none of their
// threads, and any of their locks may have been copied held. When OpenSSL's
// cleanup runs in the child (it does at exit when the host set OpenSSL up
// first), the stop must leave the parent's runtimes alone: not wait the
// stop's whole limit (5 s) for threads that are not there, nor block on a
// copied lock. What the child inherited ends at once: a task it spawns ends
// as aborted without running, and letting go of a long-lived task queues
// nothing. Twenty children, forked while the workers and the I/O thread post
// to each other all the time.
TEST(ProcessExitTest, AForkedChildLeavesItsParentsRuntimesAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto runtime = std::move(Runtime::create(2)).value();
        RuntimeHandle handle = runtime->handle();
        std::atomic<bool> stop{false};
        std::vector<JoinHandle<void>> spinners;
        for (int i = 0; i < 4; ++i) spinners.push_back(handle.spawn(spin(&stop)));
        auto long_lived = std::make_unique<AbortOnDrop<void>>(handle.spawn(spin(&stop)));
        for (int child = 0; child < 20; ++child) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            std::atomic<bool> ran{false};
            auto outcome = handle.block_on(mark(&ran));
            if (outcome.ok() || ran.load()) ::_exit(6);
            long_lived.reset();
            OPENSSL_cleanup();
            ::_exit(0);
          }
          // Twice the time a child normally takes under a sanitizer on a busy
          // machine, and well below the stop's limit.
          const int status = wait_child(pid, 4s);
          if (status != 0) ::_exit(status < 0 ? 7 : 8);
        }
        stop.store(true);
        for (auto& s : spinners) (void)s.join_blocking();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

Task<void> wait_forever(OneshotReceiver<int> never) { (void)co_await never.recv(); }

#ifndef __SANITIZE_THREAD__
// Parks owning a parked task, once it said so.
Task<void> parked_owner(Notify* never, OneshotSender<int> parked) {
  AbortOnDrop<void> owned(RuntimeHandle::current().spawn(
      [](Notify* n) -> Task<void> { co_await n->notified(); }(never)));
  parked.send(1);
  co_await never->notified();
}

// Makes an owner of a parked task and aborts it: its frames abort the task
// it owns, and its end waits for that task's, an edge of the process-wide
// hold graph, made and taken out under the graph's lock.
Task<void> abort_an_owner(Notify* never) {
  auto [tx, rx] = oneshot<int>();
  auto owner = RuntimeHandle::current().spawn(parked_owner(never, std::move(tx)));
  (void)co_await rx.recv();
  owner.abort();
  (void)co_await owner;
}

// A child forked while a thread of the parent holds the hold graph's lock,
// as a worker does while an aborted owner's frames abort what it owned,
// starts a runtime of its own and aborts an owner there: the hold its
// frames make must not wait for the lock copied held. The parent has a
// runtime (and so its fork handlers) of its own. The exit status: 0, 100
// when the child was still running after the limit, or the child's.
int child_makes_a_hold_while_the_parent_holds_the_graph() {
  auto runtime = std::move(Runtime::create(2)).value();
  Notify never;
  if (!runtime->handle().block_on(abort_an_owner(&never)).ok()) return 3;
  std::atomic<bool> held{false};
  // No allocation while the lock is held, and no other thread allocating at
  // the fork: a sanitizer's allocator lock copied held would block the
  // child for a reason of its own.
  std::thread holder([&held] {
    detail::lock_hold_graph_for_fork();
    held.store(true);
    std::this_thread::sleep_for(300ms);
    detail::unlock_hold_graph_after_fork();
  });
  while (!held.load()) std::this_thread::yield();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto own = std::move(Runtime::create(1)).value();
    Notify own_never;
    ::_exit(own->handle().block_on(abort_an_owner(&own_never)).ok() ? 0 : 4);
  }
  holder.join();
  const int status = wait_child(pid, 4s);
  return status < 0 ? 100 : status;
}

// ThreadSanitizer ends a child that starts threads after a fork of a
// process with threads, so this case runs under the other sanitizers only.
TEST(ProcessExitTest, AChildForkedWhileTheHoldGraphIsLockedMakesHoldsOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(child_makes_a_hold_while_the_parent_holds_the_graph()),
              ::testing::ExitedWithCode(0), "");
}
#endif

// After OpenSSL's cleanup stopped the runtimes, nothing runs any more: a host
// thread blocked on a task wakes with the runtime's error instead of waiting
// forever, and a later blocking call fails at once. The child's exit status:
// 0, or which of these did not hold.
int block_across_openssl_cleanup() {
  auto runtime = std::move(Runtime::create(2)).value();
  RuntimeHandle handle = runtime->handle();
  // Senders kept and never used: both tasks wait for good.
  auto first = oneshot<int>();
  auto second = oneshot<int>();
  std::atomic<int> blocked_outcome{0};  // 1: ok, 2: error
  std::thread blocked([&handle, &blocked_outcome, rx = std::move(first.second)]() mutable {
    auto outcome = handle.block_on(wait_forever(std::move(rx)));
    blocked_outcome.store(outcome.ok() ? 1 : 2);
  });
  JoinHandle<void> pending = handle.spawn(wait_forever(std::move(second.second)));
  while (handle.num_alive_tasks() < 2) std::this_thread::yield();
  OPENSSL_cleanup();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (blocked_outcome.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (blocked_outcome.load() != 2) ::_exit(3);  // the thread may still be blocked
  blocked.join();
  if (!pending.is_finished()) return 4;
  auto joined = pending.join_blocking();
  if (!joined.ok() || !joined.value().is_aborted()) return 5;
  std::atomic<bool> ran{false};
  if (handle.block_on(mark(&ran)).ok() || ran.load()) return 6;
  return 0;
}

TEST(ProcessExitTest, BlockingCallsEndOnceOpenSslCleanupStoppedTheRuntimes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(block_across_openssl_cleanup()), ::testing::ExitedWithCode(0), "");
}

// A forked child that lets go of a runtime it inherited (a program that
// forks with a runtime in scope and returns from it) neither waits for a
// task that was alive at the fork, which never ends there, nor joins the
// parent's threads, which do not exist there. The child's exit status: 0,
// or 100 when it was still running after the limit, or 128 + the signal
// that ended it.
int let_go_of_inherited_runtime(bool task_alive_at_fork) {
  auto runtime = std::move(Runtime::create(2)).value();
  auto [never_sent, never] = oneshot<int>();
  JoinHandle<void> parked;
  if (task_alive_at_fork) {
    parked = runtime->handle().spawn(wait_forever(std::move(never)));
    while (runtime->handle().num_alive_tasks() < 1) std::this_thread::yield();
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    runtime.reset();
    ::_exit(0);
  }
  const int status = wait_child(pid, 4s);
  runtime.reset();
  return status < 0 ? 100 : status;
}

TEST(ProcessExitTest, AForkedChildLetsGoOfTheRuntimeItInheritedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool task_alive_at_fork : {true, false}) {
    SCOPED_TRACE(task_alive_at_fork ? "a task alive at the fork" : "no task alive at the fork");
    EXPECT_EXIT(std::exit(let_go_of_inherited_runtime(task_alive_at_fork)),
                ::testing::ExitedWithCode(0), "");
  }
}

// The error of a blocking call on a runtime that cannot run anything in
// this process says why, so a host's user can tell a misuse from a fault:
// in a process forked from the one that started it (a child, or a child's
// child), that the runtime belongs to that process (by its pid) and how a
// worker streams on its own; after OpenSSL's cleanup, that OpenSSL's state
// was torn down, which a host may also do without exiting. The process's
// exit status: 0, or which text was wrong (the text is printed).
enum class RunsNothing { AfterOpenSslCleanup, InAForkedChild, InAForkedGrandchild };

int blocking_call_error_says_why(RunsNothing where) {
  auto runtime = std::move(Runtime::create(2)).value();
  RuntimeHandle handle = runtime->handle();
  std::atomic<bool> ran{false};
  if (where == RunsNothing::AfterOpenSslCleanup) {
    OPENSSL_cleanup();
    auto outcome = handle.block_on(mark(&ran));
    if (outcome.ok() || ran.load()) return 3;
    const std::string text = outcome.error().display();
    std::puts(text.c_str());
    for (const char* wrong : {"process is exiting", "aborted before it completed"}) {
      if (text.find(wrong) != std::string::npos) return 4;
    }
    const bool says_why =
        text.find("stopped because OpenSSL's global state was torn down") != std::string::npos &&
        text.find("at the process's exit or called by the host") != std::string::npos;
    return says_why ? 0 : 4;
  }
  const std::string starter = std::to_string(::getpid());
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (where == RunsNothing::InAForkedGrandchild) {
      const pid_t grandchild = ::fork();
      if (grandchild != 0) {
        const int status = wait_child(grandchild, 4s);
        ::_exit(status < 0 ? 100 : status);
      }
    }
    auto outcome = handle.block_on(mark(&ran));
    if (outcome.ok() || ran.load()) ::_exit(3);
    const std::string text = outcome.error().display();
    std::puts(text.c_str());
    std::fflush(stdout);
    const std::string self = std::to_string(::getpid());
    for (const std::string& part :
         {"started by process " + starter,
          "(" + self + ") is a child forked from it, directly or not,", std::string("'spawn'"),
          std::string("fork it before the library's bootstrap")}) {
      if (text.find(part) == std::string::npos) ::_exit(4);
    }
    ::_exit(text.find("aborted before it completed") == std::string::npos ? 0 : 5);
  }
  const int status = wait_child(pid, 8s);
  return status < 0 ? 100 : status;
}

TEST(ProcessExitTest, ABlockingCallOnARuntimeThatRunsNothingHereSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<RunsNothing, const char*> cases[] = {
      {RunsNothing::AfterOpenSslCleanup, "after OpenSSL's cleanup"},
      {RunsNothing::InAForkedChild, "in a forked child"},
      {RunsNothing::InAForkedGrandchild, "in a child of a forked child"},
  };
  for (const auto& [where, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(std::exit(blocking_call_error_says_why(where)), ::testing::ExitedWithCode(0), "");
  }
}

Task<void> inside_host_call(std::mutex* host, std::atomic<bool>* entered,
                            std::atomic<bool>* came_back) {
  {
    HostCallScope host_call;
    entered->store(true);
    // Stands for a host that blocks the thread inside its callback while it
    // exits (a JVM does): here, until the test lets it go.
    std::lock_guard wait_for_host(*host);
  }
  came_back->store(true);
  co_return;
}

// A worker inside a host's callback is not waited for by the exit-time stop;
// when the callback returns after the stop, the worker parks there instead
// of running on.
TEST(ProcessExitTest, AThreadInsideAHostCallIsNotWaitedForAndParksWhenItComesBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto runtime = std::move(Runtime::create(2)).value();
        RuntimeHandle handle = runtime->handle();
        std::mutex host;
        std::unique_lock host_blocks(host);
        std::atomic<bool> entered{false};
        std::atomic<bool> came_back{false};
        auto call = handle.spawn(inside_host_call(&host, &entered, &came_back));
        while (!entered.load()) std::this_thread::yield();
        const auto started = std::chrono::steady_clock::now();
        OPENSSL_cleanup();
        // The stop waits up to 5 s for a thread that did not leave its loop.
        if (std::chrono::steady_clock::now() - started > 3s) ::_exit(3);
        host_blocks.unlock();
        std::this_thread::sleep_for(200ms);
        if (came_back.load()) ::_exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orrery::platform
