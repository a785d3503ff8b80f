#pragma once

// Task synchronisation: Semaphore, Mutex<T>, RwLock<T> and Notify.
//
// Waiters are served first come, first served (a writer waiting on an RwLock
// holds back readers that come after it). A waiting task that is aborted
// leaves the wait list; if it had already been handed the lock, a permit or a
// notification, that is passed on, so aborts never wedge a primitive.
// Guards release on destruction and may be released on another thread.
// The non-waiting members (try_*, release, notify_*) are safe from any
// thread, including host threads.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/base/result.h"
#include "platform/runtime/task_state.h"

namespace orrery::platform {

namespace detail {

// A fair counting semaphore; the base of every lock here.
class SemaphoreCore {
 public:
  explicit SemaphoreCore(uint64_t permits) noexcept : available_(permits) {}
  SemaphoreCore(const SemaphoreCore&) = delete;
  SemaphoreCore& operator=(const SemaphoreCore&) = delete;

  // Succeeds only when nobody waits and `n` permits are free.
  bool try_acquire(uint64_t n);
  void release(uint64_t n);
  uint64_t available() const;

  class Acquire {
   public:
    Acquire(SemaphoreCore& sem, uint64_t n) noexcept : sem_(&sem) { node_.amount = n; }
    Acquire(const Acquire&) = delete;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire();
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    // The permits now belong to the caller.
    void await_resume() noexcept { consumed_ = true; }

   private:
    SemaphoreCore* sem_;
    bool consumed_ = false;
    WaitGroup group_{};
    WaitNode node_{};
  };

 private:
  // mu_ held: hands permits to the waiters at the head while they fit.
  void grant_locked(Wakeups& wake);

  mutable std::mutex mu_;  // guards available_ and waiters_
  uint64_t available_;
  WaitList waiters_;  // node->amount: permits wanted
};

}  // namespace detail

// Counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(uint64_t permits) noexcept : core_(permits) {}

  // Permits held; given back on destruction unless forgotten.
  class Permit {
   public:
    Permit(Permit&& other) noexcept
        : sem_(std::exchange(other.sem_, nullptr)), count_(other.count_) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        sem_ = std::exchange(other.sem_, nullptr);
        count_ = other.count_;
      }
      return *this;
    }
    ~Permit() { reset(); }
    // Keeps the permits out of the semaphore for good.
    void forget() { sem_ = nullptr; }

   private:
    friend class Semaphore;
    Permit(Semaphore* sem, uint64_t count) noexcept : sem_(sem), count_(count) {}
    void reset() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->core_.release(count_);
    }
    Semaphore* sem_;
    uint64_t count_;
  };

  class Acquire {
   public:
    Acquire(Semaphore& sem, uint64_t n) noexcept : sem_(&sem), n_(n), inner_(sem.core_, n) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return inner_.await_suspend(h); }
    Permit await_resume() noexcept {
      inner_.await_resume();
      return Permit(sem_, n_);
    }

   private:
    Semaphore* sem_;
    uint64_t n_;
    detail::SemaphoreCore::Acquire inner_;
  };
  Acquire acquire(uint64_t n = 1) { return Acquire(*this, n); }
  std::optional<Permit> try_acquire(uint64_t n = 1) {
    if (!core_.try_acquire(n)) return std::nullopt;
    return Permit(this, n);
  }
  void add_permits(uint64_t n) { core_.release(n); }
  uint64_t available_permits() const { return core_.available(); }

 private:
  detail::SemaphoreCore core_;
};

// Async mutex owning a T. The guard may be held across awaits.
template <class T = std::monostate>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->sem_.release(1);
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) noexcept : mutex_(mutex) {}
    Mutex* mutex_;
  };

  class Lock {
   public:
    explicit Lock(Mutex& m) noexcept : mutex_(&m), inner_(m.sem_, 1) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return inner_.await_suspend(h); }
    Guard await_resume() noexcept {
      inner_.await_resume();
      return Guard(mutex_);
    }

   private:
    Mutex* mutex_;
    detail::SemaphoreCore::Acquire inner_;
  };
  Lock lock() { return Lock(*this); }
  std::optional<Guard> try_lock() {
    if (!sem_.try_acquire(1)) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::SemaphoreCore sem_{1};
  T value_;
};

// Async reader-writer lock owning a T, named after the resource it guards.
// Once poisoned (explicitly, or by a write guard destroyed while an exception
// propagates), every later read or write fails with a LockPoisoned error naming
// the resource, so a half-done update is never read as if it were whole.
template <class T>
class RwLock {
  // A writer takes every permit; readers take one each.
  static constexpr uint64_t kWriterPermits = uint64_t{1} << 32;

 public:
  template <class... Args>
  explicit RwLock(std::string resource, Args&&... args)
      : resource_(std::move(resource)), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->sem_.release(1);
    }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) noexcept : lock_(lock) {}
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    ~WriteGuard() {
      if (lock_ != nullptr && std::uncaught_exceptions() > exceptions_) lock_->mark_poisoned();
      unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    // The guarded value is no longer trustworthy.
    void poison() const { lock_->mark_poisoned(); }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->sem_.release(kWriterPermits);
    }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) noexcept
        : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RwLock* lock_;
    int exceptions_;
  };

  template <class G, uint64_t N>
  class Acquire {
   public:
    explicit Acquire(RwLock& l) noexcept : lock_(&l), inner_(l.sem_, N) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return inner_.await_suspend(h); }
    Result<G> await_resume() {
      inner_.await_resume();
      G guard(lock_);
      if (lock_->is_poisoned()) return lock_->poisoned_error();
      return guard;
    }

   private:
    RwLock* lock_;
    detail::SemaphoreCore::Acquire inner_;
  };
  // Awaitable: a shared guard, or a LockPoisoned error when poisoned.
  Acquire<ReadGuard, 1> read() { return Acquire<ReadGuard, 1>(*this); }
  // Awaitable: the exclusive guard, or a LockPoisoned error when poisoned.
  Acquire<WriteGuard, kWriterPermits> write() { return Acquire<WriteGuard, kWriterPermits>(*this); }

  // nullopt when the lock would have to be waited for.
  std::optional<Result<ReadGuard>> try_read() {
    if (!sem_.try_acquire(1)) return std::nullopt;
    ReadGuard guard(this);
    if (is_poisoned()) return Result<ReadGuard>(poisoned_error());
    return Result<ReadGuard>(std::move(guard));
  }
  std::optional<Result<WriteGuard>> try_write() {
    if (!sem_.try_acquire(kWriterPermits)) return std::nullopt;
    WriteGuard guard(this);
    if (is_poisoned()) return Result<WriteGuard>(poisoned_error());
    return Result<WriteGuard>(std::move(guard));
  }

  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const std::string& resource() const { return resource_; }

 private:
  Error poisoned_error() const { return Error::lock_poisoned(resource_); }

  detail::SemaphoreCore sem_{kWriterPermits};
  std::atomic<bool> poisoned_{false};
  const std::string resource_;
  T value_;
};

// Wake-up signal between tasks. `notify_one` wakes one waiting task, or, when
// none waits, stores one permit that the next `notified()` consumes at once.
// `notify_waiters` wakes every task waiting at that moment and stores nothing.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  class Notified {
   public:
    explicit Notified(Notify& n) noexcept : notify_(&n) {}
    Notified(const Notified&) = delete;
    Notified& operator=(const Notified&) = delete;
    ~Notified();
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept { consumed_ = true; }

   private:
    Notify* notify_;
    bool consumed_ = false;
    detail::WaitGroup group_{};
    detail::WaitNode node_{};
  };
  Notified notified() { return Notified(*this); }

 private:
  std::mutex mu_;  // guards permit_ and waiters_
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace orrery::platform
