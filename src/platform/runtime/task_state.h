#pragma once

// The scheduling core shared by the runtime and every awaitable primitive.
// Not for use outside src/platform/runtime: components use the primitives.
//
// A spawned task is a TaskState. A task is only ever resumed by its runner on
// a worker thread, and only when the suspension it is parked in has been
// fired. Each suspension owns a WaitGroup; primitives park WaitNodes of that
// group in their wait lists (under the primitive's own lock) and fire them;
// the first node to fire claims the group and wakes the task exactly once.
// A node that fired but whose task was aborted before it resumed is seen by
// the awaiter's destructor, which hands back whatever the primitive granted,
// so an abort never loses a wake-up, a permit or a lock.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orrery::platform::detail {

class TaskState;
class RuntimeCore;

// One suspension of one task.
class WaitGroup {
 public:
  // Binds to the task running on this thread.
  WaitGroup() noexcept;
  explicit WaitGroup(TaskState* task) noexcept : task_(task) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  TaskState* task() const noexcept { return task_; }
  // The first claimer wins. Returns whether `who` won.
  bool claim(const void* who) noexcept {
    const void* expected = nullptr;
    return winner_.compare_exchange_strong(expected, who, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
  }
  bool claimed() const noexcept { return winner_.load(std::memory_order_acquire) != nullptr; }
  bool won_by(const void* who) const noexcept {
    return winner_.load(std::memory_order_acquire) == who;
  }

 private:
  TaskState* task_;
  std::atomic<const void*> winner_{nullptr};
};

// A waiter parked in a primitive. Lives in an awaiter inside a coroutine
// frame. Every field but `group` is guarded by the lock of the primitive that
// holds the node.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitGroup* group = nullptr;
  bool linked = false;
  uint64_t amount = 0;      // permits wanted (semaphores)
  int status = 0;           // outcome written by the firer before it claims
  void* payload = nullptr;  // primitive-specific (the item of a waiting send)
};

// Intrusive FIFO of nodes. Not synchronised: the owner's lock guards it.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }
  std::size_t size() const noexcept { return size_; }
  void push_back(WaitNode* node) noexcept;
  void remove(WaitNode* node) noexcept;
  WaitNode* pop_front() noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Tasks to wake once the primitive's lock is released. Declare it before the
// lock so that its destructor runs after the unlock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    // Most lock holders wake nobody: skip the call then.
    if (count_ != 0 || !more_.empty()) flush();
  }

  // Writes `status` into the node and claims its group. On success the task
  // is remembered (a reference is taken: the caller holds the lock that keeps
  // the node, and so the task, alive). The caller unlinks the node either way.
  bool fire(WaitNode* node, int status = 0) noexcept;
  void flush() noexcept;

 private:
  static constexpr std::size_t kInline = 4;
  TaskState* inline_[kInline] = {};
  std::size_t count_ = 0;
  std::vector<TaskState*> more_;
};

// A timeout scope: the frames below `inner` are destroyed when `group` is
// claimed (its timer fired) while the scope is still open. Lives in the
// awaiter of `timeout`; linked into its task's scope list by the task itself.
struct TimeoutScope {
  explicit TimeoutScope(TaskState* task) noexcept : group(task) {}
  TimeoutScope* prev = nullptr;
  TimeoutScope* next = nullptr;
  WaitGroup group;
  std::coroutine_handle<> inner;         // owned by the awaiter until expiry
  std::coroutine_handle<> continuation;  // resumed after the inner frames are gone
  bool expired = false;                  // set by the runner
};

enum class Outcome : uint8_t { Pending, Completed, Aborted, Panicked };

// A spawned task. Reference counted (JoinHandles, queued runs and wake-ups
// hold references). Thread contract: `schedule`, `request_abort`,
// `is_complete`, reference counting and the join members are safe from any
// thread; `suspend` and the scope list are touched only by the task itself
// while it runs; `run` only by the runtime.
class TaskState {
 public:
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  // The task running on this thread, or null.
  static TaskState* current() noexcept;

  RuntimeCore* runtime() const noexcept { return runtime_; }

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Asks the runner to look at the task: it resumes the task only if the
  // current suspension was fired, a timeout scope expired or an abort was
  // requested. Spurious calls are harmless.
  void schedule() noexcept;
  // The task's frames are destroyed at its next suspension point. Called
  // while an aborted task's frames are being destroyed (an owner of this
  // task among them), that task ends only once this one has ended, also
  // when this one is ending already or other aborted tasks wait for it too.
  // The one exception: when this task's end already waits for that task's
  // (directly or through other such waits, as when two tasks' frames abort
  // each other), that task does not wait for it, so that both end.
  void request_abort() noexcept;
  bool abort_requested() const noexcept {
    return (state_.load(std::memory_order_acquire) & kAbort) != 0;
  }
  bool is_complete() const noexcept {
    return (state_.load(std::memory_order_acquire) & kComplete) != 0;
  }
  // Ended, or given up by its runtime's exit-time stop (see `abandon`).
  bool has_ended() const noexcept {
    return is_complete() || abandoned_.load(std::memory_order_acquire);
  }

  // Records the suspension the task is about to park in (task thread only,
  // before any node of `group` is made visible to a primitive).
  void suspend(WaitGroup* group, std::coroutine_handle<> resume_point) noexcept {
    group_ = group;
    resume_point_ = resume_point;
  }

  void push_scope(TimeoutScope* scope) noexcept;
  void remove_scope(TimeoutScope* scope) noexcept;

  // Join support: any number of waiters for the task's end. `register_joiner`
  // returns false when the task already ended (nothing is registered then).
  bool register_joiner(WaitNode* node);
  void unregister_joiner(WaitNode* node);
  // Aborted for a task given up by `abandon` that has not ended.
  Outcome outcome() const;
  // Blocks the calling host thread until the task has ended or was given up.
  void wait_blocking();
  // After its runtime's exit-time stop the task never runs again: host
  // threads waiting for it wake and see it aborted. Its frames are left as
  // they are (a thread the stop did not wait for may still be inside one).
  void abandon() noexcept;

  // Runtime side.
  void run() noexcept;
  // Ends a task that never ran (its runtime refused it).
  void abort_unstarted() noexcept;

  // Intrusive links of the runtime's live-task list (guarded by its lock).
  TaskState* live_prev = nullptr;
  TaskState* live_next = nullptr;
  bool live_registered = false;

 protected:
  TaskState(RuntimeCore* runtime, std::coroutine_handle<> root) noexcept;
  virtual ~TaskState() = default;

  // Root frame finished: move its result (or exception) out and destroy it.
  // Returns Completed or Panicked.
  virtual Outcome collect_root() noexcept = 0;
  // Destroys the root frame (and so every frame below it) without a result.
  virtual void destroy_root() noexcept = 0;

  std::coroutine_handle<> root_;
  // Set by collect_root when an exception escaped the root frame.
  std::exception_ptr exception_;

 private:
  static constexpr uint32_t kScheduled = 1;
  static constexpr uint32_t kRunning = 2;
  static constexpr uint32_t kNotified = 4;
  static constexpr uint32_t kAbort = 8;
  static constexpr uint32_t kComplete = 16;
  // Set once the aborted task's frames are being destroyed: it runs no more.
  static constexpr uint32_t kEnding = 32;

  void finish(Outcome outcome, bool registered = true) noexcept;
  // Makes this aborted task, whose frames are being destroyed, end only
  // after `child`, which they aborted, unless `child` has ended or its end
  // already waits for this task's. Takes the hold graph's lock, then
  // `child`'s join_mu_.
  void hold_end_for(TaskState* child) noexcept;
  // Whether `task`'s end waits for this one's, directly or through other
  // holds. Hold graph's lock held.
  bool end_awaited_by(const TaskState* task) const;
  // One of the things this aborted task's end waits for is done; the last
  // one ends it.
  void release_pending_end() noexcept;
  void go_idle() noexcept;
  void report_panic() noexcept;
  TimeoutScope* expired_scope() const noexcept;

  std::atomic<uint32_t> refs_{1};
  std::atomic<uint32_t> state_{0};
  RuntimeCore* runtime_;
  // Task thread only.
  bool started_ = false;
  WaitGroup* group_ = nullptr;
  std::coroutine_handle<> resume_point_;
  TimeoutScope* scopes_head_ = nullptr;
  TimeoutScope* scopes_tail_ = nullptr;

  // Guards outcome_ and joiners_; abandoned_ is written under it. Taken
  // after the hold graph's lock (task_state.cc), never before it.
  mutable std::mutex join_mu_;
  std::condition_variable join_cv_;
  Outcome outcome_ = Outcome::Pending;
  std::atomic<bool> abandoned_{false};
  WaitList joiners_;
  // The aborted tasks whose end waits for this one's, each with a reference
  // taken for it: this task's edges of the process-wide hold graph.
  // Appended to by hold_end_for under the graph's lock and this task's
  // join_mu_, and only while outcome_ is Pending; so finish, publishing the
  // outcome under join_mu_, sees there whether anyone waits for it, and only
  // then takes the list out under the graph's lock (the cycle walks of
  // hold_end_for read it under that lock). Empty, so unallocated, unless an
  // aborted task's frames aborted this one.
  std::vector<TaskState*> holders_;
  // The destruction of this task's frames after an abort, plus the tasks it
  // aborted that have not ended yet.
  std::atomic<uint32_t> pending_ends_{1};
};

// Owning reference to a TaskState.
class TaskRef {
 public:
  TaskRef() noexcept = default;
  // Adopts one reference.
  explicit TaskRef(TaskState* state) noexcept : state_(state) {}
  TaskRef(const TaskRef& other) noexcept : state_(other.state_) {
    if (state_) state_->add_ref();
  }
  TaskRef(TaskRef&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  TaskRef& operator=(TaskRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~TaskRef() {
    if (state_) state_->release();
  }
  TaskState* get() const noexcept { return state_; }
  TaskState* operator->() const noexcept { return state_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  TaskState* state_ = nullptr;
};

// Called by awaiters at the top of await_suspend: when the running task has
// been asked to abort, it parks without registering anywhere so that the
// runner destroys it now (abort takes effect at every await, including the
// ones that would complete at once).
inline bool park_if_aborting(WaitGroup& group, std::coroutine_handle<> h) noexcept {
  TaskState* task = group.task();
  if (task != nullptr && task->abort_requested()) {
    task->suspend(&group, h);
    return true;
  }
  return false;
}

// The task running on this thread; terminates with a message when an await
// happens outside a runtime task (a programming error).
TaskState& current_task_or_die() noexcept;

// The hold graph's lock across a fork, for the runtime's fork handlers
// (runtime.cc): the forking thread holds it, so that no child gets it copied
// held by a worker that stayed in the parent, and a runtime the child starts
// can make holds of its own. Leaf lock of the handlers: a holder of it takes
// no lock but a task's join_mu_.
void lock_hold_graph_for_fork() noexcept;
void unlock_hold_graph_after_fork() noexcept;

// Runtime hooks implemented with the executor (runtime.cc).
void post_run(RuntimeCore* runtime, TaskRef task) noexcept;
void task_finished(RuntimeCore* runtime, TaskState* task) noexcept;

}  // namespace orrery::platform::detail
