/*
 * Checks the bounded queue, the block storage under it, the watch channel and the oneshot. Most
 * tests keep one end on the test thread while the other end is a task on a small runtime. A task
 * is spawned to park in a send, receive or timed wait, and `settle` or a pending-timer count
 * confirms that it parked. The test then frees room, drops an end or advances a ManualClock, which
 * decides how the wait ends. Item counts its destructions, so queued, returned and dropped items
 * can be told apart, and Refusing makes a move throw to show when a parked sender is answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"
#include "platform/runtime_test_util.h"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = std::chrono::milliseconds(5000);  // only bounds a failing test

// Tests that check a parked task with is_finished after settle ask for a single worker.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 2) {
  return std::move(Runtime::create(threads)).value();
}

// Move-only item that counts its destructions while holding a value.
struct Item {
  Item(int v, std::atomic<int>* d) : value(v), dropped(d) {}
  // The moved-from item gets a null counter, so each value counts one destruction however often
  // the queue moves it.
  Item(Item&& o) noexcept : value(o.value), dropped(std::exchange(o.dropped, nullptr)) {}
  Item& operator=(Item&& o) noexcept {
    value = o.value;
    dropped = std::exchange(o.dropped, nullptr);
    return *this;
  }
  ~Item() {
    if (dropped != nullptr) dropped->fetch_add(1);
  }
  int value;
  std::atomic<int>* dropped;
};

// Capacity 4: four sends fit, and the fifth is refused as full while the error still owns "fifth".
TEST(RuntimeQueue, TrySendRefusesWhenFullOrClosedAndHandsTheItemBack) {
  auto [tx, rx] = bounded_queue<std::string>(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.try_send("e" + std::to_string(i)), std::nullopt);
  auto full = tx.try_send("fifth");
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->is_full());
  EXPECT_EQ(full->item(), "fifth");
  EXPECT_EQ(full->display(), "no available capacity");
  EXPECT_EQ(full->debug(), "Full(..)");

  EXPECT_EQ(rx.try_recv(), "e0");
  EXPECT_EQ(tx.try_send("again"), std::nullopt) << "a freed place is usable at once";

  { auto gone = std::move(rx); }
  // Dropping the only receiver is enough to close the queue for the sender.
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send("late");
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->is_closed());
  // into_item moves the item out of the error, and display and debug still answer on the emptied
  // error afterwards.
  EXPECT_EQ(std::move(*closed).into_item(), "late");
  EXPECT_EQ(closed->display(), "channel closed");
  EXPECT_EQ(closed->debug(), "Closed(..)");
}

// recv gives an empty optional only once the queue is closed and the queued items are taken, which
// ends the loop.
Task<std::vector<int>> drain(QueueReceiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(RuntimeQueue, ItemsQueuedBeforeTheLastSenderLeavesAreAllDeliveredInOrder) {
  auto rt = make_runtime();
  auto [tx, rx] = bounded_queue<int>(4);
  {
    // `copy` and `tx` share one queue. Moving tx into `moved` and leaving the scope drops both
    // senders, so drain sees 1, 2, 3 and then the close.
    auto copy = tx;
    EXPECT_EQ(tx.try_send(1), std::nullopt);
    EXPECT_EQ(copy.try_send(2), std::nullopt);
    EXPECT_EQ(tx.try_send(3), std::nullopt);
    auto moved = std::move(tx);
  }
  auto got = rt->handle().block_on(drain(std::move(rx)));
  EXPECT_EQ(got.value(), (std::vector<int>{1, 2, 3}));
}

// Each send awaits room in turn. A refusal here would mean the queue closed while items were still
// being sent.
Task<void> send_all(QueueSender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto refused = co_await tx.send(i);
    EXPECT_FALSE(refused.has_value());
  }
}

// recv_many returns how many items it put into buf, and 0 ends the loop. Clearing buf after each
// copy lets the size check cover one batch.
Task<std::vector<int>> drain_many(QueueReceiver<int> rx, std::size_t batch) {
  std::vector<int> got;
  std::vector<int> buf;
  while (co_await rx.recv_many(buf, batch) > 0) {
    EXPECT_LE(buf.size(), batch);
    got.insert(got.end(), buf.begin(), buf.end());
    buf.clear();
  }
  co_return got;
}

// Capacity 2 with batches of 7 makes the producer park and resume many times. All 1000 items must
// arrive in order, so no wakeup or item may be lost.
TEST(RuntimeQueue, WaitingSendersResumeAsTheReceiverDrainsBatches) {
  auto rt = make_runtime();
  auto [tx, rx] = bounded_queue<int>(2);
  auto producer = rt->handle().spawn(send_all(std::move(tx), 0, 1000));
  auto got = rt->handle().block_on(drain_many(std::move(rx), 7));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got.value()[i], i);
  EXPECT_TRUE(producer.join_blocking().value().is_completed());
}

void settle(Runtime& rt) { test::settle(rt.handle()); }

// One worker and capacity 1: item 1 fills the queue, so the task's send of item 2 parks.
TEST(RuntimeQueue, AParkedSenderGetsItsItemBackWhenTheReceiverGoes) {
  auto rt = make_runtime(1);
  std::atomic<int> dropped{0};
  auto [tx, rx] = bounded_queue<Item>(1);
  EXPECT_EQ(tx.try_send(Item(1, &dropped)), std::nullopt);
  auto sender = rt->handle().spawn([](QueueSender<Item> q, std::atomic<int>* d) -> Task<int> {
    auto refused = co_await q.send(Item(2, d));
    co_return refused && refused->is_closed() ? refused->item().value : -1;
  }(tx, &dropped));
  settle(*rt);
  EXPECT_FALSE(sender.is_finished());
  { auto gone = std::move(rx); }
  // The task returns 2 only if the refusal is Closed and still holds item 2. That refusal is
  // destroyed with the task's frame, which gives the second count.
  EXPECT_EQ(sender.join_blocking().value().value(), 2);
  EXPECT_EQ(dropped.load(), 2) << "the queued item dies with the receiver, the sent one is back";
}

TEST(RuntimeQueue, AbortedWaitersLeaveTheQueueWorking) {
  auto rt = make_runtime(1);
  std::atomic<int> dropped{0};
  auto [tx, rx] = bounded_queue<Item>(1);
  EXPECT_EQ(tx.try_send(Item(1, &dropped)), std::nullopt);
  auto blocked = rt->handle().spawn([](QueueSender<Item> q, std::atomic<int>* d) -> Task<void> {
    (void)co_await q.send(Item(2, d));
    ADD_FAILURE() << "the full queue accepted a send";
  }(tx, &dropped));
  settle(*rt);
  // The aborted send's item is dropped with its frame, not queued.
  blocked.abort();
  EXPECT_TRUE(blocked.join_blocking().value().is_aborted());
  // The one count is item 2, destroyed with the aborted frame. Item 1 is still queued, as the next
  // two receives show.
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(rx.try_recv()->value, 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  // A receiver task aborted while parked: a later receive still gets items.
  auto parked = rt->handle().spawn([](QueueReceiver<Item>* r) -> Task<void> {
    (void)co_await r->recv();
    ADD_FAILURE() << "received from an empty queue";
  }(&rx));
  settle(*rt);
  parked.abort();
  EXPECT_TRUE(parked.join_blocking().value().is_aborted());
  // The receiver whose parked recv was aborted must still deliver an item sent afterwards to a new
  // recv.
  EXPECT_EQ(tx.try_send(Item(3, &dropped)), std::nullopt);
  auto got = rt->handle().block_on([](QueueReceiver<Item>* r) -> Task<int> {
    auto item = co_await r->recv();
    co_return item ? item->value : -1;
  }(&rx));
  EXPECT_EQ(got.value(), 3);
}

// The ManualClock moves the 30 s timeout only when the test advances it. An already queued item
// returns at once, and an idle wait ends as elapsed only after the full 30 s. An item sent while
// waiting wins, and dropping the sender ends the wait as closed. wait_for_pending_timers makes
// sure the receive has armed its timer before anything changes. A pending count of 0 afterwards
// shows that a woken receive disarmed its timer.
TEST(RuntimeQueue, RecvTimeoutTellsItemClosedAndElapsedApart) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = bounded_queue<int>(4);
  // Each call spawns a fresh receive that only borrows the receiver, so rx must outlive these
  // tasks.
  auto receive = [&](QueueReceiver<int>* r) {
    return rt->handle().spawn([](QueueReceiver<int>* q, Clock* c) -> Task<TimedRecv<int>> {
      co_return co_await q->recv_timeout(30s, *c);
    }(r, &clock));
  };

  EXPECT_EQ(tx.try_send(4), std::nullopt);
  auto ready = receive(&rx).join_blocking().value();
  EXPECT_EQ(ready.value().item, 4);

  auto waiting = receive(&rx);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  clock.advance(29s);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1s);
  auto elapsed = waiting.join_blocking().value();
  EXPECT_TRUE(elapsed.value().elapsed());

  auto woken = receive(&rx);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  EXPECT_EQ(tx.try_send(5), std::nullopt);
  EXPECT_EQ(woken.join_blocking().value().value().item, 5);
  EXPECT_EQ(clock.pending_timers(), 0u);

  auto closing = receive(&rx);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  { auto gone = std::move(tx); }
  auto closed = closing.join_blocking().value();
  EXPECT_TRUE(closed.value().closed);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// Capacity 1. An empty queue reports Room at once with no timer. With its one place taken, the
// wait elapses after 60 s, and dropping the receiver reports Closed.
TEST(RuntimeQueue, RoomTimeoutTellsRoomClosedAndElapsedApart) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = bounded_queue<int>(1);
  auto wait_room = [&](QueueSender<int>* s) {
    return rt->handle().spawn([](QueueSender<int>* q, Clock* c) -> Task<RoomStatus> {
      co_return co_await q->room_timeout(60s, *c);
    }(s, &clock));
  };

  EXPECT_EQ(wait_room(&tx).join_blocking().value().value(), RoomStatus::Room);  // empty queue
  EXPECT_EQ(tx.try_send(1), std::nullopt);

  auto waiting = wait_room(&tx);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  clock.advance(59s);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1s);
  EXPECT_EQ(waiting.join_blocking().value().value(), RoomStatus::Elapsed);

  // Taking the item wakes the waiter; nothing was queued for it.
  auto woken = wait_room(&tx);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(woken.join_blocking().value().value(), RoomStatus::Room);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(rx.len(), 0u);

  EXPECT_EQ(tx.try_send(2), std::nullopt);
  auto closing = wait_room(&tx);
  ASSERT_TRUE(clock.wait_for_pending_timers(1, kLimit));
  { auto gone = std::move(rx); }
  EXPECT_EQ(closing.join_blocking().value().value(), RoomStatus::Closed);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// rx still drains item 1 after close. Then recv ends with nullopt even though tx is still alive.
TEST(RuntimeQueue, CloseByTheReceiverRefusesSendsButKeepsQueuedItems) {
  auto rt = make_runtime();
  auto [tx, rx] = bounded_queue<int>(4);
  EXPECT_EQ(tx.try_send(1), std::nullopt);
  rx.close();
  EXPECT_TRUE(tx.try_send(2)->is_closed());
  auto got = rt->handle().block_on(drain(std::move(rx)));
  EXPECT_EQ(got.value(), (std::vector<int>{1}));
}

TEST(RuntimeQueue, TryRecvWhileTakesInOrderUpToTheLimitAndStopsAfterTheRefusedItem) {
  auto [tx, rx] = bounded_queue<int>(8);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tx.try_send(i), std::nullopt);
  std::vector<int> out;
  // The item that answers false is taken; the ones after it stay.
  EXPECT_EQ(rx.try_recv_while(out, 10, [](int v) { return v != 2; }), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  // The limit stops this call after 3 and 4 although the predicate would accept more, so 5 stays
  // queued.
  EXPECT_EQ(rx.try_recv_while(out, 2, [](int) { return true; }), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv_while(out, 10, [](int) { return true; }), 1u);
  EXPECT_EQ(rx.try_recv_while(out, 10, [](int) { return true; }), 0u) << "none queued";
  EXPECT_EQ(out.size(), 6u);
  EXPECT_FALSE(rx.is_closed_and_empty()) << "a sender is still there";
}

// The queue keeps the blocks it emptied and fills them again, in order,
// without asking the heap; blocks beyond its spare list are freed, and every
// item still queued when it goes is destroyed.
TEST(RuntimeQueue, ItemBlocksAreReusedInOrderAndItemsLeftAreDestroyed) {
  std::atomic<int> dropped{0};
  {
    // Room for 4 spare blocks of 64 items.
    detail::BlockQueue<Item> items(200);
    // Each round pushes 150 items and pops them all. Every later round must find the same blocks
    // again rather than new ones.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 150; ++i) items.push_back(Item(i, &dropped));
      ASSERT_EQ(items.size(), 150u);
      // 150 items take three blocks; two came from the spare list after the
      // first round.
      EXPECT_EQ(items.spare_blocks_for_test(), 0u) << round;
      for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(items.front().value, i) << round;
        items.pop_front();
      }
      EXPECT_TRUE(items.empty());
      // The last block stays in place for the next item; the two before it
      // wait on the spare list.
      EXPECT_EQ(items.spare_blocks_for_test(), 2u) << round;
    }
    // 3 rounds of 150 popped items give 450 destructions, each counted once.
    EXPECT_EQ(dropped.load(), 450);
    for (int i = 0; i < 100; ++i) items.push_back(Item(i, &dropped));
  }
  EXPECT_EQ(dropped.load(), 550) << "items still queued are destroyed with the queue";

  // 256 items pass through four blocks' worth of space, yet after draining only one block may wait
  // as a spare.
  detail::BlockQueue<Item> small(64);  // one block of 64 items, one spare at most
  for (int i = 0; i < 64 * 4; ++i) small.push_back(Item(i, nullptr));
  for (int i = 0; i < 64 * 4; ++i) small.pop_front();
  EXPECT_EQ(small.spare_blocks_for_test(), 1u);
}

// Regression: once a burst had made the queue deep, it kept the blocks of
// up to 65,536 items (1,024 blocks, about 10 MiB for a channel's input
// queue) for its whole life after draining.
TEST(RuntimeQueue, ADrainedDeepQueueKeepsOnlyAFewSpareBlocks) {
  // As deep as a channel's input queue may get by default.
  detail::BlockQueue<Item> items(1 << 20);
  // 70,000 items span about 1,094 blocks of 64. After each drain only 16 stay spare, and the
  // second round shows the cap still holds once the spare list was filled before.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 70000; ++i) items.push_back(Item(i, nullptr));
    for (int i = 0; i < 70000; ++i) {
      ASSERT_EQ(items.front().value, i);
      items.pop_front();
    }
    EXPECT_EQ(items.spare_blocks_for_test(), 16u) << round;
  }
}

// An item whose move fails with bad_alloc while `refusals` is above 0 (each
// failure uses one), as a push that cannot allocate its block fails: before
// anything of the item has moved.
struct Refusing {
  Refusing(int v, std::atomic<int>* r) : value(v), refusals(r) {}
  // The throw comes before anything is taken from o, so the item stays whole with its holder.
  Refusing(Refusing&& o) : value(o.value), refusals(o.refusals) {
    if (refusals != nullptr && refusals->load() > 0) {
      refusals->fetch_sub(1);
      throw std::bad_alloc();
    }
  }
  // With move assignment deleted, the queue can only hold these items by move construction.
  Refusing& operator=(Refusing&&) = delete;
  int value;
  std::atomic<int>* refusals;
};

// Regression: a parked sender was told "delivered" before its item was
// pushed, so a push that could not allocate destroyed the item while the
// sender took it for queued (and the receive that moved it in failed).
TEST(RuntimeQueue, AParkedSenderIsAnsweredOnlyOnceItsItemIsQueued) {
  auto rt = make_runtime(1);
  std::atomic<int> refusals{0};
  auto [tx, rx] = bounded_queue<Refusing>(2);
  // Null counters keep items 1 and 2 from ever throwing while they fill both places.
  ASSERT_FALSE(tx.try_send(Refusing(1, nullptr)).has_value());
  ASSERT_FALSE(tx.try_send(Refusing(2, nullptr)).has_value());
  auto sender = rt->handle().spawn([](QueueSender<Refusing> q, std::atomic<int>* r) -> Task<bool> {
    auto refused = co_await q.send(Refusing(3, r));
    co_return !refused.has_value();
  }(tx, &refusals));
  settle(*rt);
  ASSERT_FALSE(sender.is_finished());

  // Arms one failure: the next move of item 3 throws.
  refusals = 1;
  // This receive frees a place and offers item 3 to the queue. The move throws and uses up the
  // refusal, yet the receive still returns item 1.
  std::optional<Refusing> first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(refusals.load(), 0) << "the parked item was not offered to the queue";
  settle(*rt);
  EXPECT_FALSE(sender.is_finished()) << "answered while its item is not queued";
  EXPECT_EQ(rx.len(), 1u);

  // The next receive moves it in, then answers.
  EXPECT_EQ(rx.try_recv()->value, 2);
  // With no refusals left, the previous receive moved item 3 in. The sender must now see its send
  // accepted, and 3 comes out after 2.
  auto sent = test::join_within(rt->handle(), sender);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->value()) << "refused";
  EXPECT_EQ(rx.try_recv()->value, 3);
  EXPECT_FALSE(rx.try_recv().has_value());
}

// The version counts sends, so two sends after the initial value give version 2. Each receiver
// compares it against its own seen version, which changed() advances.
TEST(RuntimeWatch, ReceiversSeeTheLatestValueAndTheCloseOfAllSenders) {
  auto rt = make_runtime();
  auto [tx, rx] = watch_channel<std::string>("initial");
  EXPECT_FALSE(rx.has_changed());
  // The second sender keeps the channel open until both senders are dropped.
  auto second = tx;
  tx.send("one");
  tx.send("two");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "two");
  EXPECT_EQ(rx.borrow_with_version(), std::make_pair(std::string("two"), uint64_t{2}));
  EXPECT_TRUE(rx.has_changed()) << "borrow does not mark the value seen";
  // The copy is taken before changed(), so it keeps the unseen version.
  auto copy = rx;
  auto first = rt->handle().block_on([](WatchReceiver<std::string>* r) -> Task<std::string> {
    bool changed = co_await r->changed();
    co_return changed ? r->borrow() : "closed";
  }(&rx));
  EXPECT_EQ(first.value(), "two");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "each receiver keeps its own seen version";

  auto waiter = rt->handle().spawn([](WatchReceiver<std::string> r) -> Task<std::vector<bool>> {
    std::vector<bool> results;
    results.push_back(co_await r.changed());
    results.push_back(co_await r.changed());
    co_return results;
  }(rx));
  // Version 3 is newer than what the waiter's copy of rx has seen, whether or not it parked yet,
  // so its first changed() is true. With both senders dropped, the second changed() returns false.
  second.send("three");
  { auto a = std::move(tx); }
  { auto b = std::move(second); }
  auto results = waiter.join_blocking().value().value();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(rx.borrow(), "three") << "the last value stays readable";
  EXPECT_TRUE(rx.is_closed());
}

// Three cases. A sent value reaches the waiting receiver, and a dropped sender makes recv return
// nullopt. With the receiver gone, the sender reports closed and send hands the value back.
TEST(RuntimeOneshot, DeliversOnceAndTellsADroppedEndApart) {
  auto rt = make_runtime();
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt->handle().spawn([](OneshotReceiver<int> r) -> Task<std::optional<int>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    // send returns nullopt once the channel has taken the value.
    EXPECT_EQ(tx.send(9), std::nullopt);
    EXPECT_EQ(waiter.join_blocking().value().value(), 9);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt->handle().spawn([](OneshotReceiver<int> r) -> Task<std::optional<int>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    { auto gone = std::move(tx); }
    EXPECT_EQ(waiter.join_blocking().value().value(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(3), 3) << "the value comes back when nobody receives";
  }
}

}  // namespace
}  // namespace orrery::platform
