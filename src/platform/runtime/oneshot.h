#pragma once

// One-shot channel: a single value from one producer to one task.
//
//   auto [tx, rx] = oneshot<Reply>();
//   tx.send(reply);                               // any thread, never waits
//   std::optional<Reply> r = co_await rx.recv();  // nullopt: sender dropped
//
// This is how completion handlers outside the task world (the HTTP transport's
// I/O callbacks) hand a result to a waiting task.

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/task_state.h"

namespace orrery::platform {

namespace detail {

// Every member is guarded by `mu`.
template <class T>
struct OneshotShared {
  void wake_locked(Wakeups& wake) {
    if (waiter != nullptr) {
      WaitNode* node = std::exchange(waiter, nullptr);
      node->linked = false;
      wake.fire(node);
    }
  }
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitNode* waiter = nullptr;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers the value and gives nullopt; when the receiver is gone (or a
  // value was already sent) hands the value back.
  std::optional<T> send(T value) {
    if (!shared_) return std::optional<T>(std::move(value));
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    if (!shared_->receiver_alive || !shared_->sender_alive) {
      return std::optional<T>(std::move(value));
    }
    shared_->value.emplace(std::move(value));
    shared_->sender_alive = false;
    shared_->wake_locked(wake);
    return std::nullopt;
  }
  // The receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(shared_->mu);
    return !shared_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> shared)
      : shared_(std::move(shared)) {}
  void drop() {
    if (!shared_) return;
    detail::Wakeups wake;
    std::lock_guard lock(shared_->mu);
    if (shared_->sender_alive) {
      shared_->sender_alive = false;
      shared_->wake_locked(wake);
    }
  }

  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  class Recv {
   public:
    explicit Recv(detail::OneshotShared<T>* shared) noexcept : shared_(shared) {}
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (node_.group != nullptr) {
        std::lock_guard lock(shared_->mu);
        if (node_.linked) {
          node_.linked = false;
          if (shared_->waiter == &node_) shared_->waiter = nullptr;
        }
      }
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group_, h)) return true;
      std::lock_guard lock(shared_->mu);
      if (shared_->value || !shared_->sender_alive) {
        result_ = std::move(shared_->value);
        shared_->value.reset();
        done_ = true;
        return false;
      }
      group_.task()->suspend(&group_, h);
      node_.group = &group_;
      node_.linked = true;
      shared_->waiter = &node_;
      return true;
    }
    std::optional<T> await_resume() {
      if (!done_) {
        std::lock_guard lock(shared_->mu);
        result_ = std::move(shared_->value);
        shared_->value.reset();
      }
      return std::move(result_);
    }

   private:
    detail::OneshotShared<T>* shared_;
    std::optional<T> result_;
    bool done_ = false;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
  };
  // Awaitable: the value, or nullopt when the sender was dropped unsent.
  Recv recv() { return Recv(shared_.get()); }

  // Never waits: the value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(shared_->mu);
    std::optional<T> value = std::move(shared_->value);
    shared_->value.reset();
    return value;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> shared)
      : shared_(std::move(shared)) {}
  void drop() {
    if (!shared_) return;
    std::optional<T> dropped;  // destroyed after the unlock
    std::lock_guard lock(shared_->mu);
    shared_->receiver_alive = false;
    dropped = std::move(shared_->value);
    shared_->value.reset();
  }

  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto shared = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace orrery::platform
