#pragma once

// Bounded multi-producer, single-consumer queue.
//
//   auto [tx, rx] = bounded_queue<Item>(1024);
//   if (auto refused = tx.try_send(item)) { ... refused->item() ... }  // never waits
//   co_await tx.send(item);                      // waits for space
//   if (co_await tx.room_timeout(60s, clock) == RoomStatus::Room) tx.try_send(item);
//   std::optional<Item> x = co_await rx.recv();  // nullopt: closed and drained
//   std::size_t n = co_await rx.recv_many(batch, 256);
//
// The queue is closed for the receiver when the last QueueSender copy is
// gone; items queued before that are still delivered, in order. When the
// receiver is gone (or called close()), every send fails as closed and hands
// its item back. Waiting senders are served first come, first served.
//
// One mutex guards the items and the waiters. The receiver wakes once per
// batch, not per item: producers only wake it when it is parked. The items
// live in blocks that the queue reuses (see BlockQueue), so a queue that
// fills and drains over and over, up to about a thousand items deep, stops
// asking the heap for memory.

#include <algorithm>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task_state.h"

namespace orrery::platform {

enum class SendErrorKind : uint8_t { Full, Closed };

// Outcome of a wait for room.
enum class RoomStatus : uint8_t { Room, Closed, Elapsed };

// A refused send: the reason and the item handed back.
template <class T>
class TrySendError {
 public:
  TrySendError(SendErrorKind kind, T item) : kind_(kind), item_(std::move(item)) {}

  SendErrorKind kind() const { return kind_; }
  bool is_full() const { return kind_ == SendErrorKind::Full; }
  bool is_closed() const { return kind_ == SendErrorKind::Closed; }
  T& item() & { return item_; }
  const T& item() const& { return item_; }
  T into_item() && { return std::move(item_); }

  std::string_view display() const {
    return is_full() ? "no available capacity" : "channel closed";
  }
  std::string_view debug() const { return is_full() ? "Full(..)" : "Closed(..)"; }

 private:
  SendErrorKind kind_;
  T item_;
};

// Outcome of a receive with a time limit.
template <class T>
struct TimedRecv {
  std::optional<T> item;
  bool closed = false;  // closed and drained
  bool elapsed() const { return !item.has_value() && !closed; }
};

namespace detail {

// The items of one queue, first in first out, in blocks of up to 64 slots.
// A block the receiver has emptied goes to a list of spare blocks, from
// which a sender takes its next block before it asks the heap: a queue
// that fills and drains around its usual depth seldom allocates. Spare
// blocks are kept for up to min(capacity, 1024) items, 16 blocks (for a
// queue of rows descriptions about 170 KB); beyond that the receiver frees
// the blocks it empties, so a burst that once made the queue deep does not
// leave its blocks held for the queue's whole life (a client keeps one such
// queue per channel). A deep queue pays one allocation per 64 items.
// Everything goes with the queue.
//
// Thread contract: none; QueueShared uses it under its mutex only.
template <class T>
class BlockQueue {
 public:
  static constexpr std::size_t kMaxBlockItems = 64;
  static constexpr std::size_t kMaxSpareItems = 1024;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  explicit BlockQueue(std::size_t capacity)
      : block_items_(std::clamp<std::size_t>(capacity, 1, kMaxBlockItems)),
        spare_limit_(
            (std::min(std::max<std::size_t>(capacity, 1), kMaxSpareItems) + block_items_ - 1) /
            block_items_) {}
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;
  ~BlockQueue() {
    clear();
    free_chain(head_);
    free_chain(spare_);
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& front() noexcept { return *slot(head_, head_index_); }

  void push_back(T&& item) {
    if (tail_ != nullptr && tail_index_ < block_items_) {
      ::new (static_cast<void*>(slot(tail_, tail_index_))) T(std::move(item));
    } else {
      // The item goes into the new block before it is linked, so a failure
      // leaves the queue as it was.
      Block* block = take_block();
      try {
        ::new (static_cast<void*>(slot(block, 0))) T(std::move(item));
      } catch (...) {
        recycle(block);
        throw;
      }
      if (tail_ == nullptr) {
        head_ = block;
        head_index_ = 0;
      } else {
        tail_->next = block;
      }
      tail_ = block;
      tail_index_ = 0;
    }
    ++tail_index_;
    ++size_;
  }

  void pop_front() noexcept {
    slot(head_, head_index_)->~T();
    --size_;
    if (size_ == 0) {
      // Head and tail share the last block: start it over.
      head_index_ = 0;
      tail_index_ = 0;
    } else if (++head_index_ == block_items_) {
      Block* emptied = head_;
      head_ = head_->next;
      head_index_ = 0;
      recycle(emptied);
    }
  }

  void clear() noexcept {
    while (size_ != 0) pop_front();
  }

  void swap(BlockQueue& other) noexcept {
    std::swap(block_items_, other.block_items_);
    std::swap(spare_limit_, other.spare_limit_);
    std::swap(head_, other.head_);
    std::swap(head_index_, other.head_index_);
    std::swap(tail_, other.tail_);
    std::swap(tail_index_, other.tail_index_);
    std::swap(size_, other.size_);
    std::swap(spare_, other.spare_);
    std::swap(spare_count_, other.spare_count_);
  }

  // Blocks kept for reuse; for tests.
  std::size_t spare_blocks_for_test() const noexcept { return spare_count_; }

 private:
  struct Block {
    Block* next = nullptr;
  };
  static constexpr std::size_t kSlotsOffset =
      (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);

  static T* slot(Block* block, std::size_t index) noexcept {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(block) +
                                             kSlotsOffset + index * sizeof(T)));
  }
  Block* take_block() {
    if (spare_ != nullptr) {
      Block* block = spare_;
      spare_ = block->next;
      --spare_count_;
      block->next = nullptr;
      return block;
    }
    void* memory = ::operator new(kSlotsOffset + block_items_ * sizeof(T));
    return ::new (memory) Block{};
  }
  void recycle(Block* block) noexcept {
    if (spare_count_ < spare_limit_) {
      block->next = spare_;
      spare_ = block;
      ++spare_count_;
    } else {
      ::operator delete(static_cast<void*>(block));
    }
  }
  static void free_chain(Block* block) noexcept {
    while (block != nullptr) {
      Block* next = block->next;
      ::operator delete(static_cast<void*>(block));
      block = next;
    }
  }

  std::size_t block_items_;
  std::size_t spare_limit_;
  Block* head_ = nullptr;  // the block of the first item (or the one left when empty)
  std::size_t head_index_ = 0;
  Block* tail_ = nullptr;  // the block the next item goes into, when it has room
  std::size_t tail_index_ = 0;
  std::size_t size_ = 0;
  Block* spare_ = nullptr;
  std::size_t spare_count_ = 0;
};

inline constexpr int kSendDelivered = 1;
inline constexpr int kSendClosed = 2;

// Shared state of one queue. Every member is guarded by `mu`.
template <class T>
struct QueueShared {
  explicit QueueShared(std::size_t cap) : items(cap), capacity(cap == 0 ? 1 : cap) {}

  bool accepting() const { return receiver_alive && !receiver_closed; }
  bool drained_and_closed() const { return items.empty() && (senders == 0 || !accepting()); }

  // Moves waiting senders' items in while there is room, first come first
  // served. A sender hears "delivered" only once its item is queued: when
  // the push cannot allocate, the sender stays first in line with its item
  // and a later receive tries again. The receive that empties the queue
  // needs no allocation for it (the queue keeps its last block), so a
  // parked sender is not forgotten; the receive itself is not failed.
  void refill_locked(Wakeups& wake) {
    while (items.size() < capacity && !send_waiters.empty()) {
      WaitNode* node = send_waiters.front();
      try {
        items.push_back(std::move(*static_cast<T*>(node->payload)));
      } catch (const std::bad_alloc&) {
        break;
      }
      send_waiters.pop_front();
      // Cannot fail: the node is its group's only one, fired only here and
      // when the receiver goes, both under this lock.
      wake.fire(node, kSendDelivered);
    }
    if (!room_waiters.empty() && items.size() < capacity && send_waiters.empty()) {
      wake_room_waiters_locked(wake);
    }
  }
  // Room waiters look at the queue again when they resume.
  void wake_room_waiters_locked(Wakeups& wake) {
    while (WaitNode* node = room_waiters.pop_front()) wake.fire(node);
  }
  // Hands the receiver's waiter its wake-up, if it is parked.
  void wake_receiver_locked(Wakeups& wake) {
    if (recv_waiter != nullptr) {
      WaitNode* node = std::exchange(recv_waiter, nullptr);
      node->linked = false;
      wake.fire(node);
    }
  }
  void park_receiver_locked(WaitNode* node) {
    assert(recv_waiter == nullptr && "a queue has one receiving task");
    recv_waiter = node;
    node->linked = true;
  }
  void unpark_receiver_locked(WaitNode* node) {
    if (node->linked) {
      node->linked = false;
      if (recv_waiter == node) recv_waiter = nullptr;
    }
  }

  std::mutex mu;
  BlockQueue<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_closed = false;
  WaitList send_waiters;  // payload: the T waiting in the send awaiter
  WaitList room_waiters;  // tasks waiting for room without an item
  WaitNode* recv_waiter = nullptr;
};

}  // namespace detail

template <class T>
class QueueReceiver;

// Sending end. Copyable: each copy counts as a sender. Safe from any thread.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      swap(copy);
    }
    return *this;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      QueueSender gone(std::move(*this));
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueSender() { drop(); }

  // Never waits. Returns nullopt when queued; otherwise the reason (full or
  // closed) and the item.
  std::optional<TrySendError<T>> try_send(T item) {
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    if (!shared_->accepting()) return TrySendError<T>(SendErrorKind::Closed, std::move(item));
    if (shared_->items.size() >= shared_->capacity) {
      return TrySendError<T>(SendErrorKind::Full, std::move(item));
    }
    shared_->items.push_back(std::move(item));
    shared_->wake_receiver_locked(wake);
    return std::nullopt;
  }

  // Awaitable: waits for space. Gives nullopt when queued, or the closed
  // error with the item. Aborting the waiting task drops the item unsent.
  class Send {
   public:
    Send(std::shared_ptr<detail::QueueShared<T>> shared, T item)
        : shared_(std::move(shared)), item_(std::move(item)) {}
    Send(const Send&) = delete;
    Send& operator=(const Send&) = delete;
    ~Send() {
      if (node_.group != nullptr) {
        std::lock_guard lock(shared_->mu);
        shared_->send_waiters.remove(&node_);
      }
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      detail::Wakeups wake;
      std::lock_guard lock(shared_->mu);
      if (!shared_->accepting()) {
        result_ = detail::kSendClosed;
        return false;
      }
      if (shared_->items.size() < shared_->capacity && shared_->send_waiters.empty()) {
        shared_->items.push_back(std::move(item_));
        shared_->wake_receiver_locked(wake);
        result_ = detail::kSendDelivered;
        return false;
      }
      group_.task()->suspend(&group_, h);
      node_.group = &group_;
      node_.payload = &item_;
      shared_->send_waiters.push_back(&node_);
      return true;
    }
    std::optional<TrySendError<T>> await_resume() {
      const int result = result_ != 0 ? result_ : node_.status;
      if (result == detail::kSendDelivered) return std::nullopt;
      return TrySendError<T>(SendErrorKind::Closed, std::move(item_));
    }

   private:
    std::shared_ptr<detail::QueueShared<T>> shared_;
    T item_;
    int result_ = 0;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
  };
  Send send(T item) { return Send(shared_, std::move(item)); }

  // Awaitable: waits, at most until `deadline` of `clock`, until the queue
  // has room for one item (or is closed) without queuing anything, so the
  // caller can finish its item at the moment room comes and then put it with
  // `try_send`. Nothing is reserved: meant for a queue with one sending task.
  // Room that comes at the deadline counts as room.
  class RoomUntil {
   public:
    RoomUntil(detail::QueueShared<T>* shared, Clock& clock, TimePoint deadline) noexcept
        : shared_(shared), clock_(&clock) {
      timer_.deadline = deadline;
    }
    RoomUntil(const RoomUntil&) = delete;
    RoomUntil& operator=(const RoomUntil&) = delete;
    ~RoomUntil() { leave(); }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      {
        std::lock_guard lock(shared_->mu);
        if (check_locked() != RoomStatus::Elapsed) return false;
        if (timer_.deadline <= clock_->now() && timer_.deadline != TimePoint::max()) {
          return false;
        }
        group_.task()->suspend(&group_, h);
        node_.group = &group_;
        shared_->room_waiters.push_back(&node_);
      }
      // Never both locks at once: the clock may fire while we add.
      timer_.group = &group_;
      clock_->add_timer(&timer_);
      return true;
    }
    RoomStatus await_resume() {
      leave();
      std::lock_guard lock(shared_->mu);
      return check_locked();
    }

   private:
    // mu held; Elapsed stands for "no room yet".
    RoomStatus check_locked() const {
      if (!shared_->accepting()) return RoomStatus::Closed;
      if (shared_->items.size() < shared_->capacity && shared_->send_waiters.empty()) {
        return RoomStatus::Room;
      }
      return RoomStatus::Elapsed;
    }
    void leave() {
      if (timer_.group != nullptr) {
        clock_->remove_timer(&timer_);
        timer_.group = nullptr;
      }
      if (node_.group != nullptr) {
        std::lock_guard lock(shared_->mu);
        shared_->room_waiters.remove(&node_);
        node_.group = nullptr;
      }
    }

    detail::QueueShared<T>* shared_;
    Clock* clock_;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
    detail::TimerNode timer_{};
  };
  template <class Rep, class Period>
  RoomUntil room_timeout(std::chrono::duration<Rep, Period> limit, Clock& clock) {
    return RoomUntil(shared_.get(), clock, deadline_after(clock.now(), to_duration(limit)));
  }

  // Whether sends fail as closed (the receiver is gone or closed).
  bool is_closed() const {
    std::lock_guard lock(shared_->mu);
    return !shared_->accepting();
  }
  std::size_t capacity() const { return shared_->capacity; }

 private:
  friend class QueueReceiver<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);

  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared)
      : shared_(std::move(shared)) {}
  void swap(QueueSender& other) noexcept { shared_.swap(other.shared_); }
  void drop() {
    if (!shared_) return;
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    if (--shared_->senders == 0) shared_->wake_receiver_locked(wake);
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

// Receiving end. Move-only; one task receives at a time.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { drop(); }

  // Awaitable: the next item, or nullopt once the queue is closed and empty.
  class Recv {
   public:
    explicit Recv(detail::QueueShared<T>* shared) noexcept : shared_(shared) {}
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (node_.group != nullptr) {
        std::lock_guard lock(shared_->mu);
        shared_->unpark_receiver_locked(&node_);
      }
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      detail::Wakeups wake;
      std::lock_guard lock(shared_->mu);
      if (take_locked(wake)) return false;
      group_.task()->suspend(&group_, h);
      node_.group = &group_;
      shared_->park_receiver_locked(&node_);
      return true;
    }
    std::optional<T> await_resume() {
      if (!done_) {
        detail::Wakeups wake;
        std::lock_guard lock(shared_->mu);
        take_locked(wake);
      }
      return std::move(result_);
    }

   private:
    bool take_locked(detail::Wakeups& wake) {
      if (!shared_->items.empty()) {
        result_.emplace(std::move(shared_->items.front()));
        shared_->items.pop_front();
        shared_->refill_locked(wake);
        done_ = true;
      } else if (shared_->drained_and_closed()) {
        done_ = true;
      }
      return done_;
    }

    detail::QueueShared<T>* shared_;
    std::optional<T> result_;
    bool done_ = false;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
  };
  Recv recv() { return Recv(shared_.get()); }

  // Awaitable: moves up to `limit` items (at least one) into `out` (appended)
  // and gives how many; 0 once the queue is closed and empty.
  class RecvMany {
   public:
    RecvMany(detail::QueueShared<T>* shared, std::vector<T>& out, std::size_t limit) noexcept
        : shared_(shared), out_(&out), limit_(limit == 0 ? 1 : limit) {}
    RecvMany(const RecvMany&) = delete;
    RecvMany& operator=(const RecvMany&) = delete;
    ~RecvMany() {
      if (node_.group != nullptr) {
        std::lock_guard lock(shared_->mu);
        shared_->unpark_receiver_locked(&node_);
      }
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      detail::Wakeups wake;
      std::lock_guard lock(shared_->mu);
      if (take_locked(wake)) return false;
      group_.task()->suspend(&group_, h);
      node_.group = &group_;
      shared_->park_receiver_locked(&node_);
      return true;
    }
    std::size_t await_resume() {
      if (!done_) {
        detail::Wakeups wake;
        std::lock_guard lock(shared_->mu);
        take_locked(wake);
      }
      return count_;
    }

   private:
    bool take_locked(detail::Wakeups& wake) {
      auto& items = shared_->items;
      while (count_ < limit_ && !items.empty()) {
        // Drain, then let waiting senders refill, so one wake-up can take
        // more than the capacity when senders are parked.
        while (count_ < limit_ && !items.empty()) {
          out_->push_back(std::move(items.front()));
          items.pop_front();
          ++count_;
        }
        shared_->refill_locked(wake);
      }
      if (count_ > 0 || shared_->drained_and_closed()) done_ = true;
      return done_;
    }

    detail::QueueShared<T>* shared_;
    std::vector<T>* out_;
    std::size_t limit_;
    std::size_t count_ = 0;
    bool done_ = false;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
  };
  RecvMany recv_many(std::vector<T>& out, std::size_t limit) {
    return RecvMany(shared_.get(), out, limit);
  }

  // Awaitable: like recv, but gives up at `deadline` of `clock`.
  class RecvUntil {
   public:
    RecvUntil(detail::QueueShared<T>* shared, Clock& clock, TimePoint deadline) noexcept
        : shared_(shared), clock_(&clock) {
      timer_.deadline = deadline;
    }
    RecvUntil(const RecvUntil&) = delete;
    RecvUntil& operator=(const RecvUntil&) = delete;
    ~RecvUntil() { leave(); }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      {
        detail::Wakeups wake;
        std::lock_guard lock(shared_->mu);
        if (take_locked(wake)) return false;
        if (timer_.deadline <= clock_->now() && timer_.deadline != TimePoint::max()) {
          return false;  // elapsed
        }
        group_.task()->suspend(&group_, h);
        node_.group = &group_;
        shared_->park_receiver_locked(&node_);
      }
      // Never both locks at once: the clock may fire while we add.
      timer_.group = &group_;
      clock_->add_timer(&timer_);
      return true;
    }
    TimedRecv<T> await_resume() {
      leave();
      if (!done_) {
        detail::Wakeups wake;
        std::lock_guard lock(shared_->mu);
        take_locked(wake);
      }
      return std::move(result_);
    }

   private:
    void leave() {
      if (timer_.group != nullptr) {
        clock_->remove_timer(&timer_);
        timer_.group = nullptr;
      }
      if (node_.group != nullptr) {
        std::lock_guard lock(shared_->mu);
        shared_->unpark_receiver_locked(&node_);
        node_.group = nullptr;
      }
    }
    bool take_locked(detail::Wakeups& wake) {
      if (!shared_->items.empty()) {
        result_.item.emplace(std::move(shared_->items.front()));
        shared_->items.pop_front();
        shared_->refill_locked(wake);
        done_ = true;
      } else if (shared_->drained_and_closed()) {
        result_.closed = true;
        done_ = true;
      }
      return done_;
    }

    detail::QueueShared<T>* shared_;
    Clock* clock_;
    TimedRecv<T> result_;
    bool done_ = false;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
    detail::TimerNode timer_{};
  };
  template <class Rep, class Period>
  RecvUntil recv_timeout(std::chrono::duration<Rep, Period> limit, Clock& clock) {
    return RecvUntil(shared_.get(), clock, deadline_after(clock.now(), to_duration(limit)));
  }
  // On the clock of the runtime running the calling task.
  template <class Rep, class Period>
  RecvUntil recv_timeout(std::chrono::duration<Rep, Period> limit) {
    return recv_timeout(limit, detail::current_clock());
  }

  // Never waits: the next item, or nullopt when none is queued.
  std::optional<T> try_recv() {
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    if (shared_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(shared_->items.front()));
    shared_->items.pop_front();
    shared_->refill_locked(wake);
    return item;
  }

  // Never waits: moves queued items into `out` (appended) in their order
  // under one lock, at most `limit` of them, and stops after the first item
  // for which `more(item)` says false (that item is taken too). `more` runs
  // under the queue's lock: it must be quick and must not touch the queue.
  // Gives how many were taken; 0 when none is queued.
  template <class More>
  std::size_t try_recv_while(std::vector<T>& out, std::size_t limit, More&& more) {
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    auto& items = shared_->items;
    std::size_t count = 0;
    bool go_on = true;
    while (go_on && count < limit && !items.empty()) {
      out.push_back(std::move(items.front()));
      items.pop_front();
      ++count;
      go_on = more(static_cast<const T&>(out.back()));
    }
    if (count > 0) shared_->refill_locked(wake);
    return count;
  }

  // Refuses further sends (they fail as closed; waiting senders get their
  // items back) while the items already queued can still be received.
  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    shared_->receiver_closed = true;
    fail_senders_locked(wake);
  }

  std::size_t len() const {
    std::lock_guard lock(shared_->mu);
    return shared_->items.size();
  }
  // All senders are gone (or close() was called) and nothing is queued.
  bool is_closed_and_empty() const {
    std::lock_guard lock(shared_->mu);
    return shared_->drained_and_closed();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);

  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared)
      : shared_(std::move(shared)) {}

  void fail_senders_locked(detail::Wakeups& wake) {
    while (detail::WaitNode* node = shared_->send_waiters.pop_front()) {
      wake.fire(node, detail::kSendClosed);
    }
    shared_->wake_room_waiters_locked(wake);
  }
  void drop() {
    if (!shared_) return;
    detail::BlockQueue<T> dropped(0);  // destroyed after the unlock
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    shared_->receiver_alive = false;
    dropped.swap(shared_->items);
    fail_senders_locked(wake);
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto shared = std::make_shared<detail::QueueShared<T>>(capacity);
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace orrery::platform
