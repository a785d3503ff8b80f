#include "platform/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/sync.h"

namespace orrery::platform {

namespace detail {

namespace {

constexpr const char* kLogTarget = "core::platform::runtime";
constexpr const char* kWorkerName = "cv";
constexpr const char* kIoThreadName = "cv-io";
// The driver timer is never armed further than this ahead, so no deadline
// arithmetic inside the executor can overflow; far timers are re-armed.
constexpr auto kMaxArm = std::chrono::hours(1);

// The clock of a runtime: our timer set driven by one Asio timer that is
// armed for the earliest deadline.
class RealClock final : public Clock {
 public:
  explicit RealClock(boost::asio::io_context& ctx) : timer_(ctx) {}

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void shutdown() {
    std::lock_guard lock(timers_mu_);
    stopped_ = true;
    ++generation_;
    timer_.cancel();
  }

 protected:
  void on_timer_added(TimePoint deadline, bool earliest) override {
    if (earliest) arm_locked(deadline);
  }

 private:
  // timers_mu_ held.
  void arm_locked(TimePoint deadline) {
    if (stopped_) return;
    if (armed_ && armed_deadline_ <= deadline) return;
    const TimePoint cap = deadline_after(now(), kMaxArm);
    if (deadline > cap) deadline = cap;
    armed_ = true;
    armed_deadline_ = deadline;
    const uint64_t generation = ++generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      on_fire(generation);
    });
  }

  void on_fire(uint64_t generation) {
    fire_due(now());
    std::lock_guard lock(timers_mu_);
    if (generation != generation_) return;  // re-armed meanwhile
    armed_ = false;
    if (auto next = earliest_locked()) arm_locked(*next);
  }

  // timers_mu_ guards the Asio timer too: it is only touched under it.
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  TimePoint armed_deadline_{};
  uint64_t generation_ = 0;
  bool stopped_ = false;
};

thread_local RuntimeCore* t_worker_runtime = nullptr;
// The runtime whose I/O thread is the calling thread.
thread_local RuntimeCore* t_io_runtime = nullptr;
// The runtime of which the calling thread is a worker or the I/O thread, or
// nullptr on any other thread.
RuntimeCore* runtime_of_this_thread() noexcept {
  return t_worker_runtime != nullptr ? t_worker_runtime : t_io_runtime;
}
// Whether the calling runtime thread is inside a host's callback
// (HostCallScope), so counted out of its loop.
thread_local bool t_in_host_call = false;

}  // namespace

// Thread contract: `ctx`, `io_ctx`, `clock` and `cpu_bound` are thread-safe;
// `live_mu` guards the live-task list, `live_count` and `shutting_down`;
// `threads_mu` guards `threads_in_loop` and `stopped_for_exit`; `workers`
// and `io_thread` are touched only by the owner's create and destructor;
// `pid` is set once; `inherited` is set only by the fork handler in a child.
//
// Two event loops: `ctx`, run by the workers, runs tasks (and the handlers
// of platform layers that want a worker); `io_ctx`, run by the one I/O
// thread, waits on sockets and timers for the HTTP transport and drives the
// runtime's clock. A worker may stay inside one task for as long as a batch
// takes to compress; the I/O thread never runs a task, so transfers and timer
// deadlines keep moving while every worker is busy.
class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(std::size_t threads)
      : ctx(static_cast<int>(threads)),
        guard(ctx.get_executor()),
        io_ctx(1),
        io_guard(io_ctx.get_executor()),
        clock(io_ctx),
        cpu_bound(threads > 1 ? threads - 1 : 1),
        pid(::getpid()) {}

  // Starts the I/O thread and the workers; on failure `shutdown` stops those
  // already started.
  Status start(std::size_t threads);
  void shutdown();

  // The exit-time stop (see `stop_runtimes_for_exit`): new tasks end at
  // once, both event loops stop after the handlers they are running, and
  // their threads park instead of ending.
  void stop_for_exit();
  // Waits until `deadline` for every thread but the caller to have left its
  // event loop; false when one has not.
  bool wait_left_loops(std::chrono::steady_clock::time_point deadline);
  // After the stop: every task still alive never runs again; host threads
  // waiting for one wake and see it aborted.
  void abandon_live_tasks();
  // Called by each thread once its event loop returned: counts it out, then,
  // after an exit-time stop, parks it for good.
  void leave_loop();
  // A thread of this runtime going into a host's callback counts itself out
  // of its loop, and back in when the callback returns; after an exit-time
  // stop it parks there instead (see HostCallScope).
  void enter_host_call();
  void leave_host_call();
  // See RuntimeHandle::aborted_error. Safe from any thread; takes no lock
  // in a forked child.
  Error aborted_error();

  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  boost::asio::io_context io_ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard;
  RealClock clock;
  Semaphore cpu_bound;
  std::vector<std::thread> workers;
  std::thread io_thread;
  std::size_t worker_count = 0;
  // Tasks posted to the workers' queue and not yet picked up; a figure only.
  std::atomic<std::size_t> queued{0};

  std::mutex live_mu;
  std::condition_variable live_cv;
  TaskState* live_head = nullptr;
  std::size_t live_count = 0;
  bool shutting_down = false;

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  // The workers and the I/O thread inside their event loops, less those
  // inside a host's callback.
  std::size_t threads_in_loop = 0;
  bool stopped_for_exit = false;

  // The process that started the runtime. In a child forked from it the
  // runtime has no threads, and its locks may have been copied held: there
  // `inherited` is set, nothing is queued to it any more and new tasks end
  // at once as aborted, so a child that lets go of what it inherited (or
  // calls into it) never waits on a lock or a thread of its parent.
  const pid_t pid;
  std::atomic<bool> inherited{false};

 private:
  void stop_workers();
  void stop_io_thread();
  // Keeps the core (with its threads' objects) until the process ends.
  void keep_for_good();
};

namespace {

// Every runtime of this process from its creation to its destructor, for
// the exit-time stop. Leaked on purpose: exit handlers may run after static
// destructors.
//
// A fork copies the registry but none of the runtimes' threads: the fork
// handlers hold `mu` and then the hold graph's lock (task_state.h) across the
// fork (so no child gets either copied held), and the child forgets the
// parent's runtimes, so an exit-time stop in a child touches no runtime it
// did not start (their locks may have been copied held) and waits for no
// thread that does not exist.
struct StartedRuntimes {
  std::mutex mu;
  std::vector<RuntimeCore*> cores;  // guarded by mu
  // Runtimes destroyed after such a stop, kept for their parked threads,
  // and runtimes a forked child inherited and let go of, kept as the fork
  // copied them.
  std::vector<std::shared_ptr<RuntimeCore>> kept;  // guarded by mu
};
StartedRuntimes& started_runtimes();

void lock_runtime_state_before_fork() {
  started_runtimes().mu.lock();
  lock_hold_graph_for_fork();
}
void unlock_runtime_state_in_parent() {
  unlock_hold_graph_after_fork();
  started_runtimes().mu.unlock();
}
void forget_parent_runtimes_in_child() {
  unlock_hold_graph_after_fork();
  auto& runtimes = started_runtimes();
  const pid_t self = ::getpid();
  std::erase_if(runtimes.cores, [self](RuntimeCore* core) {
    if (core->pid == self) return false;
    core->inherited.store(true, std::memory_order_relaxed);
    return true;
  });
  runtimes.mu.unlock();
}

StartedRuntimes& started_runtimes() {
  static auto* runtimes = [] {
    auto* r = new StartedRuntimes();
    ::pthread_atfork(lock_runtime_state_before_fork, unlock_runtime_state_in_parent,
                     forget_parent_runtimes_in_child);
    return r;
  }();
  return *runtimes;
}

// A thread that must never end: ending would run its thread-exit handlers
// (OpenSSL's among them) while the process's exit frees what they use.
[[noreturn]] void park_forever() {
  static auto* mu = new std::mutex();
  static auto* cv = new std::condition_variable();
  std::unique_lock lock(*mu);
  for (;;) cv->wait(lock);
}

void enter_loop(RuntimeCore* core) {
  std::lock_guard lock(core->threads_mu);
  ++core->threads_in_loop;
}

void worker_main(RuntimeCore* core, std::latch* named) {
  ::pthread_setname_np(::pthread_self(), kWorkerName);
  logging::set_current_thread_name(kWorkerName);
  t_worker_runtime = core;
  enter_loop(core);
  named->count_down();
  for (;;) {
    try {
      core->ctx.run();
      break;
    } catch (const std::exception& e) {
      // Handlers of this library do not throw; keep the worker alive anyway.
      ORRERY_LOG_ERROR("Runtime worker caught an exception: {}", e.what());
    } catch (...) {
      ORRERY_LOG_ERROR("Runtime worker caught an unknown exception");
    }
  }
  core->leave_loop();
}

void io_thread_main(RuntimeCore* core, std::latch* named) {
  ::pthread_setname_np(::pthread_self(), kIoThreadName);
  logging::set_current_thread_name(kIoThreadName);
  t_io_runtime = core;
  enter_loop(core);
  named->count_down();
  for (;;) {
    try {
      core->io_ctx.run();
      break;
    } catch (const std::exception& e) {
      ORRERY_LOG_ERROR("Runtime I/O thread caught an exception: {}", e.what());
    } catch (...) {
      ORRERY_LOG_ERROR("Runtime I/O thread caught an unknown exception");
    }
  }
  core->leave_loop();
}

}  // namespace

void RuntimeCore::stop_for_exit() {
  {
    std::lock_guard lock(live_mu);
    shutting_down = true;
  }
  {
    std::lock_guard lock(threads_mu);
    stopped_for_exit = true;
  }
  ctx.stop();
  io_ctx.stop();
}

void RuntimeCore::abandon_live_tasks() {
  std::lock_guard lock(live_mu);
  for (TaskState* t = live_head; t != nullptr; t = t->live_next) t->abandon();
}

bool RuntimeCore::wait_left_loops(std::chrono::steady_clock::time_point deadline) {
  const bool mine = t_worker_runtime == this || t_io_runtime == this;
  const std::size_t own = mine && !t_in_host_call ? 1 : 0;
  std::unique_lock lock(threads_mu);
  return threads_cv.wait_until(lock, deadline, [&] { return threads_in_loop <= own; });
}

void RuntimeCore::leave_loop() {
  std::unique_lock lock(threads_mu);
  --threads_in_loop;
  threads_cv.notify_all();
  if (!stopped_for_exit) return;
  lock.unlock();
  park_forever();
}

void RuntimeCore::enter_host_call() {
  std::lock_guard lock(threads_mu);
  --threads_in_loop;
  threads_cv.notify_all();
}

void RuntimeCore::leave_host_call() {
  std::unique_lock lock(threads_mu);
  if (!stopped_for_exit) {
    ++threads_in_loop;
    return;
  }
  lock.unlock();
  park_forever();
}

Status RuntimeCore::start(std::size_t threads) {
  {
    std::latch named(1);
    try {
      io_thread = std::thread(io_thread_main, this, &named);
    } catch (const std::system_error& e) {
      return Error(fmt::format("Failed to start the runtime's I/O thread: {}", e.what()));
    }
    named.wait();
  }
  workers.reserve(threads);
  // Every worker is named before create returns.
  std::latch named(static_cast<std::ptrdiff_t>(threads));
  try {
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(worker_main, this, &named);
  } catch (const std::system_error& e) {
    named.count_down(static_cast<std::ptrdiff_t>(threads - workers.size()));
    named.wait();
    return Error(fmt::format("Failed to start a runtime worker thread: {}", e.what()));
  }
  named.wait();
  worker_count = threads;
  return ok_status();
}

void RuntimeCore::stop_workers() {
  clock.shutdown();
  guard.reset();
  ctx.stop();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  workers.clear();
}

void RuntimeCore::stop_io_thread() {
  io_guard.reset();
  io_ctx.stop();
  if (io_thread.joinable()) io_thread.join();
}

void RuntimeCore::shutdown() {
  if (inherited.load(std::memory_order_relaxed)) {
    // Forked from the process that started it: none of its threads is here
    // to stop or join, a task alive at the fork never ends, and any of its
    // locks may have been copied held. Nothing is waited for or freed; the
    // core is kept as the fork left it.
    keep_for_good();
    return;
  }
  if (t_worker_runtime == this || t_io_runtime == this) {
    std::fputs("orrery: a runtime was destroyed on one of its own threads\n", stderr);
    std::abort();
  }
  bool stopped = false;
  {
    std::lock_guard lock(threads_mu);
    stopped = stopped_for_exit;
  }
  if (stopped) {
    // Its threads are parked for good and no task can run again: nothing to
    // wait for. A thread the stop did not wait for may still be inside a
    // handler, so the core is never freed.
    keep_for_good();
    for (auto& w : workers) w.detach();
    workers.clear();
    io_thread.detach();
    return;
  }
  std::vector<TaskRef> live;
  {
    std::lock_guard lock(live_mu);
    shutting_down = true;
    for (TaskState* t = live_head; t != nullptr; t = t->live_next) {
      t->add_ref();
      live.emplace_back(t);
    }
  }
  for (auto& t : live) t->request_abort();
  live.clear();
  {
    std::unique_lock lock(live_mu);
    live_cv.wait(lock, [this] { return live_count == 0; });
  }
  // The workers first: once they have stopped no task can start a transfer
  // or a timer, and what the I/O thread still runs can only post to them.
  stop_workers();
  stop_io_thread();
}

void RuntimeCore::keep_for_good() {
  auto& runtimes = started_runtimes();
  std::lock_guard lock(runtimes.mu);
  runtimes.kept.push_back(shared_from_this());
}

Error RuntimeCore::aborted_error() {
  if (inherited.load(std::memory_order_relaxed)) {
    return Error(fmt::format(
        "The library cannot run in this process: it was started by process {} and this process "
        "({}) is a child forked from it, directly or not, where the library's threads do not "
        "exist. A process that streams rows of its own starts the library itself: start it as a "
        "new process (for a Python worker, multiprocessing's 'spawn' start method), or fork it "
        "before the library's bootstrap",
        pid, ::getpid()));
  }
  bool stopped = false;
  {
    std::lock_guard lock(threads_mu);
    stopped = stopped_for_exit;
  }
  if (stopped) {
    return Error(
        "The library was stopped because OpenSSL's global state was torn down (OpenSSL's "
        "cleanup ran, at the process's exit or called by the host): it runs nothing further in "
        "this process");
  }
  return Error("The task was aborted before it completed");
}

void post_run(RuntimeCore* runtime, TaskRef task) noexcept {
  if (runtime->inherited.load(std::memory_order_relaxed)) return;
  runtime->queued.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(runtime->ctx, [runtime, task = std::move(task)]() {
    runtime->queued.fetch_sub(1, std::memory_order_relaxed);
    task->run();
  });
}

void submit(RuntimeCore* runtime, TaskState* task) noexcept {
  bool accepted = false;
  if (!runtime->inherited.load(std::memory_order_relaxed)) {
    std::lock_guard lock(runtime->live_mu);
    if (!runtime->shutting_down) {
      task->live_prev = nullptr;
      task->live_next = runtime->live_head;
      if (runtime->live_head != nullptr) runtime->live_head->live_prev = task;
      runtime->live_head = task;
      task->live_registered = true;
      ++runtime->live_count;
      accepted = true;
    }
  }
  if (accepted) {
    task->schedule();
  } else {
    task->abort_unstarted();
  }
}

void task_finished(RuntimeCore* runtime, TaskState* task) noexcept {
  std::lock_guard lock(runtime->live_mu);
  if (!task->live_registered) return;
  task->live_registered = false;
  if (task->live_prev != nullptr) {
    task->live_prev->live_next = task->live_next;
  } else {
    runtime->live_head = task->live_next;
  }
  if (task->live_next != nullptr) task->live_next->live_prev = task->live_prev;
  task->live_prev = task->live_next = nullptr;
  if (--runtime->live_count == 0) runtime->live_cv.notify_all();
}

Status check_may_block() {
  if (t_worker_runtime != nullptr) {
    return Error("Cannot block a runtime worker thread waiting for a task; await it instead");
  }
  if (t_io_runtime != nullptr) {
    return Error("Cannot block the runtime's I/O thread waiting for a task");
  }
  return ok_status();
}

Error task_not_completed_error(RuntimeCore* runtime, Outcome outcome, const std::exception_ptr& e) {
  if (outcome == Outcome::Aborted) return runtime->aborted_error();
  return Error(fmt::format("The task ended with an exception: {}", describe_exception(e)));
}

Clock& current_clock() noexcept {
  if (TaskState* task = TaskState::current()) return task->runtime()->clock;
  if (t_worker_runtime != nullptr) return t_worker_runtime->clock;
  std::fputs("orrery: a runtime timer was used outside the runtime\n", stderr);
  std::abort();
}

}  // namespace detail

RuntimeHandle RuntimeHandle::current() {
  if (detail::t_worker_runtime == nullptr) return {};
  return RuntimeHandle(detail::t_worker_runtime->shared_from_this());
}

Error RuntimeHandle::aborted_error() const { return core_->aborted_error(); }
Clock& RuntimeHandle::clock() const { return core_->clock; }
std::size_t RuntimeHandle::num_workers() const { return core_->worker_count; }
std::size_t RuntimeHandle::num_alive_tasks() const {
  std::lock_guard lock(core_->live_mu);
  return core_->live_count;
}

std::size_t RuntimeHandle::num_queued_tasks() const {
  return core_->queued.load(std::memory_order_relaxed);
}

Semaphore& cpu_bound_permits(const RuntimeHandle& runtime) { return runtime.core()->cpu_bound; }

namespace {
constexpr const char* kLogTarget = "core::platform::runtime";

Task<void> await_end(TaskEnd end) { co_await end; }
}  // namespace

Task<bool> wait_for_end(TaskEnd end, std::string what, Duration limit) {
  if (end.is_current_task()) co_return false;
  if (end.is_finished()) co_return true;
  auto waited = co_await timeout(detail::current_clock(), limit, await_end(std::move(end)));
  if (waited.elapsed()) {
    ORRERY_LOG_WARN("{}: the task has not ended within {} ms; going on without waiting for it",
                    what, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    co_return false;
  }
  co_return true;
}

std::size_t Runtime::default_worker_threads() {
  // The cores this process may run on (a CPU affinity mask narrows them).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

// Leaves the registry, then stops the core's threads as its destructor does.
void unregister_and_shut_down(detail::RuntimeCore& core) {
  {
    // After this no exit-time stop can reach the core; one that already did
    // has finished (it holds the lock throughout).
    auto& runtimes = detail::started_runtimes();
    std::lock_guard lock(runtimes.mu);
    std::erase(runtimes.cores, &core);
  }
  core.shutdown();
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t worker_threads) {
  if (worker_threads == 0) {
    return Error("The number of worker threads must be at least 1");
  }
  auto core = std::make_shared<detail::RuntimeCore>(worker_threads);
  {
    // Before any thread starts, so that an exit-time stop meanwhile finds it:
    // threads started after the stop leave their loops at once and park.
    auto& runtimes = detail::started_runtimes();
    std::lock_guard lock(runtimes.mu);
    runtimes.cores.push_back(core.get());
  }
  if (auto started = core->start(worker_threads); !started.ok()) {
    unregister_and_shut_down(*core);
    return std::move(started).error();
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
}

Runtime::~Runtime() { unregister_and_shut_down(*core_); }

void stop_runtimes_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& runtimes = detail::started_runtimes();
  std::lock_guard lock(runtimes.mu);
  for (detail::RuntimeCore* core : runtimes.cores) core->stop_for_exit();
  for (detail::RuntimeCore* core : runtimes.cores) (void)core->wait_left_loops(deadline);
  for (detail::RuntimeCore* core : runtimes.cores) core->abandon_live_tasks();
}

bool on_thread_of_inherited_runtime() noexcept {
  const detail::RuntimeCore* core = detail::runtime_of_this_thread();
  return core != nullptr && core->inherited.load(std::memory_order_relaxed);
}

HostCallScope::HostCallScope() noexcept {
  core_ = detail::runtime_of_this_thread();
  if (core_ == nullptr || detail::t_in_host_call) {
    core_ = nullptr;
    return;
  }
  detail::t_in_host_call = true;
  core_->enter_host_call();
}

HostCallScope::~HostCallScope() {
  if (core_ == nullptr) return;
  core_->leave_host_call();
  detail::t_in_host_call = false;
}

bool YieldNow::await_suspend(std::coroutine_handle<> h) noexcept {
  detail::TaskState* task = group.task();
  task->suspend(&group, h);
  group.claim(this);
  task->schedule();
  return true;
}

boost::asio::io_context& asio_context(const RuntimeHandle& runtime) { return runtime.core()->ctx; }

boost::asio::any_io_executor asio_executor(const RuntimeHandle& runtime) {
  return runtime.core()->ctx.get_executor();
}

boost::asio::io_context& asio_io_context(const RuntimeHandle& runtime) {
  return runtime.core()->io_ctx;
}

boost::asio::any_io_executor asio_io_executor(const RuntimeHandle& runtime) {
  return runtime.core()->io_ctx.get_executor();
}

bool on_io_thread(const RuntimeHandle& runtime) {
  return detail::t_io_runtime != nullptr && detail::t_io_runtime == runtime.core();
}

}  // namespace orrery::platform
