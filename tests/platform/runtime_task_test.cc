/*
 * Tests the coroutine task runtime on multi-worker and single-worker setups. Covered: long and
 * deep await chains; exceptions reaching awaiters or ending a task as panicked; joining spawned
 * tasks; how aborts behave; block_on refused on a worker; runtime teardown; and waiting on TaskEnd
 * values. Many tests use parked_outer and parked_deep. That pair signals through a oneshot once
 * its inner frame has started, then parks on a Notify nobody notifies. Each frame holds a Guard,
 * so `destroyed` reaching 2 means both frames of the chain were destroyed.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime_test_util.h"
#include "support/eventually.h"

namespace orrery::platform {
namespace {

constexpr const char* kLogTarget = "core::test::runtime";

// Two workers by default. A failed create is recorded as a test failure before the result is
// unwrapped.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 2) {
  auto rt = Runtime::create(threads);
  EXPECT_TRUE(rt.ok());
  return std::move(rt).value();
}

// Finishes without suspending, so each co_await of it completes synchronously.
Task<int> add(int a, int b) { co_return a + b; }

// Makes n sequential awaits that each add 1, so the result equals n, as in 200000 -> 200000.
Task<int> sum_to(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total = co_await add(total, 1);
  co_return total;
}

// Nests `depth` live frames before unwinding; each level adds 1, so recurse(2000) returns 2000.
Task<int> recurse(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await recurse(depth - 1);
}

TEST(RuntimeTask, AwaitChainsOfAnyLengthRunWithoutGrowingTheStack) {
  auto rt = make_runtime();
  // A long loop of awaits that complete synchronously: symmetric transfer
  // keeps the stack flat.
  auto r = rt->handle().block_on(sum_to(200000));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 200000);
  // 2000 frames are suspended at once, unlike the flat loop above.
  auto deep = rt->handle().block_on(recurse(2000));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep.value(), 2000);
}

Task<int> throws_after_await() {
  // Yielding first makes the throw happen after the task has suspended and been resumed by the
  // runtime.
  co_await yield_now();
  throw std::runtime_error("boom");
}

Task<std::string> catches_child_exception() {
  try {
    // The child's exception is rethrown at this co_await, so the catch here sees the child's
    // "boom".
    co_await throws_after_await();
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not thrown";
}

TEST(RuntimeTask, ExceptionsReachTheAwaiterAndEndASpawnedTaskAsPanicked) {
  auto rt = make_runtime();
  auto caught = rt->handle().block_on(catches_child_exception());
  ASSERT_TRUE(caught.ok());
  EXPECT_EQ(caught.value(), "caught boom");

  // Captures log lines so the test can check that an escaping exception is also logged.
  logging::CaptureForTest capture;
  // Nothing catches here, so block_on returns an error carrying the exception's message.
  auto escaped = rt->handle().block_on(throws_after_await());
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().display(),
            "Unexpected failure: The task ended with an exception: boom, source: None");
  EXPECT_TRUE(capture.contains("A task ended with an exception: boom"));

  // A spawned task that throws still joins ok; its result reports panicked with the exception
  // text.
  auto joined = rt->handle().spawn(throws_after_await()).join_blocking();
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined.value().is_panicked());
  EXPECT_EQ(joined.value().panic_message(), "boom");
}

Task<int> join_both(RuntimeHandle rt) {
  // Both tasks are spawned before either is awaited, so they can run on the two workers at once.
  // Sum: 100 + 50 = 150.
  auto a = rt.spawn(sum_to(100));
  auto b = rt.spawn(sum_to(50));
  auto ra = co_await a;
  auto rb = co_await b;
  EXPECT_TRUE(a.is_finished());
  co_return ra.value() + rb.value();
}

TEST(RuntimeTask, SpawnedTasksAreJoinedByAwaitingTheirHandles) {
  auto rt = make_runtime();
  auto r = rt->handle().block_on(join_both(rt->handle()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 150);
}

// Counts its destructions: stands for the RAII guards of a task's frames.
struct Guard {
  // The copy constructor is deleted, so each Guard is destroyed, and counted, exactly once.
  explicit Guard(std::atomic<int>* c) : count(c) {}
  Guard(const Guard&) = delete;
  ~Guard() { count->fetch_add(1); }
  std::atomic<int>* count;
};

Task<void> parked_deep(std::atomic<int>* destroyed, Notify* never, OneshotSender<int> parked) {
  Guard inner(destroyed);
  // Signals only after `inner` exists, so anyone who receives the 1 knows both Guards are live.
  parked.send(1);
  // `never` is never notified in these tests, so only an abort or runtime teardown ends this
  // await.
  co_await never->notified();
}

Task<void> parked_outer(std::atomic<int>* destroyed, Notify* never, OneshotSender<int> parked) {
  // The second Guard: with parked_deep's, `destroyed` reaches 2 once the whole chain is gone.
  Guard outer(destroyed);
  co_await parked_deep(destroyed, never, std::move(parked));
  ADD_FAILURE() << "resumed after abort";
}

Task<bool> wait_parked(OneshotReceiver<int> parked) {
  // True when the sender sent a value, so the task has parked or is about to. False when the
  // sender was dropped unsent.
  co_return (co_await parked.recv()).has_value();
}

TEST(RuntimeTask, AbortDestroysTheWholeFrameChainAndLeavesTheWaitList) {
  auto rt = make_runtime();
  std::atomic<int> destroyed{0};
  Notify never;
  auto [tx, rx] = oneshot<int>();
  auto handle = rt->handle().spawn(parked_outer(&destroyed, &never, std::move(tx)));
  // Waits until the task is known to be parked, so the abort hits a suspended frame chain.
  ASSERT_TRUE(rt->handle().block_on(wait_parked(std::move(rx))).value());
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined.value().is_aborted());
  // Both the suspended inner frame and the outer frame that awaited it were destroyed.
  EXPECT_EQ(destroyed.load(), 2);
  // The aborted waiter left the list: a notification now becomes a permit
  // (it would otherwise have been handed to the dead waiter).
  never.notify_one();
  auto took_permit = rt->handle().block_on([](Notify* n) -> Task<bool> {
    co_await n->notified();
    co_return true;
  }(&never));
  EXPECT_TRUE(took_permit.value());
}

Task<void> spin_on_ready_awaits(Semaphore* plenty, std::atomic<int>* rounds) {
  for (;;) {
    // Never has to wait: an abort must still end the loop here.
    auto permit = co_await plenty->acquire();
    rounds->fetch_add(1);
  }
}

Task<void> aborts_itself(OneshotReceiver<JoinHandle<void>*> self, std::atomic<int>* after) {
  // Receives a pointer to its own JoinHandle, sent once the spawn has returned it.
  JoinHandle<void>* me = *(co_await self.recv());
  me->abort();
  after->fetch_add(1);  // still runs: the abort lands at the next await
  co_await yield_now();
  // Never runs, so `after` ends at 1 (not 101), which shows the abort took effect at the yield.
  after->fetch_add(100);
}

TEST(RuntimeTask, AbortTakesEffectAtAwaitsThatWouldNotSuspendAndOnSelfAbort) {
  auto rt = make_runtime();
  Semaphore plenty(1);
  std::atomic<int> rounds{0};
  auto spinner = rt->handle().spawn(spin_on_ready_awaits(&plenty, &rounds));
  while (rounds.load() < 100) std::this_thread::yield();
  // The spinner never suspends. Joining as aborted shows the abort is taken at an await that
  // completes at once.
  spinner.abort();
  EXPECT_TRUE(spinner.join_blocking().value().is_aborted());
  // The permit of the interrupted iteration went back with the destroyed frame.
  EXPECT_EQ(plenty.available_permits(), 1u);

  std::atomic<int> after{0};
  auto [tx, rx] = oneshot<JoinHandle<void>*>();
  auto self = rt->handle().spawn(aborts_itself(std::move(rx), &after));
  (void)tx.send(&self);
  EXPECT_TRUE(self.join_blocking().value().is_aborted());
  EXPECT_EQ(after.load(), 1);
}

TEST(RuntimeTask, BlockOnFromAWorkerIsRefusedInsteadOfDeadlocking) {
  // One worker: block_on or join_blocking on that worker would wait for work only that worker can
  // run.
  auto rt = make_runtime(1);
  auto r = rt->handle().block_on([](RuntimeHandle h) -> Task<std::string> {
    // Called from inside a task on the worker, so it fails at once instead of deadlocking;
    // join_blocking below likewise.
    auto inner = h.block_on(add(1, 2));
    EXPECT_FALSE(inner.ok());
    auto joined = h.spawn(add(1, 2)).join_blocking();
    EXPECT_FALSE(joined.ok());
    co_return inner.ok() ? std::string("blocked") : inner.error().display();
  }(rt->handle()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(),
            "Unexpected failure: Cannot block a runtime worker thread waiting for a task; await "
            "it instead, source: None");
}

TEST(RuntimeTask, CurrentRuntimeIsTheOneRunningTheTask) {
  auto a = make_runtime(1);
  auto b = make_runtime(1);
  // The test thread is not a worker, so there is no current runtime here.
  EXPECT_FALSE(RuntimeHandle::current().valid());
  auto seen = b->handle().block_on(
      []() -> Task<detail::RuntimeCore*> { co_return RuntimeHandle::current().core(); }());
  EXPECT_EQ(seen.value(), b->handle().core());
  EXPECT_NE(seen.value(), a->handle().core());
}

// Counts this process's threads whose Linux /proc comm name equals `name`. Returns 0 if the task
// directory cannot be opened, and skips the dot entries.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  closedir(dir);
  return n;
}

TEST(RuntimeTask, WorkersAreNamedCvAndTheirLogLinesSayIt) {
  // Counts existing "cv" threads first, so threads from other runtimes still alive do not skew the
  // check.
  const std::size_t before = threads_named("cv");
  auto rt = make_runtime(3);
  EXPECT_EQ(threads_named("cv"), before + 3);
  EXPECT_EQ(rt->handle().num_workers(), 3u);

  logging::CaptureForTest capture;
  ASSERT_TRUE(rt->handle()
                  .block_on([]() -> Task<void> {
                    ORRERY_LOG_INFO("from a task");
                    co_return;
                  }())
                  .ok());
  ORRERY_LOG_INFO("from the host");
  bool task_line = false;
  bool host_line = false;
  for (const auto& line : capture.lines()) {
    if (line.find("from a task") != std::string::npos) {
      // Log lines carry the thread name between " | " separators; a worker logs as "cv".
      task_line = line.find(" | cv | from a task") != std::string::npos;
    }
    if (line.find("from the host") != std::string::npos) {
      // The test thread has no runtime name, so it logs as "thread_unknown".
      host_line = line.find(" | thread_unknown | from the host") != std::string::npos;
    }
  }
  EXPECT_TRUE(task_line);
  EXPECT_TRUE(host_line);
}

TEST(RuntimeTask, DestroyingARuntimeAbortsItsTasksAndRefusesNewOnes) {
  std::atomic<int> destroyed{0};
  Notify never;
  RuntimeHandle kept;
  JoinHandle<void> parked_task;
  {
    auto rt = make_runtime();
    // Copies the handle so it outlives the runtime destroyed at the end of this scope.
    kept = rt->handle();
    auto [tx, rx] = oneshot<int>();
    parked_task = rt->handle().spawn(parked_outer(&destroyed, &never, std::move(tx)));
    ASSERT_TRUE(rt->handle().block_on(wait_parked(std::move(rx))).value());
    EXPECT_EQ(rt->handle().num_alive_tasks(), 1u);
  }
  // Destroying the runtime aborted the parked task and destroyed both its frames.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_TRUE(parked_task.is_finished());
  // Spawning on a destroyed runtime gives a handle that is already finished; the task never runs.
  auto late = kept.spawn(add(1, 1));
  EXPECT_TRUE(late.is_finished());
  // block_on on the dead runtime fails with the aborted-task error instead of waiting.
  auto blocked = kept.block_on(add(1, 1));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display(),
            "Unexpected failure: The task was aborted before it completed, source: None");
}

TEST(RuntimeTask, AbortOnDropEndsTheOwnedTask) {
  auto rt = make_runtime();
  std::atomic<int> destroyed{0};
  Notify never;
  JoinHandle<void> watcher;
  {
    auto [tx, rx] = oneshot<int>();
    // Destroying `owner` at the end of this scope aborts the parked task.
    AbortOnDrop<void> owner(rt->handle().spawn(parked_outer(&destroyed, &never, std::move(tx))));
    ASSERT_TRUE(rt->handle().block_on(wait_parked(std::move(rx))).value());
  }
  // The abort lands asynchronously; the frames are gone once the runtime
  // has no task left.
  (void)orrery::test::eventually([&] { return rt->handle().num_alive_tasks() == 0; },
                                 std::chrono::seconds(2));
  EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
  EXPECT_EQ(destroyed.load(), 2);
}

// Whether the task of `end` had ended, and its frames were gone, when the
// wait for it returned.
Task<bool> ended_with_frames_gone(TaskEnd end, const std::atomic<int>* destroyed) {
  // wait_for_end returns whether the task ended; the frame count then shows its frames were
  // already destroyed by that time.
  const bool ended = co_await wait_for_end(std::move(end), "parked");
  co_return ended && destroyed->load() == 2;
}

TEST(RuntimeTask, ManyTasksWaitForOneTaskEndBesideItsJoiner) {
  // One worker: every task spawned before `settle` has parked when it returns.
  auto rt = make_runtime(1);
  std::atomic<int> destroyed{0};
  Notify never;
  auto [tx, rx] = oneshot<int>();
  auto parked = rt->handle().spawn(parked_outer(&destroyed, &never, std::move(tx)));
  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter gets its own TaskEnd from the same handle, so several tasks wait on one task's
    // end.
    waiters.push_back(rt->handle().spawn(ended_with_frames_gone(parked.end(), &destroyed)));
  }
  // A plain joiner awaits the JoinHandle itself, alongside the TaskEnd waiters.
  auto joiner = rt->handle().spawn(
      [](JoinHandle<void>* h) -> Task<bool> { co_return (co_await *h).is_aborted(); }(&parked));
  test::settle(rt->handle());
  ASSERT_FALSE(parked.is_finished());

  // Aborts `parked` and waits for it to end, giving true once it has.
  auto waited = rt->handle().block_on(abort_and_wait(parked, "parked"));
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited.value());
  EXPECT_EQ(destroyed.load(), 2);
  for (auto& waiter : waiters) {
    auto joined = test::join_within(rt->handle(), waiter);
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->value());
  }
  auto joined = test::join_within(rt->handle(), joiner);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->value());
}

// Never reaches an await until `release` is set: a task held up outside
// the runtime, as in a host callback.
Task<void> held_outside(std::atomic<bool>* running, const std::atomic<bool>* release) {
  // Lets the test know the task is on a worker and spinning before it aborts it.
  running->store(true);
  while (!release->load()) std::this_thread::yield();
  // The first await: an abort requested while the loop spins takes effect only here.
  co_await yield_now();
}

Task<bool> waits_for_own_end(OneshotReceiver<TaskEnd> own) {
  TaskEnd end = *(co_await own.recv());
  // Waits on the caller's own TaskEnd. The test expects false here, not a hang.
  co_return co_await wait_for_end(std::move(end), "itself");
}

TEST(RuntimeTask, AWaitForATaskEndGivesUpAtItsLimitAndNeverWaitsForItself) {
  auto rt = make_runtime(2);
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  auto held = rt->handle().spawn(held_outside(&running, &release));
  ASSERT_TRUE(orrery::test::eventually([&] { return running.load(); }));
  // The task is spinning with no await, so the abort cannot take effect yet.
  held.abort();
  logging::CaptureForTest logs(logging::Level::Warn);
  auto waited =
      rt->handle().block_on(wait_for_end(held.end(), "held", std::chrono::milliseconds(20)));
  ASSERT_TRUE(waited.ok());
  // 20 ms pass with the task still stuck in its loop, so the wait returns false and logs a warning
  // naming "held".
  EXPECT_FALSE(waited.value());
  EXPECT_TRUE(logs.contains("held: the task has not ended within 20 ms"));
  // Releasing the loop lets the task reach its yield, where the pending abort takes effect.
  release.store(true);
  auto joined = test::join_within(rt->handle(), held);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->is_aborted());

  auto [tx, rx] = oneshot<TaskEnd>();
  auto self = rt->handle().spawn(waits_for_own_end(std::move(rx)));
  (void)tx.send(self.end());
  auto own = test::join_within(rt->handle(), self);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->is_completed());
  // A task waiting for its own end gets false at once instead of waiting forever.
  EXPECT_FALSE(own->value());
}

// Owns `owned` and parks; its abort aborts the owned task on the way out.
Task<void> owner_of(JoinHandle<void> owned, std::atomic<int>* destroyed, Notify* never,
                    OneshotSender<int> parked) {
  // Destroying the owner's frame destroys this AbortOnDrop, which aborts the owned task.
  AbortOnDrop<void> own(std::move(owned));
  // The only Guard in this chain, so `destroyed` reaching 1 means the owner's frame is gone.
  Guard guard(destroyed);
  parked.send(1);
  co_await never->notified();
}

Task<bool> owned_ended_before_owner(TaskEnd owner, TaskEnd owned) {
  // Awaiting the owner's TaskEnd resumes only once the owner has ended.
  co_await owner;
  co_return owned.is_finished();
}

TEST(RuntimeTask, AnAbortedTaskEndsOnlyOnceTheTasksItsFramesAbortedHaveEnded) {
  auto rt = make_runtime(2);
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  auto held = rt->handle().spawn(held_outside(&running, &release));
  ASSERT_TRUE(orrery::test::eventually([&] { return running.load(); }));
  // Taken before `held` is moved into the owner, so the test can still see when it ends.
  const TaskEnd held_end = held.end();
  std::atomic<int> destroyed{0};
  Notify never;
  auto [tx, rx] = oneshot<int>();
  auto owner = rt->handle().spawn(owner_of(std::move(held), &destroyed, &never, std::move(tx)));
  ASSERT_TRUE(rt->handle().block_on(wait_parked(std::move(rx))).value());
  auto watcher = rt->handle().spawn(owned_ended_before_owner(owner.end(), held_end));
  // The owner's frame goes away at once, but `held` keeps spinning and cannot take its abort yet.
  owner.abort();
  // The owner's frames are gone and the owned task was told to stop; it
  // ends only once it is let go.
  ASSERT_TRUE(orrery::test::eventually([&] { return destroyed.load() == 1; }));
  // Once `held` reaches its await and ends, the owner can end too.
  release.store(true);
  auto watched = test::join_within(rt->handle(), watcher);
  ASSERT_TRUE(watched.has_value());
  // True: the owner's end came only after the owned task had ended.
  EXPECT_TRUE(watched->value());
  auto joined = test::join_within(rt->handle(), owner);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->is_aborted());
  EXPECT_TRUE(held_end.is_finished());
}

TEST(RuntimeTask, ZeroWorkersIsRefused) {
  // A runtime needs at least one worker; 0 fails with ErrorCode::Failed.
  auto rt = Runtime::create(0);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().code, ErrorCode::Failed);
}

}  // namespace
}  // namespace orrery::platform
