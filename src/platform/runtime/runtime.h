#pragma once

// The multi-threaded task runtime: a pool of worker threads (named "cv")
// running Tasks. Public surface only; the executor lives in runtime.cc.
//
//   auto rt = Runtime::create(4);                 // unit tests; the library
//   RuntimeHandle h = rt.value()->handle();       // has one process-wide runtime
//   JoinHandle<int> j = h.spawn(compute());       // runs on a worker
//   Result<int> r = h.block_on(compute());        // host threads only
//
// Inside a task, `RuntimeHandle::current()` is the runtime running it.
// Tasks may only await the awaitables of this folder (Task, JoinHandle,
// timers, queues and locks): they are resumed by the runtime, never inline by
// a foreign completion handler. Platform layers that drive I/O (see
// asio_runtime.h) hand results to tasks through a oneshot or a queue.
//
// Aborting a task (JoinHandle::abort, AbortOnDrop, runtime shutdown) destroys
// its frames at its next await, on a worker, possibly after abort() returned.
// A long-lived task therefore owns (or holds weakly) what it uses and never
// borrows from the object that owns its AbortOnDrop. An aborted task ends
// (for its joiners, TaskEnd and the live count) only once the tasks that
// its frames aborted on their way out have ended too (also one that was
// ending already or that other aborted tasks wait for), so waiting for its
// end (`wait_for_end`) covers the tasks it owned. Tasks whose frames abort
// each other all end: a task does not wait for one whose end waits for its.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/result.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_state.h"

namespace orrery::platform {

// How a spawned task ended, with its value when it completed.
template <class T>
class JoinResult {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static JoinResult completed_with(Stored value) {
    JoinResult r(detail::Outcome::Completed);
    r.value_.emplace(std::move(value));
    return r;
  }
  static JoinResult ended(detail::Outcome outcome, std::exception_ptr exception = nullptr) {
    JoinResult r(outcome);
    r.exception_ = std::move(exception);
    return r;
  }

  bool is_completed() const { return outcome_ == detail::Outcome::Completed; }
  // Aborted through its JoinHandle, an AbortOnDrop, or its runtime's shutdown.
  bool is_aborted() const { return outcome_ == detail::Outcome::Aborted; }
  // Ended by an exception that escaped the task.
  bool is_panicked() const { return outcome_ == detail::Outcome::Panicked; }

  template <class U = T>
  requires(!std::is_void_v<U>) U& value() & { return *value_; }
  template <class U = T>
  requires(!std::is_void_v<U>) U && value() && {
    return std::move(*value_);
  }
  std::exception_ptr exception() const { return exception_; }
  // Text of the escaped exception ("unknown exception" when it was no
  // std::exception), empty unless panicked.
  std::string panic_message() const;

 private:
  explicit JoinResult(detail::Outcome outcome) : outcome_(outcome) {}
  detail::Outcome outcome_;
  std::optional<Stored> value_;
  std::exception_ptr exception_;
};

namespace detail {

std::string describe_exception(const std::exception_ptr& e);

template <class T>
class TaskCell final : public TaskState {
 public:
  TaskCell(RuntimeCore* runtime, Task<T> task) noexcept : TaskState(runtime, task.release()) {}

  // Moves the result out; call once, after the task ended.
  JoinResult<T> take_result() {
    const Outcome o = outcome();
    if (o == Outcome::Completed) return JoinResult<T>::completed_with(std::move(*value_));
    // Only a panic wrote the exception; an abandoned task may still be
    // running on a thread the exit-time stop left behind.
    return JoinResult<T>::ended(o, o == Outcome::Panicked ? exception_ : nullptr);
  }

 protected:
  Outcome collect_root() noexcept override {
    auto h = std::coroutine_handle<Promise<T>>::from_address(root_.address());
    Outcome outcome = Outcome::Completed;
    try {
      if constexpr (std::is_void_v<T>) {
        h.promise().take();
        value_.emplace();
      } else {
        value_.emplace(h.promise().take());
      }
    } catch (...) {
      exception_ = std::current_exception();
      outcome = Outcome::Panicked;
    }
    h.destroy();
    root_ = nullptr;
    return outcome;
  }
  void destroy_root() noexcept override {
    if (root_) std::exchange(root_, nullptr).destroy();
  }

 private:
  // Written by the runner before the outcome is published under the join lock.
  std::optional<typename JoinResult<T>::Stored> value_;
};

// Registers and schedules a new task; when the runtime is shutting down the
// task is ended as aborted at once.
void submit(RuntimeCore* runtime, TaskState* task) noexcept;
// An error when the calling thread is a runtime worker.
Status check_may_block();
// Why a task of `runtime` did not complete: aborted (see
// RuntimeHandle::aborted_error) or panicked with `e`.
Error task_not_completed_error(RuntimeCore* runtime, Outcome outcome, const std::exception_ptr& e);

template <class T>
struct BlockOnTraits {
  using type = Result<T>;
};
// A Result whose error can carry the runtime's own failures is given as is.
template <class U, class E>
requires std::is_convertible_v<Error, E>
struct BlockOnTraits<Result<U, E>> {
  using type = Result<U, E>;
};

}  // namespace detail

// The end of a spawned task, to wait for. Awaiting it completes once the
// task has ended (completed, aborted or panicked) and its frames are
// destroyed, at once when it has; it gives nothing and leaves the task's
// result to its JoinHandle. Any number of tasks may await one task's end at
// once, beside an await of the handle. Copyable; keeps the task's record
// alive, not the task. Safe from any thread; awaiting is for tasks.
class TaskEnd {
 public:
  // Of no task: it has ended.
  TaskEnd() = default;
  explicit TaskEnd(detail::TaskRef state) noexcept : state_(std::move(state)) {}

  bool is_finished() const { return !state_ || state_->is_complete(); }
  // Whether the calling thread is running this very task, which cannot
  // wait for its own end.
  bool is_current_task() const { return state_ && detail::TaskState::current() == state_.get(); }

  struct Awaiter {
    detail::TaskState* task;
    detail::WaitGroup group{};
    detail::WaitNode node{};

    explicit Awaiter(detail::TaskState* t) noexcept : task(t) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (node.group != nullptr) task->unregister_joiner(&node);
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group, h)) return true;
      if (task == nullptr) return false;
      group.task()->suspend(&group, h);
      node.group = &group;
      if (task->register_joiner(&node)) return true;
      node.group = nullptr;
      return false;
    }
    void await_resume() const noexcept {}
  };
  // The awaiter borrows the record: keep this TaskEnd until the await ends.
  Awaiter operator co_await() const noexcept { return Awaiter(state_.get()); }

 private:
  detail::TaskRef state_;
};

// The awaitable, abortable handle of a spawned task. Move-only. Dropping it
// detaches the task (it runs on). Safe to use from any thread; awaiting it
// is for tasks (host threads use RuntimeHandle::block_on).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(detail::TaskRef state) noexcept : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return static_cast<bool>(state_); }
  // Takes effect at the task's next suspension point (at once when it is
  // parked): its frames are destroyed and it ends as aborted. No effect on a
  // task that already ended.
  void abort() const {
    if (state_) state_->request_abort();
  }
  // Also true for a task its runtime's exit-time stop gave up (it never
  // runs again; see `stop_runtimes_for_exit`).
  bool is_finished() const { return state_ && state_->has_ended(); }
  // The task's end, for waiting without taking the result.
  TaskEnd end() const { return TaskEnd(state_); }

  struct Awaiter {
    detail::TaskCell<T>* cell;
    detail::WaitGroup group{};
    detail::WaitNode node{};

    explicit Awaiter(detail::TaskCell<T>* c) noexcept : cell(c) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (node.group != nullptr) cell->unregister_joiner(&node);
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (detail::park_if_aborting(group, h)) return true;
      group.task()->suspend(&group, h);
      node.group = &group;
      if (cell->register_joiner(&node)) return true;
      node.group = nullptr;
      return false;
    }
    JoinResult<T> await_resume() { return cell->take_result(); }
  };
  // Gives the task's result; await a handle once.
  Awaiter operator co_await() const noexcept {
    return Awaiter(static_cast<detail::TaskCell<T>*>(state_.get()));
  }

  // Blocks the calling host thread until the task ended and gives its
  // result. Refused on runtime workers (use co_await there).
  Result<JoinResult<T>> join_blocking() {
    if (auto ok = detail::check_may_block(); !ok.ok()) return std::move(ok).error();
    state_->wait_blocking();
    return static_cast<detail::TaskCell<T>*>(state_.get())->take_result();
  }

 private:
  detail::TaskRef state_;
};

// Owns a long-lived task: aborts it when destroyed or replaced.
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> handle) noexcept : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }

  JoinHandle<T>& handle() { return handle_; }
  const JoinHandle<T>& handle() const { return handle_; }
  void abort() const { handle_.abort(); }
  bool is_finished() const { return handle_.is_finished(); }
  // Gives the task up without aborting it.
  JoinHandle<T> release() { return std::move(handle_); }

 private:
  JoinHandle<T> handle_;
};

// A cheap, copyable, shared reference to a runtime. An empty handle (default
// constructed) may not be used. All members are safe from any thread.
class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) noexcept
      : core_(std::move(core)) {}

  // The runtime whose worker is running the calling thread; empty on any
  // other thread.
  static RuntimeHandle current();

  bool valid() const { return static_cast<bool>(core_); }

  // Starts `task` on a worker. On a runtime that has shut down the task is
  // ended as aborted without running.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) const {
    auto* cell = new detail::TaskCell<T>(core_.get(), std::move(task));
    cell->add_ref();  // the handle's reference; the first one is the task's own
    detail::submit(core_.get(), cell);
    return JoinHandle<T>(detail::TaskRef(cell));
  }

  // Runs `task` on a worker and blocks the calling host thread until it ends.
  // A task returning Result<U, E> gives Result<U, E> (not a nested Result)
  // when E can hold an Error. Errors: called on a runtime worker (blocking a worker could stall
  // the pool, so it is refused rather than risked), the task was aborted (the
  // runtime shut down, or runs nothing in this process: `aborted_error`), or
  // an exception escaped it.
  template <class T>
  typename detail::BlockOnTraits<T>::type block_on(Task<T> task) const {
    if (auto ok = detail::check_may_block(); !ok.ok()) return std::move(ok).error();
    JoinHandle<T> handle = spawn(std::move(task));
    auto joined = handle.join_blocking();
    if (!joined.ok()) return std::move(joined).error();
    JoinResult<T>& result = joined.value();
    if (!result.is_completed()) {
      return detail::task_not_completed_error(
          core_.get(), result.is_aborted() ? detail::Outcome::Aborted : detail::Outcome::Panicked,
          result.exception());
    }
    if constexpr (std::is_void_v<T>) {
      return ok_status();
    } else {
      return std::move(result).value();
    }
  }

  // The error of a task of this runtime that ended as aborted without its
  // caller asking for it. Its text says why the runtime runs nothing: it
  // was inherited from the process that started it through a fork (its
  // threads are not in this process), or the exit-time stop ended it (see
  // `stop_runtimes_for_exit`); otherwise it says only that the task was
  // aborted.
  Error aborted_error() const;

  // The runtime's monotonic clock and timers.
  Clock& clock() const;
  std::size_t num_workers() const;
  // Tasks spawned and not yet ended.
  std::size_t num_alive_tasks() const;
  // Tasks ready to run and waiting for a free worker. Lock-free.
  std::size_t num_queued_tasks() const;

  detail::RuntimeCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Owner of a runtime (private runtimes of unit tests and the process-wide
// runtime of the library, which is never destroyed).
class Runtime {
 public:
  // Starts `worker_threads` workers (at least 1). Fails with an Error when the
  // count is 0 or a thread cannot be started.
  static Result<std::unique_ptr<Runtime>> create(std::size_t worker_threads);
  // One worker per processor core.
  static std::size_t default_worker_threads();

  // Aborts every task, waits until their frames are destroyed, stops and
  // joins the workers. Must not run on one of this runtime's workers. After
  // an exit-time stop (`stop_runtimes_for_exit`) it only detaches the parked
  // threads and keeps the core for them. In a child forked from the process
  // that created it, it waits for nothing and frees nothing: the runtime's
  // threads and tasks stayed in the parent, and its state (locks, task
  // frames) is left as the fork copied it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const { return RuntimeHandle(core_); }

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Stops every runtime this process started from running anything further,
// for the moment a library underneath them (OpenSSL) is about to free its
// global state while the process exits: each runtime's workers and I/O
// thread leave their event loops after the handler they are running, and the
// call waits up to `limit` for them to do so. A thread inside a host's
// callback (HostCallScope) is not waited for, nor is the calling thread when
// it is one of them. Then every task still alive is given up: a host thread
// blocked on one (`block_on`, `join_blocking`) wakes with the aborted error,
// and a task spawned later ends at once as aborted. Nothing is joined or
// destroyed: the process is ending. A runtime stopped this way runs nothing
// again; its destructor only detaches its threads and keeps its core.
// In a child forked from the process that started a runtime, that runtime is
// not touched (it has no threads there). Safe from any thread, at any time;
// a second call waits again.
void stop_runtimes_for_exit(std::chrono::milliseconds limit);

// Whether the calling thread is, in a process forked from one that started
// a runtime, the copy of one of that runtime's threads: the thread of a host
// callback that forked, in the child. It has no event loop to go back to
// (the runtime's other threads stayed in the parent), so the host ends the
// child when the callback returns there. Lock-free.
bool on_thread_of_inherited_runtime() noexcept;

// Marks a runtime thread as inside a call into the host (an acknowledgement
// callback into a JVM or a Python interpreter) for the scope's lifetime. A
// host that exits may block such a thread inside the call for good (a JVM
// does), so for `stop_runtimes_for_exit` the thread counts as out of its
// event loop; when the call returns after such a stop, the thread parks for
// good in the scope's destructor instead of running on. Does nothing on a
// thread that is not a runtime's. Make one on the calling thread, around the
// call only.
class HostCallScope {
 public:
  HostCallScope() noexcept;
  ~HostCallScope();
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

 private:
  detail::RuntimeCore* core_;
};

// How long `wait_for_end` waits for a task's end unless told otherwise: an
// aborted task ends at its next await, so only a task held up outside the
// runtime (a host callback that does not return) takes that long.
inline constexpr std::chrono::seconds kTaskEndWaitLimit{10};

// Waits until the task of `end` has ended, so that nothing it holds or
// borrows is touched any more, and gives whether it has. The limit runs on
// the clock of the runtime running the calling task: its own real clock,
// never a clock handed to a component, which nobody may be advancing. A
// task still running at the limit is logged at warn level, named by
// `what`, and left alone. Called from inside that very task it gives false
// at once: a task cannot wait for its own end. Must run inside a task.
Task<bool> wait_for_end(TaskEnd end, std::string what, Duration limit = kTaskEndWaitLimit);

// Aborts the task of `handle` at once and gives the wait for its end (see
// `wait_for_end`); the wait does not need `handle` to live on.
template <class T>
Task<bool> abort_and_wait(const JoinHandle<T>& handle, std::string what) {
  handle.abort();
  return wait_for_end(handle.end(), std::move(what));
}

// Lets the other tasks of the runtime run before continuing.
struct YieldNow {
  detail::WaitGroup group{};
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) noexcept;
  void await_resume() const noexcept {}
};
inline YieldNow yield_now() { return {}; }

template <class T>
std::string JoinResult<T>::panic_message() const {
  return is_panicked() ? detail::describe_exception(exception_) : std::string();
}

}  // namespace orrery::platform
