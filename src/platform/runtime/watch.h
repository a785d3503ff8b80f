#pragma once

// Watch channel: the latest value of something, with a version.
//
//   auto [tx, rx] = watch_channel<Info>(initial);
//   tx.send(next);                      // any thread; wakes every waiter
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Receivers see the latest value only (intermediate values may be skipped).
// `changed()` gives true for a value this receiver has not seen yet and false
// once every sender is gone and nothing new is left; the last value stays
// readable. Senders and receivers are copyable; a receiver copy starts with
// the seen-version of its original.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/task_state.h"

namespace orrery::platform {

namespace detail {

// Every member is guarded by `mu`.
template <class T>
struct WatchShared {
  // Holds a mutex, so it has no copy or move constructor to hide.
  template <class U>
  explicit WatchShared(U&& initial)  // NOLINT(bugprone-forwarding-reference-overload)
      : value(std::forward<U>(initial)) {}

  void wake_all_locked(Wakeups& wake) {
    while (WaitNode* node = waiters.pop_front()) wake.fire(node);
  }

  mutable std::mutex mu;
  T value;
  uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }
  WatchSender& operator=(const WatchSender& other) {
    if (this != &other) {
      WatchSender copy(other);
      shared_.swap(copy.shared_);
    }
    return *this;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      WatchSender gone(std::move(*this));
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~WatchSender() {
    if (!shared_) return;
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    if (--shared_->senders == 0) shared_->wake_all_locked(wake);
  }

  // Stores the new value (even when no receiver is left) and wakes waiters.
  void send(T value) {
    std::optional<T> old;  // destroyed after the unlock
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    old.emplace(std::move(shared_->value));
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->wake_all_locked(wake);
  }
  // Changes the value in place under the lock; `f` must not block.
  template <class F>
  void send_modify(F&& f) {
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    f(shared_->value);
    ++shared_->version;
    shared_->wake_all_locked(wake);
  }
  T borrow() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }
  // Number of values sent so far (0 for the initial value).
  uint64_t version() const {
    std::lock_guard lock(shared_->mu);
    return shared_->version;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : shared_(other.shared_), seen_(other.seen_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      WatchReceiver copy(other);
      std::swap(shared_, copy.shared_);
      std::swap(seen_, copy.seen_);
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      WatchReceiver gone(std::move(*this));
      shared_ = std::move(other.shared_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mu);
    --shared_->receivers;
  }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }
  // Applies `f` to the current value under the channel's lock, without
  // copying the value or marking it seen. `f` must be short and must not
  // touch this channel.
  template <class F>
  auto inspect(F&& f) const {
    std::lock_guard lock(shared_->mu);
    return std::forward<F>(f)(std::as_const(shared_->value));
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mu);
    seen_ = shared_->version;
    return shared_->value;
  }
  // The current value and its version, without marking it seen.
  std::pair<T, uint64_t> borrow_with_version() const {
    std::lock_guard lock(shared_->mu);
    return {shared_->value, shared_->version};
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->senders == 0;
  }

  // Awaitable: true once a value this receiver has not seen is there (it is
  // then marked seen); false when every sender is gone and nothing is new.
  class Changed {
   public:
    explicit Changed(WatchReceiver& rx) noexcept : rx_(&rx) {}
    Changed(const Changed&) = delete;
    Changed& operator=(const Changed&) = delete;
    ~Changed() {
      if (node_.group != nullptr) {
        std::lock_guard lock(rx_->shared_->mu);
        rx_->shared_->waiters.remove(&node_);
      }
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      std::lock_guard lock(rx_->shared_->mu);
      if (check_locked()) return false;
      group_.task()->suspend(&group_, h);
      node_.group = &group_;
      rx_->shared_->waiters.push_back(&node_);
      return true;
    }
    bool await_resume() {
      if (!done_) {
        std::lock_guard lock(rx_->shared_->mu);
        check_locked();
      }
      return changed_;
    }

   private:
    bool check_locked() {
      auto& shared = *rx_->shared_;
      if (shared.version != rx_->seen_) {
        rx_->seen_ = shared.version;
        changed_ = true;
        done_ = true;
      } else if (shared.senders == 0) {
        done_ = true;
      }
      return done_;
    }

    WatchReceiver* rx_;
    bool changed_ = false;
    bool done_ = false;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
  };
  Changed changed() { return Changed(*this); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {}

  std::shared_ptr<detail::WatchShared<T>> shared_;
  uint64_t seen_;  // touched only by the task owning this receiver
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(shared_->mu);
  ++shared_->receivers;
  return WatchReceiver<T>(shared_, shared_->version);
}

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  return {WatchSender<T>(shared), WatchReceiver<T>(shared, 0)};
}

}  // namespace orrery::platform
