/*
 * Tests the runtime's async Mutex, Semaphore, RwLock and Notify on a one-worker runtime. Each test
 * parks tasks on the primitive and calls settle after each spawn, so every task has reached its
 * await in spawn order. It then releases, aborts or notifies, and joins the tasks. The checks
 * cover three things: waiters are served in arrival order, a queued waiter makes the immediate
 * try-calls fail, and a lock or wake-up handed to a task aborted before it resumes passes to the
 * next waiter instead of being lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime_test_util.h"

namespace orrery::platform {
namespace {

// One worker by default: settle's guarantee that earlier tasks have parked holds only on a single
// worker.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 1) {
  return std::move(Runtime::create(threads)).value();
}

using test::join_within;

// Runs a trivial task through block_on so that, on one worker, every task spawned before it has
// run up to its first parking await.
void settle(Runtime& rt) { test::settle(rt.handle()); }

// Parks until the lock is granted, then appends `id` while holding the guard. The guard is
// released when the coroutine ends, so the vector's final order is the order the lock was granted.
Task<void> lock_and_record(Mutex<std::vector<int>>* m, int id) {
  auto guard = co_await m->lock();
  guard->push_back(id);
}

TEST(RuntimeMutex, WaitersGetTheLockInArrivalOrder) {
  auto rt = make_runtime();
  Mutex<std::vector<int>> m;
  // Keeps the lock held so every spawned task queues as a waiter instead of taking it at once.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(rt->handle().spawn(lock_and_record(&m, i)));
    // Settling after each spawn queues waiter i before waiter i+1 is spawned, so arrival order is
    // 0, 1, 2, 3, 4.
    settle(*rt);
  }
  EXPECT_FALSE(m.try_lock()) << "a waiting queue refuses try_lock even after release";
  // Dropping the held guard starts the hand-offs: each waiter records its id and, on finishing,
  // passes the lock to the next in line.
  held.reset();
  for (auto& w : waiters) EXPECT_TRUE(w.join_blocking().value().is_completed());
  auto guard = m.try_lock();
  ASSERT_TRUE(guard);
  // Five ids in spawn order prove the queue was served first come, first served.
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RuntimeMutex, ALockHandedToAnAbortedWaiterPassesToTheNext) {
  auto rt = make_runtime();
  Mutex<std::vector<int>> m;
  // The guard goes into a unique_ptr so it can be moved into the block_on coroutine and released
  // there, on the worker, in the same run as the abort.
  auto held = std::make_unique<Mutex<std::vector<int>>::Guard>(std::move(*m.try_lock()));
  auto first = rt->handle().spawn(lock_and_record(&m, 1));
  settle(*rt);
  auto second = rt->handle().spawn(lock_and_record(&m, 2));
  settle(*rt);
  // On the single worker, release and abort happen in one run: the lock is
  // handed to `first`, which is aborted before it can resume and take it.
  auto handoff = rt->handle().block_on([](std::unique_ptr<Mutex<std::vector<int>>::Guard> g,
                                          JoinHandle<void>* victim) -> Task<void> {
    g.reset();
    victim->abort();
    co_return;
  }(std::move(held), &first));
  ASSERT_TRUE(handoff.ok());
  EXPECT_TRUE(first.join_blocking().value().is_aborted());
  // join_within bounds the wait: if the lock stayed with the dead `first`, `second` would hang and
  // this returns nullopt instead of blocking the test.
  auto joined = join_within(rt->handle(), second);
  ASSERT_TRUE(joined) << "the lock leaked to the aborted waiter";
  EXPECT_TRUE(joined->is_completed());
  auto guard = m.try_lock();
  ASSERT_TRUE(guard) << "the lock leaked to the aborted waiter";
  // Only 2 appears: `first` was aborted before its push_back ran.
  EXPECT_EQ(**guard, (std::vector<int>{2}));
}

TEST(RuntimeSemaphore, PermitsAreCountedAndReturnedByAbortedWaiters) {
  auto rt = make_runtime();
  // Three permits in total; the steps below track the count: 3 - 2 - 1 = 0 free.
  Semaphore sem(3);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  // Only one permit is left after taking two, so asking for two fails.
  EXPECT_FALSE(sem.try_acquire(2));
  auto one = sem.try_acquire();
  ASSERT_TRUE(one);
  // Needs all 3 permits while none are free, so it parks at the head of the queue. The ADD_FAILURE
  // marks any resumption as a test failure.
  auto waiter = rt->handle().spawn([](Semaphore* s) -> Task<void> {
    auto p = co_await s->acquire(3);
    ADD_FAILURE() << "got permits that were never free";
  }(&sem));
  settle(*rt);
  two.reset();
  // Returning the two permits gives 2 free, still fewer than the 3 the head waiter needs.
  EXPECT_EQ(sem.available_permits(), 2u);
  EXPECT_FALSE(sem.try_acquire(1)) << "a waiter at the head holds back later takers";
  // Aborting the head waiter removes it from the queue. The try_acquire(1) below then succeeds,
  // and its temporary permit is returned at the end of that statement.
  waiter.abort();
  EXPECT_TRUE(waiter.join_blocking().value().is_aborted());
  EXPECT_TRUE(sem.try_acquire(1)) << "the aborted head no longer holds others back";
  // forget keeps the last permit from ever being returned, so the count stays at 2 instead of
  // rising to 3.
  one->forget();
  EXPECT_EQ(sem.available_permits(), 2u);
  // add_permits grows the pool beyond its initial size: 2 + 4 = 6.
  sem.add_permits(4);
  EXPECT_EQ(sem.available_permits(), 6u);
}

TEST(RuntimeRwLock, ReadersShareWritersExcludeAndWaitersAreServedInOrder) {
  auto rt = make_runtime();
  // The name is the resource that poison errors report; 1 is the initial guarded value.
  RwLock<int> lock("channel_cache", 1);
  // try_read yields an optional result: present when the lock was free for reading, and ok when
  // the lock is not poisoned.
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r1->ok());
  ASSERT_TRUE(r2 && r2->ok());
  EXPECT_EQ(*r1->value(), 1);
  // Two readers are held, so the exclusive writer is refused.
  EXPECT_FALSE(lock.try_write());
  // The writer parks behind the readers and, once granted, replaces 1 with 2.
  auto writer = rt->handle().spawn([](RwLock<int>* l) -> Task<void> {
    auto w = co_await l->write();
    EXPECT_TRUE(w.ok());
    *w.value() = 2;
  }(&lock));
  settle(*rt);
  // A queued writer blocks new readers even though only readers hold the lock, so writers are not
  // starved.
  EXPECT_FALSE(lock.try_read()) << "a waiting writer holds back new readers";
  r1.reset();
  // Releasing the last reader grants the queued writer.
  r2.reset();
  EXPECT_TRUE(writer.join_blocking().value().is_completed());
  EXPECT_EQ(*lock.try_read()->value(), 2);
}

TEST(RuntimeRwLock, APoisonedLockFailsEveryUseNamingItsResource) {
  auto rt = make_runtime();
  RwLock<std::string> lock("channel_cache", "whole");
  try {
    // The write guard is destroyed while the exception unwinds the try block. The is_poisoned
    // check below shows this poisons the lock with the half-written value inside.
    auto w = lock.try_write();
    ASSERT_TRUE(w && w->ok());
    *w->value() = std::string("half");
    throw std::runtime_error("update failed midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  // The async read on a poisoned lock still completes, but it returns an error, which the
  // coroutine passes back as its Status.
  auto read = rt->handle().block_on([](RwLock<std::string>* l) -> Task<Status> {
    auto r = co_await l->read();
    if (r.ok()) co_return ok_status();
    co_return r.error();
  }(&lock));
  ASSERT_FALSE(read.ok());
  ASSERT_EQ(read.error().code, ErrorCode::LockPoisoned);
  // The error message names the resource given at construction.
  EXPECT_EQ(read.error().display(), "Failed to acquire lock on channel_cache");
  auto write = lock.try_write();
  // The poisoned try_write still returns a value, so it was not refused for being held; the value
  // carries the error.
  ASSERT_TRUE(write.has_value());
  EXPECT_FALSE(write->ok());
  // The failed attempts gave their permits back: nothing is left held.
  write.reset();
  EXPECT_TRUE(lock.try_write().has_value());

  // mark_poisoned poisons a lock directly, without a failed write, and its error names this lock's
  // resource.
  RwLock<int> marked("status_cache", 0);
  marked.mark_poisoned();
  EXPECT_EQ(marked.try_read()->error().display(), "Failed to acquire lock on status_cache");
}

TEST(RuntimeNotify, NotifyOneStoresAPermitAndNotifyWaitersStoresNone) {
  auto rt = make_runtime();
  Notify n;
  // With no waiters, notify_one stores a permit for the next notified() call.
  n.notify_one();
  n.notify_one();  // permits do not add up
  // Spawns a task that completes as soon as its notified() await is satisfied.
  auto consume = [&] {
    return rt->handle().spawn([](Notify* x) -> Task<void> { co_await x->notified(); }(&n));
  };
  // The first consumer takes the single stored permit and completes.
  EXPECT_TRUE(consume().join_blocking().value().is_completed());
  auto second = consume();
  settle(*rt);
  // The second consumer parks: the duplicate notify_one stored nothing extra.
  EXPECT_FALSE(second.is_finished());

  auto third = consume();
  settle(*rt);
  // notify_waiters wakes both parked consumers, `second` and `third`.
  n.notify_waiters();
  EXPECT_TRUE(second.join_blocking().value().is_completed());
  EXPECT_TRUE(third.join_blocking().value().is_completed());
  auto fourth = consume();
  settle(*rt);
  // The fourth consumer parks, which shows notify_waiters stored no permit.
  EXPECT_FALSE(fourth.is_finished()) << "notify_waiters left a permit behind";
  // A plain notify_one then wakes the single parked waiter.
  n.notify_one();
  EXPECT_TRUE(fourth.join_blocking().value().is_completed());
}

TEST(RuntimeNotify, AWakeUpHandedToAnAbortedWaiterIsNotLost) {
  auto rt = make_runtime();
  Notify n;
  auto waiter = [&] {
    return rt->handle().spawn([](Notify* x) -> Task<void> { co_await x->notified(); }(&n));
  };
  // Settling between spawns queues `first` ahead of `second`, so notify_one picks `first`.
  auto first = waiter();
  settle(*rt);
  auto second = waiter();
  settle(*rt);
  ASSERT_TRUE(rt->handle()
                  .block_on([](Notify* x, JoinHandle<void>* victim) -> Task<void> {
                    x->notify_one();  // goes to `first`...
                    victim->abort();  // ...which never resumes to take it
                    co_return;
                  }(&n, &first))
                  .ok());
  EXPECT_TRUE(first.join_blocking().value().is_aborted());
  // If the wake-up died with `first`, `second` would stay parked until join_within's limit ran
  // out.
  auto joined = join_within(rt->handle(), second);
  ASSERT_TRUE(joined) << "the wake-up was lost with the aborted waiter";
  EXPECT_TRUE(joined->is_completed());
}

}  // namespace
}  // namespace orrery::platform
