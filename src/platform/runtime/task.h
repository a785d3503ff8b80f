#pragma once

// Task<T>: the coroutine type of every asynchronous operation in the library.
//
// A Task is lazy (nothing runs until it is awaited or spawned), move-only and
// owns its coroutine frame: destroying a Task that has not finished destroys
// its frame and, through the Tasks held in that frame, the whole chain of
// frames below it. That is how aborting a task runs the RAII guards of every
// frame it was suspended in.
//
// Awaiting a Task starts it inline; long loops of awaits that complete
// without parking do not deepen the stack (see run_inline). An exception
// that escapes a Task is rethrown into its awaiter; at the root of a spawned
// task it ends the task as "panicked" (see runtime.h). Library code returns
// errors as values; exceptions only signal programming errors or exhaustion.

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace orrery::platform {

template <class T = void>
class Task;

namespace detail {

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      const PromiseBase& p = h.promise();
      // Started inline by its awaiter and finishing in that same call: just
      // return to it. Otherwise hand control to the awaiter.
      if (p.inline_ || !p.continuation_) return std::noop_coroutine();
      return p.continuation_;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  // Starts the coroutine from its awaiter's await_suspend. Returns true when
  // it finished without parking (the awaiter then continues at once); false
  // when it parked (it resumes `awaiting` when it finishes later). A chain of
  // synchronously finishing awaits therefore never deepens the stack, even
  // where the compiler does not turn symmetric transfer into a tail call.
  static bool run_inline(std::coroutine_handle<> self, PromiseBase& p,
                         std::coroutine_handle<> awaiting) noexcept {
    p.continuation_ = awaiting;
    p.inline_ = true;
    self.resume();
    if (self.done()) return true;
    p.inline_ = false;
    return false;
  }

  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  bool inline_ = false;
};

template <class T>
class Promise final : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;

  template <class U>
  requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) { value_.emplace(std::forward<U>(value)); }

  // The result; rethrows the exception that ended the coroutine.
  T take() {
    if (exception_) std::rethrow_exception(exception_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> final : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception_) std::rethrow_exception(exception_);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      return !detail::PromiseBase::run_inline(handle, handle.promise(), awaiting);
    }
    T await_resume() { return handle.promise().take(); }
  };
  // `co_await task()` or `co_await std::move(task)`; the frame stays owned by
  // this Task until the full expression ends.
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

  // For the runtime: gives up ownership of the frame.
  Handle release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  void reset() noexcept {
    if (handle_) std::exchange(handle_, nullptr).destroy();
  }

  Handle handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace orrery::platform
