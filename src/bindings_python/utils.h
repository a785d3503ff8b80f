#pragma once

// What every class of the Python extension shares: core errors as Python
// exceptions, the interpreter lock around core calls, argument conversion
// into native values, the runtime handle of blocking calls, references given
// back to the interpreter from threads that do not hold its lock, and the
// gate that keeps core threads out of an interpreter that is shutting down.
//
// Thread contract: unless a function says otherwise it must be called with
// the interpreter lock (the GIL) held.

#include "bindings_python/python_api.h"

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"
#include "util/runtime.h"
#include "util/stream.h"

namespace orrery::bindings_python {

// A Python exception described by native values only, so a failure found
// while the GIL is released can be carried back and raised once it is held.
// `Pending`: the exception is the interpreter's own, raised by a signal
// handler during a blocking call and set again when the GIL is taken back
// (see GilReleased); it has no text.
struct PyErrorValue {
  enum class Type : uint8_t { Runtime, Value, Type, Overflow, Attribute, Memory, Pending };
  Type type = Type::Runtime;
  std::string text;
};

template <class T>
using PyResult = platform::Result<T, PyErrorValue>;

// The exception of a core failure: RuntimeError whose single argument is
// the error's compact JSON text (its display text should the JSON form be
// unavailable). Touches no Python object: callable without the GIL.
PyErrorValue from_ingest_error(const util::IngestError& error);

// Sets `error` as the pending exception (a `Pending` one is set already).
// Always returns nullptr, so entry points can `return raise(...)`.
PyObject* raise(const PyErrorValue& error);
PyObject* raise(const util::IngestError& error);

// The process-wide runtime for a call that blocks on it, or RuntimeError
// with the display text of the runtime's error. Called with the GIL
// released.
PyResult<util::runtime::RuntimeHandle> get_handle();

// A host timeout in whole seconds: absent or 0 means no limit; a count too
// large for the clock is as good as none and is held at the clock's limit.
std::optional<std::chrono::nanoseconds> timeout_from_seconds(std::optional<uint64_t> seconds);

// Releases the GIL for its lifetime (PyEval_SaveThread) and takes it back
// when destroyed, then gives back the references queued meanwhile. Holds no
// Python object in between: everything the core needs is copied before.
//
// Taking the GIL back while the interpreter finalises ends a thread other
// than the finalising one with a forced unwind (pthread_exit): the
// destructor lets it pass, like every frame of the module (see guarded).
//
// A blocking call waits through `wait_on_runtime`. On the interpreter's main
// thread, the only one Python runs signal handlers on, the wait wakes every
// `kSignalCheckInterval` to run them; the first handler that raises (Ctrl-C's
// KeyboardInterrupt, or whatever a host's handler raises) ends the wait, and
// its exception is set again when the destructor takes the GIL back.
class GilReleased {
 public:
  GilReleased();
  ~GilReleased() noexcept(false);
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  static constexpr std::chrono::milliseconds kSignalCheckInterval{100};

  // Whether a blocking wait runs the signal handlers (the calling thread is
  // the interpreter's main thread).
  bool checks_signals() const { return checks_signals_; }
  // Runs the pending signal handlers with the GIL taken back for the moment.
  // False once one raised: its exception is kept until the destructor.
  bool run_signal_handlers();
  // Whether a signal handler raised.
  bool interrupted() const { return raised_type_ != nullptr; }

 private:
  PyThreadState* state_;
  bool checks_signals_;
  // The exception a handler raised; owned references, touched with the GIL.
  PyObject* raised_type_ = nullptr;
  PyObject* raised_value_ = nullptr;
  PyObject* raised_traceback_ = nullptr;
};

// The end of a task's frame, as a host thread can wait for it with a time
// limit: set when the frame goes, because the task ended or was aborted.
// Shared by the task and the waiting thread; safe from any thread.
class TaskEnd {
 public:
  void set();
  // Whether the end came within `limit`.
  bool wait_for(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool set_ = false;  // guarded by mutex_
};

// Runs `task` and sets `end` when its frame goes, also on an abort.
template <class T>
platform::Task<T> setting_end(platform::Task<T> task, std::shared_ptr<TaskEnd> end) {
  struct SetOnExit {
    std::shared_ptr<TaskEnd> end;
    ~SetOnExit() { end->set(); }
  };
  SetOnExit on_exit{std::move(end)};
  co_return co_await std::move(task);
}

// The outcome of a task of `runtime` that ended, as the runtime's block_on
// gives it.
template <class T>
util::Result<T> outcome_of(const util::runtime::RuntimeHandle& runtime,
                           platform::JoinResult<util::Result<T>>& ended) {
  if (ended.is_completed()) return std::move(ended).value();
  util::IngestError error =
      ended.is_aborted()
          ? runtime.aborted_error()
          : platform::Error("The task ended with an exception: " + ended.panic_message());
  return error;
}

// What becomes of an operation a host thread stopped waiting for whose task
// had not ended by then (aborted inside a stretch of work without an await):
// it ends at its next await, and `settle`, when given, gets the outcome of a
// task that completed all the same. Holds `keep_alive`, what the operation
// works on, until then.
template <class T>
platform::Task<void> settle_abandoned(platform::JoinHandle<util::Result<T>> handle,
                                      [[maybe_unused]] std::shared_ptr<const void> keep_alive,
                                      platform::Task<void> (*settle)(util::Result<T>)) {
  platform::JoinResult<util::Result<T>> ended = co_await handle;
  if (settle != nullptr && ended.is_completed()) co_await settle(std::move(ended).value());
}

// Runs a core operation to its end on the runtime, blocking the calling
// thread (released the GIL through `released`). On a runtime worker (a
// callback calling a blocking method) the runtime refuses to block and the
// outcome is that refusal, so the call fails instead of waiting.
//
// Where `released` checks signals, a handler that raises aborts the
// operation's task and `released.interrupted()` says so; the caller raises
// the handler's exception and takes no outcome. The outcome is then the
// aborted error, or the operation's own when it ended first; with `settle`
// given, an operation that completed all the same (before the abort landed,
// or later) has its outcome handed to `settle` on the runtime instead, so
// that what it made does not run on unseen. A task that has not ended within
// another `kSignalCheckInterval` is left to `settle_abandoned` with
// `keep_alive` and `settle`, so the call returns without waiting for it.
template <class T>
util::Result<T> wait_on_runtime(GilReleased& released, const util::runtime::RuntimeHandle& runtime,
                                platform::Task<util::Result<T>> task,
                                std::shared_ptr<const void> keep_alive,
                                platform::Task<void> (*settle)(util::Result<T>) = nullptr) {
  if (!released.checks_signals()) return runtime.block_on(std::move(task));
  auto end = std::make_shared<TaskEnd>();
  platform::JoinHandle<util::Result<T>> handle = runtime.spawn(setting_end(std::move(task), end));
  // The frame's end, or the task's: a task ended before it ever ran (a
  // runtime shutting down ends new tasks so) had no frame to set `end`.
  auto ended = [&end, &handle] {
    return end->wait_for(GilReleased::kSignalCheckInterval) || handle.is_finished();
  };
  auto aborted = [&runtime] { return util::IngestError(runtime.aborted_error()); };
  while (!ended()) {
    if (released.run_signal_handlers()) continue;
    handle.abort();
    if (!ended()) {
      (void)runtime.spawn(settle_abandoned(std::move(handle), std::move(keep_alive), settle));
      return aborted();
    }
    break;
  }
  auto joined = handle.join_blocking();
  if (!joined.ok()) return util::IngestError(std::move(joined).error());
  util::Result<T> outcome = outcome_of(runtime, joined.value());
  if (released.interrupted() && settle != nullptr && outcome.ok()) {
    (void)runtime.spawn(settle(std::move(outcome)));
    return aborted();
  }
  return outcome;
}

// `wait_on_runtime` on the process-wide runtime for an operation of
// `keep_alive` (with `settle`, when given, for the outcome of one a signal
// handler interrupted): the core's own outcome, or RuntimeError with the
// display text of the runtime's error when there is no runtime, or the
// signal handler's exception (`Pending`) when one raised. Called with the
// GIL released.
template <class T>
PyResult<util::Result<T>> block_on_core(GilReleased& released,
                                        std::shared_ptr<const void> keep_alive,
                                        platform::Task<util::Result<T>> task,
                                        platform::Task<void> (*settle)(util::Result<T>) = nullptr) {
  auto handle = get_handle();
  if (!handle.ok()) return std::move(handle).error();
  util::Result<T> outcome =
      wait_on_runtime(released, handle.value(), std::move(task), std::move(keep_alive), settle);
  if (released.interrupted()) return PyErrorValue{PyErrorValue::Type::Pending, {}};
  return outcome;
}

// The failure of a blocking core call that gives no value: the runtime's
// or the interrupting handler's (see block_on_core) or the core's, or none.
// Called with the GIL released.
inline std::optional<PyErrorValue> failure_of(PyResult<util::Status> outcome) {
  if (!outcome.ok()) return std::move(outcome).error();
  if (!outcome.value().ok()) return from_ingest_error(outcome.value().error());
  return std::nullopt;
}

// None, or the exception of a failed core call.
PyObject* none_or_raise(const std::optional<PyErrorValue>& failure);

// Python's keyword list parameter is not const-correct.
inline char** keyword_list(const char** names) { return const_cast<char**>(names); }

// A method table entry's function that takes keyword arguments.
inline PyCFunction with_keywords(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The methods a channel and a client share, on the handle's core object
// (`Channel` or `IngestClient`).
// `is_closed`: true once the handle's internals are gone.
template <class Handle>
PyObject* handle_is_closed(const Handle& handle) {
  return PyBool_FromLong(handle.get_inner().ok() ? 0 : 1);
}
// `initiate_flush`, with the GIL released around the core call.
template <class Handle>
PyObject* handle_initiate_flush(Handle& handle) {
  std::optional<PyErrorValue> failure;
  {
    GilReleased released;
    util::Status flushed = handle.initiate_flush();
    if (!flushed.ok()) failure = from_ingest_error(flushed.error());
  }
  return none_or_raise(failure);
}
// The arguments of `wait_for_flush`: one optional `timeout_seconds` (None:
// no limit). False with a pending exception when they do not parse.
bool parse_wait_for_flush(PyObject* args, PyObject* kwargs, std::optional<uint64_t>& out);

// `wait_for_flush`: its arguments as `parse_wait_for_flush` reads them, then
// the task of `wait(limit)` run to its end with the GIL released and
// `keep_alive` held (see block_on_core).
template <class Wait>
PyObject* handle_wait_for_flush(PyObject* args, PyObject* kwargs,
                                std::shared_ptr<const void> keep_alive, Wait&& wait) {
  std::optional<uint64_t> timeout_seconds;
  if (!parse_wait_for_flush(args, kwargs, timeout_seconds)) return nullptr;
  std::optional<PyErrorValue> failure;
  {
    GilReleased released;
    failure = failure_of(block_on_core(released, std::move(keep_alive),
                                       wait(timeout_from_seconds(timeout_seconds))));
  }
  return none_or_raise(failure);
}

// Runs an entry point's body and turns a C++ exception escaping it into a
// Python exception (MemoryError for an allocation failure, RuntimeError
// otherwise), so none unwinds into the interpreter. The one exception let
// through is the forced unwind of a thread the interpreter ends (see
// GilReleased): it must reach the thread's start, and the interpreter's own
// frames let it pass.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error in _python_ffi: %s", e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error in _python_ffi");
    return nullptr;
  }
}

// Matches the arguments of a fast call (`args`, `nargs` positional ones,
// then one per name of `kwnames`) to the parameters `names`, of which the
// first `required` must be given: `out[i]` gets a borrowed reference to the
// value of `names[i]`, or stays nullptr when absent. A missing, surplus,
// duplicated or unknown argument: false with TypeError. For the hot path,
// where building an argument tuple would cost as much as the call.
bool match_fast_arguments(const char* function, std::span<const char* const> names,
                          std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, std::span<PyObject*> out);

// Argument conversion. `label` names the value in messages ("argument
// 'rows'", "attribute 'rows_inserted'"). Each returns false with a pending
// exception when the value does not convert, and leaves `out` alone then:
//   text              str (or subclass) as UTF-8; TypeError, UnicodeEncodeError
//   flag              bool, or NumPy's boolean scalar; TypeError otherwise
//   i64               any object with an integer value (bool included);
//                     TypeError for a non-integer, OverflowError out of range
//   u64               as i64, from 0; OverflowError when negative
//   bytes             bytes (or subclass); TypeError for any other buffer
//   text list         list (or subclass) of str; TypeError otherwise
//   text map          dict (or subclass) of str to str; TypeError otherwise
// The optional forms take None as absent.
bool to_text(PyObject* value, std::string_view label, std::string& out);
bool to_optional_text(PyObject* value, std::string_view label, std::optional<std::string>& out);
bool to_flag(PyObject* value, std::string_view label, bool& out);
bool to_i64(PyObject* value, std::string_view label, int64_t& out);
bool to_optional_i64(PyObject* value, std::string_view label, std::optional<int64_t>& out);
bool to_u64(PyObject* value, std::string_view label, uint64_t& out);
bool to_optional_u64(PyObject* value, std::string_view label, std::optional<uint64_t>& out);
bool to_byte_array(PyObject* value, std::string_view label, util::ByteArray& out);
bool to_text_list(PyObject* value, std::string_view label, std::vector<std::string>& out);
bool to_text_map(PyObject* value, std::string_view label, std::map<std::string, std::string>& out);

// New references to Python values (nullptr with a pending exception on
// failure).
PyObject* text_to_python(std::string_view text);
PyObject* optional_text_to_python(const std::optional<std::string>& text);
PyObject* optional_i64_to_python(const std::optional<int64_t>& value);

// The interpreter's lifetime as seen from core threads. The module arms the
// gate when it is created; an exit hook registered with the interpreter's
// `atexit` closes it and waits until every other thread that had passed it
// gave the GIL back, so no core thread takes the GIL during or after the
// interpreter's finalisation (the interpreter ends threads that try). A
// child forked from the process has a gate of its own that counts only its
// own threads, so its exit waits for the callbacks of a runtime it started
// itself and for none of the parent's.
// Returns false with a pending exception when the hook cannot be registered.
bool arm_interpreter_gate();

// Takes the GIL on any thread (a runtime worker, or a host thread that
// released it around a core call) unless the module's exit hook has run
// (the interpreter is exiting, finalising or gone); `held()` says which.
// On a runtime worker the thread counts as inside a host call from before it
// asks for the GIL until it gave it back (platform::HostCallScope).
// Callable without the GIL.
class CallbackGil {
 public:
  CallbackGil();
  ~CallbackGil();
  CallbackGil(const CallbackGil&) = delete;
  CallbackGil& operator=(const CallbackGil&) = delete;

  bool held() const { return held_; }

  // Called with the GIL held, right after the callback returned, with its
  // exception (if any) still pending. In a child that the callback forked,
  // whose one thread is the copy of the runtime worker that called it, the
  // callback's return is the end of the process: there is no runtime left
  // to go back to. The process then ends as the interpreter ends one whose
  // main thread returned: exit hooks and finalisation run, and the status
  // is 0, a SystemExit's code, or 1 after the traceback of any other
  // exception. Does nothing in every other case.
  void end_forked_child() const;

 private:
  // First: made before anything else and gone after the rest.
  platform::HostCallScope host_call_;
  PyGILState_STATE state_{};
  bool entered_ = false;
  bool held_ = false;
};

// Gives back one reference to `object`: at once when the calling thread
// holds the GIL, else queued until the module next holds it (then given back
// by `give_back_queued_references`). Once the module's exit hook has run
// the reference is kept for good: nothing may touch the interpreter then.
// Callable from any thread, with or without the GIL.
void give_back_reference(PyObject* object);
void give_back_queued_references();
// References waiting in the queue. Callable from any thread.
std::size_t queued_references_ForTest();

}  // namespace orrery::bindings_python
