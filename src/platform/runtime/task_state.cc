#include "platform/runtime/task_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "platform/logging/log.h"

namespace orrery::platform::detail {

namespace {
constexpr const char* kLogTarget = "core::platform::runtime";

thread_local TaskState* t_current_task = nullptr;
// The aborted task whose frames this thread is destroying.
thread_local TaskState* t_ending_task = nullptr;

// Guards the hold graph: the holders_ of every task, that is which aborted
// tasks wait for which task's end. One lock for all runtimes, since a task
// of one runtime may own a task of another. Taken only while an aborted
// task's frames abort another task, and when a task that others wait for
// ends; taken before a task's join_mu_, never after it. Held by the forking
// thread across a fork (see lock_hold_graph_for_fork).
constinit std::mutex g_hold_graph_mu;

// Restores the previous current task (a worker runs one task at a time, but
// frame destruction of an unstarted task may happen inside another task).
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskState* task) noexcept : saved_(t_current_task) {
    t_current_task = task;
  }
  ~CurrentTaskScope() { t_current_task = saved_; }
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  TaskState* saved_;
};
}  // namespace

WaitGroup::WaitGroup() noexcept : task_(&current_task_or_die()) {}

TaskState& current_task_or_die() noexcept {
  TaskState* task = t_current_task;
  if (task == nullptr) {
    std::fputs("orrery: an awaitable was used outside a runtime task\n", stderr);
    std::abort();
  }
  return *task;
}

void WaitList::push_back(WaitNode* node) noexcept {
  node->next = nullptr;
  node->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  node->linked = true;
  ++size_;
}

void WaitList::remove(WaitNode* node) noexcept {
  if (!node->linked) return;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  node->prev = node->next = nullptr;
  node->linked = false;
  --size_;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* node = head_;
  if (node != nullptr) remove(node);
  return node;
}

bool Wakeups::fire(WaitNode* node, int status) noexcept {
  // Nothing of the node is touched after the claim: from then on its task
  // may resume and leave the awaiter.
  WaitGroup* group = node->group;
  TaskState* task = group->task();
  node->status = status;
  task->add_ref();
  if (!group->claim(node)) {
    task->release();
    return false;
  }
  if (count_ < kInline) {
    inline_[count_++] = task;
  } else {
    more_.push_back(task);
  }
  return true;
}

void Wakeups::flush() noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    inline_[i]->schedule();
    inline_[i]->release();
  }
  count_ = 0;
  for (TaskState* task : more_) {
    task->schedule();
    task->release();
  }
  more_.clear();
}

TaskState::TaskState(RuntimeCore* runtime, std::coroutine_handle<> root) noexcept
    : root_(root), runtime_(runtime), resume_point_(root) {}

TaskState* TaskState::current() noexcept { return t_current_task; }

void TaskState::schedule() noexcept {
  uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & (kComplete | kEnding)) != 0) return;
    if ((s & kRunning) != 0) {
      if ((s & kNotified) != 0) return;
      if (state_.compare_exchange_weak(s, s | kNotified, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if ((s & kScheduled) != 0) return;
    if (state_.compare_exchange_weak(s, s | kScheduled, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      add_ref();
      post_run(runtime_, TaskRef(this));
      return;
    }
  }
}

void TaskState::request_abort() noexcept {
  if (TaskState* ending = t_ending_task; ending != nullptr && ending != this) {
    ending->hold_end_for(this);
  }
  state_.fetch_or(kAbort, std::memory_order_acq_rel);
  schedule();
}

void TaskState::hold_end_for(TaskState* child) noexcept {
  std::lock_guard graph(g_hold_graph_mu);
  // Frames that abort a task twice (an owner's explicit abort, then its
  // AbortOnDrop member's) wait for it once: one edge per pair.
  if (std::find(child->holders_.begin(), child->holders_.end(), this) != child->holders_.end()) {
    return;
  }
  // Waiting for a task whose end waits for ours would end neither.
  if (end_awaited_by(child)) return;
  std::lock_guard lock(child->join_mu_);
  // Once the outcome is published, finish may have taken the holders out
  // already: a hold added now would never be released.
  if (child->outcome_ != Outcome::Pending) return;
  add_ref();
  pending_ends_.fetch_add(1, std::memory_order_acq_rel);
  child->holders_.push_back(this);
}

bool TaskState::end_awaited_by(const TaskState* task) const {
  if (this == task) return true;
  // Most aborted tasks are held by nobody: no walk, nothing allocated.
  if (holders_.empty()) return false;
  // Each task is visited once: the graph has no cycle (hold_end_for never
  // closes one), but a task reached along many paths (owners that share
  // what they own, level after level) would make a walk of every path take
  // exponential time under the process-wide lock.
  std::vector<const TaskState*> to_visit{this};
  std::unordered_set<const TaskState*> seen{this};
  while (!to_visit.empty()) {
    const TaskState* t = to_visit.back();
    to_visit.pop_back();
    for (const TaskState* holder : t->holders_) {
      if (holder == task) return true;
      if (seen.insert(holder).second) to_visit.push_back(holder);
    }
  }
  return false;
}

void lock_hold_graph_for_fork() noexcept { g_hold_graph_mu.lock(); }
void unlock_hold_graph_after_fork() noexcept { g_hold_graph_mu.unlock(); }

void TaskState::release_pending_end() noexcept {
  if (pending_ends_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(Outcome::Aborted);
}

void TaskState::push_scope(TimeoutScope* scope) noexcept {
  scope->next = nullptr;
  scope->prev = scopes_tail_;
  if (scopes_tail_ != nullptr) {
    scopes_tail_->next = scope;
  } else {
    scopes_head_ = scope;
  }
  scopes_tail_ = scope;
}

void TaskState::remove_scope(TimeoutScope* scope) noexcept {
  if (scope->prev != nullptr) {
    scope->prev->next = scope->next;
  } else {
    scopes_head_ = scope->next;
  }
  if (scope->next != nullptr) {
    scope->next->prev = scope->prev;
  } else {
    scopes_tail_ = scope->prev;
  }
  scope->prev = scope->next = nullptr;
}

TimeoutScope* TaskState::expired_scope() const noexcept {
  for (TimeoutScope* s = scopes_head_; s != nullptr; s = s->next) {
    if (s->group.claimed() && s->inner) return s;
  }
  return nullptr;
}

bool TaskState::register_joiner(WaitNode* node) {
  std::lock_guard lock(join_mu_);
  if (outcome_ != Outcome::Pending) return false;
  joiners_.push_back(node);
  return true;
}

void TaskState::unregister_joiner(WaitNode* node) {
  std::lock_guard lock(join_mu_);
  joiners_.remove(node);
}

Outcome TaskState::outcome() const {
  std::lock_guard lock(join_mu_);
  if (outcome_ == Outcome::Pending && abandoned_.load(std::memory_order_relaxed)) {
    return Outcome::Aborted;
  }
  return outcome_;
}

void TaskState::wait_blocking() {
  std::unique_lock lock(join_mu_);
  join_cv_.wait(lock, [this] {
    return outcome_ != Outcome::Pending || abandoned_.load(std::memory_order_relaxed);
  });
}

void TaskState::abandon() noexcept {
  {
    std::lock_guard lock(join_mu_);
    abandoned_.store(true, std::memory_order_release);
  }
  join_cv_.notify_all();
}

void TaskState::run() noexcept {
  uint32_t s = state_.load(std::memory_order_acquire);
  while (!state_.compare_exchange_weak(s, (s | kRunning) & ~(kScheduled | kNotified),
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  if ((s & kComplete) != 0) {
    state_.fetch_and(~kRunning, std::memory_order_acq_rel);
    return;
  }
  CurrentTaskScope current(this);
  if ((s & kAbort) != 0) {
    group_ = nullptr;
    state_.fetch_or(kEnding, std::memory_order_acq_rel);
    {
      TaskState* const outer = std::exchange(t_ending_task, this);
      destroy_root();
      t_ending_task = outer;
    }
    // The task ends here, or once the last task its frames aborted has.
    release_pending_end();
    return;
  }

  std::coroutine_handle<> target;
  if (TimeoutScope* scope = expired_scope()) {
    // The time limit passed while the inner frames were parked: destroy them
    // (their awaiters leave the wait lists and give back what they were
    // granted) and resume the awaiter of the time limit.
    scope->expired = true;
    group_ = nullptr;
    std::exchange(scope->inner, nullptr).destroy();
    target = scope->continuation;
  } else if (!started_) {
    started_ = true;
    target = resume_point_;
  } else if (group_ != nullptr && group_->claimed()) {
    target = resume_point_;
  }

  if (target) {
    group_ = nullptr;
    target.resume();
    if (root_.done()) {
      finish(collect_root());
      return;
    }
  }
  go_idle();
}

void TaskState::go_idle() noexcept {
  uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & kNotified) != 0) {
      const uint32_t next = (s & ~(kRunning | kNotified)) | kScheduled;
      if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        add_ref();
        post_run(runtime_, TaskRef(this));
        return;
      }
      continue;
    }
    if (state_.compare_exchange_weak(s, s & ~kRunning, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return;
    }
  }
}

void TaskState::abort_unstarted() noexcept {
  {
    CurrentTaskScope current(this);
    destroy_root();
  }
  state_.fetch_or(kRunning, std::memory_order_acq_rel);
  // Never in the live set: its runtime's lock is not needed (and in a forked
  // child it may have been copied held).
  finish(Outcome::Aborted, /*registered=*/false);
}

void TaskState::finish(Outcome outcome, bool registered) noexcept {
  // Leaves the runtime's live set before anyone can observe the outcome.
  if (registered) task_finished(runtime_, this);
  if (outcome == Outcome::Panicked) report_panic();
  Wakeups wake;
  bool held = false;
  {
    std::lock_guard lock(join_mu_);
    outcome_ = outcome;
    held = !holders_.empty();
    while (WaitNode* node = joiners_.pop_front()) wake.fire(node);
    uint32_t s = state_.load(std::memory_order_acquire);
    while (!state_.compare_exchange_weak(s, (s | kComplete) & ~(kRunning | kNotified),
                                         std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
  }
  std::vector<TaskState*> holders;
  if (held) {
    // No hold is added any more; walks of the graph read the list under
    // its lock.
    std::lock_guard graph(g_hold_graph_mu);
    holders.swap(holders_);
  }
  join_cv_.notify_all();
  wake.flush();
  for (TaskState* holder : holders) {
    holder->release_pending_end();
    holder->release();
  }
  // The task's own reference, taken at spawn.
  release();
}

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskState::report_panic() noexcept {
  try {
    ORRERY_LOG_ERROR("A task ended with an exception: {}", describe_exception(exception_));
  } catch (...) {
  }
}

}  // namespace orrery::platform::detail
