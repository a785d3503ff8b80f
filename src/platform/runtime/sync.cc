/*
 * Implements the waiting side of the fair counting semaphore and of Notify. Each keeps a
 * first-come wait list under its own mutex. An awaiter either succeeds at once under that mutex or
 * suspends its task and appends its node. Releasers pop head nodes and claim them through Wakeups.
 * Awaiter destructors undo a wait that never resumed, passing on anything already granted.
 */
#include "platform/runtime/sync.h"

namespace orrery::platform {

namespace detail {

namespace {
constexpr int kNotifiedOne = 1;
constexpr int kNotifiedAll = 2;
}  // namespace

bool SemaphoreCore::try_acquire(uint64_t n) {
  std::lock_guard lock(mu_);
  // Refusing while anyone waits keeps the order first come, first served: with 3 free and a head
  // waiter wanting 5, try_acquire(1) still fails.
  if (!waiters_.empty() || available_ < n) return false;
  available_ -= n;
  return true;
}

void SemaphoreCore::release(uint64_t n) {
  Wakeups wake;
  std::lock_guard lock(mu_);
  available_ += n;
  grant_locked(wake);
}

uint64_t SemaphoreCore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

void SemaphoreCore::grant_locked(Wakeups& wake) {
  // Stops at the first head that does not fit, even if later waiters would: with 2 free and
  // waiters [3, 1], nothing is granted.
  while (!waiters_.empty() && waiters_.front()->amount <= available_) {
    WaitNode* node = waiters_.pop_front();
    available_ -= node->amount;
    // fire fails when the node's group was already claimed, so the permits go back and the next
    // head is tried.
    if (!wake.fire(node)) available_ += node->amount;
  }
}

bool SemaphoreCore::Acquire::await_suspend(std::coroutine_handle<> h) {
  if (park_if_aborting(group_, h)) return true;
  std::lock_guard lock(sem_->mu_);
  if (sem_->waiters_.empty() && sem_->available_ >= node_.amount) {
    sem_->available_ -= node_.amount;
    return false;
  }
  group_.task()->suspend(&group_, h);
  node_.group = &group_;
  sem_->waiters_.push_back(&node_);
  return true;
}

SemaphoreCore::Acquire::~Acquire() {
  if (node_.group == nullptr || consumed_) return;
  Wakeups wake;
  std::lock_guard lock(sem_->mu_);
  if (node_.linked) {
    // Leaving the head may let the next waiters through.
    const bool was_head = sem_->waiters_.front() == &node_;
    sem_->waiters_.remove(&node_);
    if (was_head) sem_->grant_locked(wake);
  } else {
    // Granted, but the task was aborted before it took the permits.
    sem_->available_ += node_.amount;
    sem_->grant_locked(wake);
  }
}

}  // namespace detail

void Notify::notify_one() {
  detail::Wakeups wake;
  std::lock_guard lock(mu_);
  while (detail::WaitNode* node = waiters_.pop_front()) {
    // Waiters whose claim fails are skipped; the permit is stored only when no waiter accepts.
    if (wake.fire(node, detail::kNotifiedOne)) return;
  }
  permit_ = true;
}

void Notify::notify_waiters() {
  detail::Wakeups wake;
  std::lock_guard lock(mu_);
  while (detail::WaitNode* node = waiters_.pop_front()) wake.fire(node, detail::kNotifiedAll);
}

bool Notify::Notified::await_suspend(std::coroutine_handle<> h) {
  if (detail::park_if_aborting(group_, h)) return true;
  std::lock_guard lock(notify_->mu_);
  if (notify_->permit_) {
    notify_->permit_ = false;
    return false;
  }
  group_.task()->suspend(&group_, h);
  node_.group = &group_;
  notify_->waiters_.push_back(&node_);
  return true;
}

Notify::Notified::~Notified() {
  if (node_.group == nullptr || consumed_) return;
  bool pass_on = false;
  {
    std::lock_guard lock(notify_->mu_);
    if (node_.linked) {
      notify_->waiters_.remove(&node_);
    } else {
      // Woken by notify_one but aborted before it resumed: the wake-up
      // belongs to another waiter (or becomes the stored permit).
      pass_on = node_.status == detail::kNotifiedOne;
    }
  }
  // Called after the scope ends because notify_one locks mu_ itself, and std::mutex is not
  // recursive.
  if (pass_on) notify_->notify_one();
}

}  // namespace orrery::platform
