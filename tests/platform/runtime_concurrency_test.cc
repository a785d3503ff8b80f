// Races between tasks on many workers and host threads. Also built under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/watch.h"
#include "platform/runtime_test_util.h"
#include "support/eventually.h"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;
using test::join_within;

std::unique_ptr<Runtime> make_runtime(std::size_t threads = 4) {
  return std::move(Runtime::create(threads)).value();
}

struct Tagged {
  int producer;
  int seq;
};

Task<void> produce(QueueSender<Tagged> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    auto refused = co_await tx.send(Tagged{producer, i});
    if (refused) co_return;
  }
}

Task<std::vector<int>> consume_counting(QueueReceiver<Tagged> rx, int producers) {
  std::vector<int> next(producers, 0);
  std::vector<Tagged> batch;
  bool ordered = true;
  while (co_await rx.recv_many(batch, 64) > 0) {
    for (const auto& t : batch) {
      ordered = ordered && t.seq == next[t.producer];
      next[t.producer] = t.seq + 1;
    }
    batch.clear();
  }
  EXPECT_TRUE(ordered) << "items of one producer were reordered";
  co_return next;
}

TEST(RuntimeConcurrency, ProducerTasksAndHostThreadsLoseNothingAndKeepTheirOrder) {
  auto rt = make_runtime();
  constexpr int kTaskProducers = 4;
  constexpr int kHostProducers = 2;
  constexpr int kPerProducer = 5000;
  auto [tx, rx] = bounded_queue<Tagged>(16);
  auto consumer =
      rt->handle().spawn(consume_counting(std::move(rx), kTaskProducers + kHostProducers));
  for (int p = 0; p < kTaskProducers; ++p) rt->handle().spawn(produce(tx, p, kPerProducer));
  std::vector<std::thread> hosts;
  for (int p = kTaskProducers; p < kTaskProducers + kHostProducers; ++p) {
    hosts.emplace_back([sender = tx, p]() mutable {
      for (int i = 0; i < kPerProducer;) {
        if (auto refused = sender.try_send(Tagged{p, i})) {
          ASSERT_TRUE(refused->is_full());
          std::this_thread::yield();
        } else {
          ++i;
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& h : hosts) h.join();
  auto counts = join_within(rt->handle(), consumer);
  ASSERT_TRUE(counts);
  for (int n : counts->value()) EXPECT_EQ(n, kPerProducer);
}

Task<void> increment(Mutex<long>* m, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await m->lock();
    const long seen = *guard;
    if (i % 7 == 0) co_await yield_now();  // hold the lock across a suspension
    *guard = seen + 1;
  }
}

TEST(RuntimeConcurrency, MutexExcludesAcrossWorkers) {
  auto rt = make_runtime();
  Mutex<long> m(0);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(rt->handle().spawn(increment(&m, 500)));
  for (auto& t : tasks) ASSERT_TRUE(join_within(rt->handle(), t)->is_completed());
  EXPECT_EQ(**m.try_lock(), 8 * 500);
}

Task<void> read_or_write(RwLock<std::vector<int>>* lock, int rounds, std::atomic<int>* torn) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 5 == 0) {
      auto w = co_await lock->write();
      const int n = static_cast<int>(w.value()->size());
      w.value()->assign(static_cast<std::size_t>(n + 1), n + 1);
    } else {
      auto r = co_await lock->read();
      const auto& v = *r.value();
      for (int x : v) {
        if (x != static_cast<int>(v.size())) torn->fetch_add(1);
      }
    }
  }
}

TEST(RuntimeConcurrency, RwLockReadersNeverSeeAHalfWrittenValue) {
  auto rt = make_runtime();
  RwLock<std::vector<int>> lock("test_resource");
  std::atomic<int> torn{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 6; ++t) tasks.push_back(rt->handle().spawn(read_or_write(&lock, 200, &torn)));
  for (auto& t : tasks) ASSERT_TRUE(join_within(rt->handle(), t)->is_completed());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ((*lock.try_read())->operator*().size(), 6u * 40u);
}

Task<void> wait_on_everything(Mutex<int>* m, Semaphore* s, Notify* n, QueueReceiver<int>* rx,
                              Mutex<int>* rx_owner, std::atomic<int>* done) {
  {
    auto g = co_await m->lock();
    auto p = co_await s->acquire();
    co_await n->notified();
  }
  {
    auto owner = co_await rx_owner->lock();  // one receiving task at a time
    (void)co_await rx->recv_timeout(1ms);
  }
  done->fetch_add(1);
}

TEST(RuntimeConcurrency, AbortStormsLeaveEveryPrimitiveConsistent) {
  auto rt = make_runtime();
  Mutex<int> m(0);
  Semaphore s(2);
  Notify n;
  auto [tx, rx] = bounded_queue<int>(4);
  Mutex<int> rx_owner(0);
  std::atomic<int> done{0};
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 16; ++t) {
      tasks.push_back(rt->handle().spawn(wait_on_everything(&m, &s, &n, &rx, &rx_owner, &done)));
    }
    for (int k = 0; k < 16; ++k) {
      n.notify_one();
      (void)tx.try_send(k);
      tasks[rng() % tasks.size()].abort();
    }
    // Let the survivors finish: keep notifying until each task ended.
    for (auto& t : tasks) {
      while (!t.is_finished()) {
        n.notify_one();
        std::this_thread::yield();
      }
    }
  }
  // Nothing is left held or queued as a waiter.
  EXPECT_TRUE(m.try_lock().has_value());
  EXPECT_EQ(s.available_permits(), 2u);
  EXPECT_TRUE(rx_owner.try_lock().has_value());
  EXPECT_GT(done.load(), 0);
  EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
}

// Parks owning a chain of `depth` parked tasks below it.
Task<void> owning_chain(int depth, Notify* never) {
  AbortOnDrop<void> below;
  if (depth > 0) {
    below = AbortOnDrop<void>(RuntimeHandle::current().spawn(owning_chain(depth - 1, never)));
  }
  co_await never->notified();
}

Task<bool> has_ended(TaskEnd end) { co_return co_await wait_for_end(std::move(end), "owner"); }

TEST(RuntimeConcurrency, WaitsForAbortedOwnersCoverTheTasksTheyOwned) {
  auto rt = make_runtime();
  Notify never;
  for (int round = 0; round < 20; ++round) {
    std::vector<JoinHandle<void>> owners;
    std::vector<JoinHandle<bool>> waiters;
    for (int i = 0; i < 8; ++i) {
      owners.push_back(rt->handle().spawn(owning_chain(3, &never)));
      for (int w = 0; w < 2; ++w) waiters.push_back(rt->handle().spawn(has_ended(owners[i].end())));
    }
    std::thread aborting([&owners] {
      for (auto& owner : owners) owner.abort();
    });
    aborting.join();
    for (auto& waiter : waiters) {
      auto joined = join_within(rt->handle(), waiter);
      ASSERT_TRUE(joined.has_value());
      EXPECT_TRUE(joined->value());
    }
    // Owners, owned tasks and waiters: all gone once the waits returned.
    EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
  }
}

// A worker held up outside any await until the test opens the gate: stands
// for a destructor or a call in an owned task's frame that takes its time.
struct Gate {
  std::atomic<bool> started{false};  // the owned task has run up to its park
  std::atomic<bool> blocked{false};  // a worker waits at the gate
  std::atomic<bool> open{false};
  void pass() {
    blocked.store(true);
    while (!open.load()) std::this_thread::yield();
  }
};

enum class BlocksIn { ItsBody, ItsFramesDestruction };

struct PassesGateWhenDestroyed {
  Gate* gate;
  ~PassesGateWhenDestroyed() {
    if (gate != nullptr) gate->pass();
  }
};

Task<void> blocking_owned(Gate* gate, BlocksIn where, Notify* never) {
  PassesGateWhenDestroyed on_exit{where == BlocksIn::ItsFramesDestruction ? gate : nullptr};
  gate->started.store(true);
  if (where == BlocksIn::ItsBody) gate->pass();
  co_await never->notified();
}

// An owner's frame aborts the task of `owned` on its way out, as an
// AbortOnDrop would; several owners may share one task this way.
struct AbortsWhenDestroyed {
  const JoinHandle<void>* owned;
  ~AbortsWhenDestroyed() { owned->abort(); }
};

struct CountsWhenDestroyed {
  std::atomic<int>* count;
  ~CountsWhenDestroyed() { count->fetch_add(1); }
};

Task<void> sharing_owner(const JoinHandle<void>* owned, std::atomic<int>* destroyed, Notify* never,
                         OneshotSender<int> parked) {
  // Declared first, so counted only once the abort below was made.
  CountsWhenDestroyed counted{destroyed};
  AbortsWhenDestroyed aborts{owned};
  parked.send(1);
  co_await never->notified();
}

// Whether the owned task had ended by the time the wait for its owner's end
// returned.
Task<bool> owned_ended_first(TaskEnd owner, TaskEnd owned) {
  const bool ended = co_await wait_for_end(std::move(owner), "owner");
  if (!ended) co_return false;
  co_return owned.is_finished();
}

Task<bool> has_parked(OneshotReceiver<int> rx) { co_return (co_await rx.recv()).has_value(); }

TEST(RuntimeConcurrency, AbortedOwnersEndAfterAnOwnedTaskAlreadyEndingOrHeldByAnother) {
  struct Case {
    const char* name;
    BlocksIn blocks;
    bool aborted_before_its_owners;
    int owners;
  };
  const Case cases[] = {
      {"already ending", BlocksIn::ItsFramesDestruction, true, 1},
      {"already held by another owner", BlocksIn::ItsBody, false, 2},
      {"ending and held by another owner", BlocksIn::ItsFramesDestruction, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notify never;
    Gate gate;
    std::atomic<int> owners_destroyed{0};
    // One worker stays blocked at the gate; the others run the rest.
    auto rt = make_runtime(4);
    const JoinHandle<void> owned = rt->handle().spawn(blocking_owned(&gate, c.blocks, &never));
    ASSERT_TRUE(orrery::test::eventually([&] { return gate.started.load(); }));
    std::vector<JoinHandle<void>> owners;
    std::vector<JoinHandle<bool>> watchers;
    for (int i = 0; i < c.owners; ++i) {
      auto [tx, rx] = oneshot<int>();
      owners.push_back(
          rt->handle().spawn(sharing_owner(&owned, &owners_destroyed, &never, std::move(tx))));
      ASSERT_TRUE(rt->handle().block_on(has_parked(std::move(rx))).value());
      watchers.push_back(rt->handle().spawn(owned_ended_first(owners[i].end(), owned.end())));
    }
    if (c.aborted_before_its_owners) {
      owned.abort();
      ASSERT_TRUE(orrery::test::eventually([&] { return gate.blocked.load(); }));
    }
    for (int i = 0; i < c.owners; ++i) {
      owners[i].abort();
      ASSERT_TRUE(orrery::test::eventually([&] { return owners_destroyed.load() == i + 1; }));
    }
    ASSERT_TRUE(orrery::test::eventually([&] { return gate.blocked.load(); }));
    // Every owner's frames are gone; the owned task is still held up.
    for (auto& owner : owners) {
      auto waited = rt->handle().block_on(wait_for_end(owner.end(), "owner", 200ms));
      ASSERT_TRUE(waited.ok());
      EXPECT_FALSE(waited.value()) << "an owner ended before the task it aborted";
    }
    gate.open.store(true);
    for (auto& watcher : watchers) {
      auto joined = join_within(rt->handle(), watcher);
      ASSERT_TRUE(joined.has_value());
      EXPECT_TRUE(joined->value()) << "a wait for an owner's end returned before the owned task's";
    }
    for (auto& owner : owners) {
      auto joined = join_within(rt->handle(), owner);
      ASSERT_TRUE(joined.has_value());
      EXPECT_TRUE(joined->is_aborted());
    }
    EXPECT_TRUE(owned.is_finished());
    EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
  }
}

// Parks; its frames abort the next task of a ring on their way out.
Task<void> ring_member(const JoinHandle<void>* next, Notify* never, OneshotSender<int> parked) {
  AbortsWhenDestroyed aborts{next};
  parked.send(1);
  co_await never->notified();
}

TEST(RuntimeConcurrency, TasksWhoseFramesAbortEachOtherAllEnd) {
  struct Case {
    const char* name;
    std::size_t members;
    bool abort_all;  // from two host threads at once; otherwise only the first
  };
  const Case cases[] = {
      {"two, both aborted", 2, true},
      {"two, one aborted", 2, false},
      {"three, all aborted", 3, true},
      {"three, one aborted", 3, false},
  };
  auto rt = make_runtime();
  Notify never;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      std::vector<JoinHandle<void>> ring(c.members);
      std::vector<OneshotReceiver<int>> parks;
      for (std::size_t i = 0; i < c.members; ++i) {
        auto [tx, rx] = oneshot<int>();
        ring[i] =
            rt->handle().spawn(ring_member(&ring[(i + 1) % c.members], &never, std::move(tx)));
        parks.push_back(std::move(rx));
      }
      for (auto& rx : parks) ASSERT_TRUE(rt->handle().block_on(has_parked(std::move(rx))).value());
      if (c.abort_all) {
        std::thread other([&ring] {
          for (std::size_t i = 1; i < ring.size(); i += 2) ring[i].abort();
        });
        for (std::size_t i = 0; i < ring.size(); i += 2) ring[i].abort();
        other.join();
      } else {
        ring[0].abort();
      }
      for (auto& member : ring) {
        auto joined = join_within(rt->handle(), member);
        ASSERT_TRUE(joined.has_value()) << "a task of the ring never ended";
        EXPECT_TRUE(joined->is_aborted());
      }
      EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
    }
  }
}

// Aborts the task below on its way out before the AbortOnDrop member does it
// again, as owners do whose destructor aborts their task before the members
// go.
struct AbortsBeforeItsMember {
  const AbortOnDrop<void>* below;
  ~AbortsBeforeItsMember() { below->abort(); }
};

// Parks owning a chain of `depth` parked tasks below it, each aborted twice
// by the frames of the one above.
Task<void> twice_aborting_chain(int depth, Notify* never) {
  AbortOnDrop<void> below;
  AbortsBeforeItsMember first{&below};
  if (depth > 0) {
    below =
        AbortOnDrop<void>(RuntimeHandle::current().spawn(twice_aborting_chain(depth - 1, never)));
  }
  co_await never->notified();
}

// One task of a ladder: parks, and its frames abort both tasks of the next
// rung on their way out.
Task<void> ladder_task(const JoinHandle<void>* next_rung, Notify* never,
                       OneshotSender<int> parked) {
  AbortsWhenDestroyed left{next_rung};
  AbortsWhenDestroyed right{next_rung + 1};
  parked.send(1);
  co_await never->notified();
}

// Each task of a chain is aborted twice by its owner's frames, and each task
// of a ladder two wide by both tasks of the rung above: the tasks an aborted
// owner waits for are found without walking every path of owners above it
// (2^depth paths: minutes under the sanitizers), so the whole structure ends
// as fast as its depth of hand-offs between workers allows.
TEST(RuntimeConcurrency, DeepChainsAndLaddersOfAbortedOwnersEndAtOnce) {
  constexpr int kDepth = 26;
  constexpr auto kLimit = 2s;
  auto rt = make_runtime();
  Notify never;
  {
    SCOPED_TRACE("a chain whose links abort their task twice");
    auto top = rt->handle().spawn(twice_aborting_chain(kDepth, &never));
    ASSERT_TRUE(orrery::test::eventually(
        [&] { return rt->handle().num_alive_tasks() == static_cast<std::size_t>(kDepth + 1); }));
    const auto started = std::chrono::steady_clock::now();
    top.abort();
    auto joined = join_within(rt->handle(), top);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(joined.has_value()) << "the chain's top did not end";
    EXPECT_TRUE(joined->is_aborted());
    EXPECT_LT(took, kLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
    EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
  }
  {
    SCOPED_TRACE("a ladder two wide");
    // rungs[i] holds the two tasks of rung i, and the last one none (an
    // empty handle's abort does nothing); sized once, so the handles never
    // move while tasks point at them.
    std::vector<std::array<JoinHandle<void>, 2>> rungs(kDepth + 2);
    for (int rung = kDepth; rung >= 0; --rung) {
      const JoinHandle<void>* next = rungs[rung + 1].data();
      for (auto& task : rungs[rung]) {
        auto [tx, rx] = oneshot<int>();
        task = rt->handle().spawn(ladder_task(next, &never, std::move(tx)));
        ASSERT_TRUE(rt->handle().block_on(has_parked(std::move(rx))).value());
      }
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto& task : rungs[0]) task.abort();
    for (auto& task : rungs[0]) {
      auto joined = join_within(rt->handle(), task);
      ASSERT_TRUE(joined.has_value()) << "a task of the top rung did not end";
      EXPECT_TRUE(joined->is_aborted());
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
    EXPECT_EQ(rt->handle().num_alive_tasks(), 0u);
  }
}

TEST(RuntimeConcurrency, RecvTimeoutRacingSendsLosesNoItem) {
  auto rt = make_runtime();
  constexpr int kItems = 3000;
  auto [tx, rx] = bounded_queue<int>(8);
  auto consumer = rt->handle().spawn([](QueueReceiver<int> r) -> Task<long> {
    long sum = 0;
    for (;;) {
      auto got = co_await r.recv_timeout(std::chrono::microseconds(50));
      if (got.closed) co_return sum;
      if (got.item) sum += *got.item;
    }
  }(std::move(rx)));
  std::thread host([sender = std::move(tx)]() mutable {
    for (int i = 1; i <= kItems;) {
      if (sender.try_send(i)) {
        std::this_thread::yield();
      } else {
        ++i;
      }
    }
  });
  host.join();
  auto sum = join_within(rt->handle(), consumer);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->value(), static_cast<long>(kItems) * (kItems + 1) / 2);
}

TEST(RuntimeConcurrency, TimeoutsRacingTheirInnerTaskEndOneWayOrTheOther) {
  auto rt = make_runtime();
  std::atomic<int> in_time{0};
  std::atomic<int> elapsed{0};
  std::atomic<int> frames{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(rt->handle().spawn([](int i, std::atomic<int>* ok, std::atomic<int>* late,
                                          std::atomic<int>* fr) -> Task<void> {
      auto r = co_await timeout(std::chrono::microseconds(100 + i % 50),
                                [](int n, std::atomic<int>* f) -> Task<int> {
                                  struct Count {
                                    std::atomic<int>* f;
                                    ~Count() { f->fetch_add(1); }
                                  } c{f};
                                  co_await sleep(std::chrono::microseconds(n));
                                  co_return n;
                                }(i % 200, fr));
      (r.elapsed() ? late : ok)->fetch_add(1);
    }(i, &in_time, &elapsed, &frames)));
  }
  for (auto& t : tasks) ASSERT_TRUE(join_within(rt->handle(), t)->is_completed());
  EXPECT_EQ(in_time.load() + elapsed.load(), 200);
  EXPECT_EQ(frames.load(), 200) << "every inner frame was destroyed exactly once";
  EXPECT_EQ(rt->handle().clock().pending_timers(), 0u);
}

TEST(RuntimeConcurrency, WatchReceiversEndOnTheLastValue) {
  auto rt = make_runtime();
  auto [tx, rx] = watch_channel<int>(0);
  std::vector<JoinHandle<int>> readers;
  for (int r = 0; r < 4; ++r) {
    readers.push_back(rt->handle().spawn([](WatchReceiver<int> w) -> Task<int> {
      int last = 0;
      while (co_await w.changed()) {
        const int v = w.borrow_and_update();
        EXPECT_GE(v, last) << "values went backwards";
        last = v;
      }
      co_return last;
    }(rx)));
  }
  std::thread writer([sender = std::move(tx)]() mutable {
    for (int i = 1; i <= 2000; ++i) sender.send(i);
  });
  writer.join();
  for (auto& r : readers) {
    auto got = join_within(rt->handle(), r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value(), 2000);
  }
}

TEST(RuntimeConcurrency, OneshotsCompletedFromHostThreadsWakeTheirTasks) {
  auto rt = make_runtime();
  constexpr int kCount = 500;
  std::vector<OneshotSender<int>> senders;
  std::vector<JoinHandle<int>> waiters;
  for (int i = 0; i < kCount; ++i) {
    auto [tx, rx] = oneshot<int>();
    senders.push_back(std::move(tx));
    waiters.push_back(rt->handle().spawn([](OneshotReceiver<int> r) -> Task<int> {
      auto v = co_await r.recv();
      co_return v.value_or(-1);
    }(std::move(rx))));
  }
  std::thread host([&senders] {
    for (int i = 0; i < kCount; ++i) {
      if (i % 3 == 0) {
        auto dropped = std::move(senders[i]);
      } else {
        (void)senders[i].send(i);
      }
    }
  });
  host.join();
  for (int i = 0; i < kCount; ++i) {
    auto got = join_within(rt->handle(), waiters[i]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value(), i % 3 == 0 ? -1 : i);
  }
}

TEST(RuntimeConcurrency, RuntimesComeAndGoWithTasksInFlight) {
  for (int round = 0; round < 10; ++round) {
    // Declared first: the primitives outlive the runtime's tasks.
    Notify never;
    Mutex<int> m(0);
    auto [tx, rx] = bounded_queue<int>(2);
    auto rt = make_runtime(3);
    for (int t = 0; t < 20; ++t) {
      rt->handle().spawn([](Notify* n) -> Task<void> { co_await n->notified(); }(&never));
      rt->handle().spawn([](Mutex<int>* mx) -> Task<void> {
        for (;;) {
          auto g = co_await mx->lock();
          ++*g;
          co_await yield_now();
        }
      }(&m));
      rt->handle().spawn([](QueueSender<int> q) -> Task<void> {
        for (int i = 0;; ++i) (void)co_await q.send(i);
      }(tx));
      rt->handle().spawn(
          [](int i) -> Task<void> { co_await sleep(std::chrono::microseconds(i)); }(t));
    }
    // Destroyed here with every kind of task parked or running.
  }
}

}  // namespace
}  // namespace orrery::platform
