#include "bindings_python/utils.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include <pthread.h>

#include <fmt/format.h>

#include "platform/logging/log.h"

namespace orrery::bindings_python {

namespace {

constexpr const char* kLogTarget = "core::bindings_python::utils";

PyObject* exception_type(PyErrorValue::Type type) {
  switch (type) {
    case PyErrorValue::Type::Runtime: return PyExc_RuntimeError;
    case PyErrorValue::Type::Value: return PyExc_ValueError;
    case PyErrorValue::Type::Type: return PyExc_TypeError;
    case PyErrorValue::Type::Overflow: return PyExc_OverflowError;
    case PyErrorValue::Type::Attribute: return PyExc_AttributeError;
    case PyErrorValue::Type::Memory: return PyExc_MemoryError;
    case PyErrorValue::Type::Pending: break;
  }
  return PyExc_RuntimeError;
}

const char* type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

bool type_error(std::string_view label, std::string_view expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", std::string(label).c_str(),
               std::string(expected).c_str(), type_name(value));
  return false;
}

// The integer value of `value` as a new int reference, or nullptr with a
// TypeError naming `label` (floats and other non-integers are refused).
PyObject* integer_of(PyObject* value, std::string_view label) {
  if (PyFloat_Check(value) || !PyIndex_Check(value)) {
    type_error(label, "int", value);
    return nullptr;
  }
  return PyNumber_Index(value);
}

// The gate between core threads and the interpreter (see CallbackGil).
// Leaked on purpose: runtime workers outlive static destructors. `entered`
// counts the passes of this process's threads (a thread inside a callback
// that a callback of its own re-entered counts twice). `mutex` pairs the exit
// hook's wait on `all_left` with a leaver's notify; it is taken with or
// without the GIL, so it is never held while the GIL is taken.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int64_t> entered{0};
  std::mutex mutex;
  std::condition_variable all_left;
};
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

// The calling thread's passes counted in `entered`.
thread_local int64_t t_passes = 0;

// Passing the gate: a thread counts itself in before it looks at `open`, and
// the exit hook closes it before it looks at the count, so either the thread
// sees it closed or the hook sees the thread and waits for it.
bool enter_gate() {
  Gate& g = gate();
  ++t_passes;
  g.entered.fetch_add(1, std::memory_order_seq_cst);
  return g.open.load(std::memory_order_seq_cst);
}
// A leaver wakes the exit hook once the hook has closed the gate (it may be
// waiting), and when it was the last one. The same order as above makes a
// leaver that still saw the gate open one whose leaving the hook sees.
void leave_gate() {
  Gate& g = gate();
  --t_passes;
  const bool last = g.entered.fetch_sub(1, std::memory_order_seq_cst) == 1;
  if (last || !g.open.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(g.mutex);
    g.all_left.notify_all();
  }
}

// Blocks until no thread but the caller is past the gate (`own`: the
// caller's passes). Called without the GIL, and the gate's lock is let go on
// return, before the caller takes the GIL back: a thread holding the GIL
// meanwhile may pass the closed gate and take the lock in `leave_gate`, so
// holding it while waiting for the GIL would make each wait for the other.
void wait_until_others_left(Gate& g, int64_t own) {
  std::unique_lock lock(g.mutex);
  g.all_left.wait(lock, [&g, own] { return g.entered.load(std::memory_order_seq_cst) == own; });
}

// Runs from the interpreter's `atexit`, before it starts finalising, with the
// GIL held: closes the gate and waits, with the GIL released, until the other
// threads already past it have given the GIL back. The thread running the
// hook may be inside a callback itself; it is never waited for.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  Gate& g = gate();
  g.open.store(false, std::memory_order_seq_cst);
  const int64_t own = t_passes;
  if (g.entered.load(std::memory_order_seq_cst) != own) {
    Py_BEGIN_ALLOW_THREADS
    wait_until_others_left(g, own);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_python_ffi_interpreter_exit", on_interpreter_exit, METH_NOARGS,
                               nullptr};

// References given back by threads without the GIL. Leaked on purpose, like
// the gate.
struct ReturnQueue {
  std::atomic<bool> pending{false};
  std::mutex mutex;
  std::vector<PyObject*> objects;  // guarded by mutex
};
ReturnQueue& return_queue() {
  static ReturnQueue* q = new ReturnQueue();
  return *q;
}

// The gate's and the queue's locks are held across a fork, so that a child
// never gets one copied held by a thread that stayed in the parent. Neither
// is held while another is taken or while the GIL is awaited.
void lock_before_fork() {
  gate().mutex.lock();
  return_queue().mutex.lock();
}
void unlock_after_fork() {
  return_queue().mutex.unlock();
  gate().mutex.unlock();
}
// The gate of a forked child is the child's: of the threads the parent
// counted past it only the one that forked is here, so the count starts
// from its passes (a fork made inside a callback), and the child's exit hook
// waits for the child's own threads, among them the workers of a runtime the
// child starts itself.
void rearm_gate_in_child() {
  gate().entered.store(t_passes, std::memory_order_seq_cst);
  unlock_after_fork();
}

// Whether the calling thread holds the GIL. PyGILState_Check is not used: it
// answers yes on every thread once a sub-interpreter exists.
bool this_thread_holds_gil() {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

}  // namespace

PyErrorValue from_ingest_error(const util::IngestError& error) {
  PyErrorValue value{PyErrorValue::Type::Runtime, {}};
  try {
    value.text = error.serialize();
  } catch (...) {
    value.text = error.display();
  }
  return value;
}

PyObject* raise(const PyErrorValue& error) {
  if (error.type == PyErrorValue::Type::Pending) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "interrupted");
    return nullptr;
  }
  PyObject* text = PyUnicode_DecodeUTF8(error.text.data(),
                                        static_cast<Py_ssize_t>(error.text.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(exception_type(error.type), text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise(const util::IngestError& error) { return raise(from_ingest_error(error)); }

PyResult<util::runtime::RuntimeHandle> get_handle() {
  ORRERY_LOG_DEBUG("Getting the runtime handle for a blocking call");
  auto handle = util::runtime::get_handle();
  if (!handle.ok()) {
    return PyErrorValue{PyErrorValue::Type::Runtime, handle.error().display()};
  }
  ORRERY_LOG_DEBUG("Successfully obtained runtime handle");
  return std::move(handle).value();
}

std::optional<std::chrono::nanoseconds> timeout_from_seconds(std::optional<uint64_t> seconds) {
  if (!seconds || *seconds == 0) return std::nullopt;
  constexpr auto kMaxSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::seconds(static_cast<int64_t>(std::min(*seconds, kMaxSeconds)));
}

// Signal handlers run on the main thread of the main interpreter only; asked
// with the GIL held.
GilReleased::GilReleased() : checks_signals_(_PyOS_IsMainThread() != 0) {
  state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() noexcept(false) {
  PyEval_RestoreThread(state_);
  give_back_queued_references();
  if (raised_type_ != nullptr) PyErr_Restore(raised_type_, raised_value_, raised_traceback_);
}

bool GilReleased::run_signal_handlers() {
  if (interrupted()) return false;
  PyEval_RestoreThread(state_);
  if (PyErr_CheckSignals() != 0) {
    PyErr_Fetch(&raised_type_, &raised_value_, &raised_traceback_);
    // -1 comes with an exception; were it missing, the wait still ends.
    if (raised_type_ == nullptr) raised_type_ = Py_NewRef(PyExc_KeyboardInterrupt);
  }
  state_ = PyEval_SaveThread();
  return !interrupted();
}

void TaskEnd::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  ended_.notify_all();
}

bool TaskEnd::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return set_; });
}

bool match_fast_arguments(const char* function, std::span<const char* const> names,
                          std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > names.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zu given)", function,
                 names.size(), positional);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        index = i;
        break;
      }
    }
    if (index == names.size()) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, function);
      return false;
    }
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   function, names[index], index + 1);
      return false;
    }
    out[index] = args[nargs + k];
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

bool to_text(PyObject* value, std::string_view label, std::string& out) {
  if (!PyUnicode_Check(value)) return type_error(label, "str", value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);  // UnicodeEncodeError for surrogates
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_optional_text(PyObject* value, std::string_view label, std::optional<std::string>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!to_text(value, label, text)) return false;
  out = std::move(text);
  return true;
}

bool to_flag(PyObject* value, std::string_view label, bool& out) {
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  // NumPy's boolean scalar, known by its type name so NumPy is not needed.
  const std::string_view name = type_name(value);
  if (name == "numpy.bool_" || name == "numpy.bool") {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return type_error(label, "bool", value);
}

bool to_i64(PyObject* value, std::string_view label, int64_t& out) {
  // A plain int needs no conversion object (the append path's future ids and
  // row counts).
  PyObject* integer = PyLong_CheckExact(value) ? Py_NewRef(value) : integer_of(value, label);
  if (integer == nullptr) return false;
  int overflow = 0;
  const long long converted = PyLong_AsLongLongAndOverflow(integer, &overflow);
  Py_DECREF(integer);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "%s is out of the signed 64-bit range",
                 std::string(label).c_str());
    return false;
  }
  if (converted == -1 && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

bool to_optional_i64(PyObject* value, std::string_view label, std::optional<int64_t>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  int64_t number = 0;
  if (!to_i64(value, label, number)) return false;
  out = number;
  return true;
}

bool to_u64(PyObject* value, std::string_view label, uint64_t& out) {
  PyObject* integer = integer_of(value, label);
  if (integer == nullptr) return false;
  const unsigned long long converted = PyLong_AsUnsignedLongLong(integer);
  Py_DECREF(integer);
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s must be an int from 0 to 2**64 - 1",
                 std::string(label).c_str());
    return false;
  }
  out = converted;
  return true;
}

bool to_optional_u64(PyObject* value, std::string_view label, std::optional<uint64_t>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  uint64_t number = 0;
  if (!to_u64(value, label, number)) return false;
  out = number;
  return true;
}

bool to_byte_array(PyObject* value, std::string_view label, util::ByteArray& out) {
  if (!PyBytes_Check(value)) return type_error(label, "bytes", value);
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value));
  out.assign(data, data + PyBytes_GET_SIZE(value));
  return true;
}

bool to_text_list(PyObject* value, std::string_view label, std::vector<std::string>& out) {
  if (!PyList_Check(value)) return type_error(label, "a list", value);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    std::string text;
    if (!to_text(PyList_GET_ITEM(value, i), fmt::format("{} item {}", label, i), text)) {
      return false;
    }
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return true;
}

bool to_text_map(PyObject* value, std::string_view label, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(value)) return type_error(label, "a dict", value);
  std::map<std::string, std::string> texts;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &position, &key, &item)) {
    std::string key_text;
    if (!to_text(key, fmt::format("{} key", label), key_text)) return false;
    std::string item_text;
    // Values can be secrets: the message names the key only.
    if (!to_text(item, fmt::format("{} value of key '{}'", label, key_text), item_text)) {
      return false;
    }
    texts.insert_or_assign(std::move(key_text), std::move(item_text));
  }
  out = std::move(texts);
  return true;
}

PyObject* text_to_python(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* optional_text_to_python(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_python(*text);
}

PyObject* optional_i64_to_python(const std::optional<int64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromLongLong(*value);
}

bool arm_interpreter_gate() {
  Gate& g = gate();
  if (g.open.load(std::memory_order_seq_cst)) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&g_exit_hook_def, nullptr);
  PyObject* registered =
      hook == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", hook);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (registered == nullptr) return false;
  Py_DECREF(registered);
  static const bool fork_handlers = [] {
    return ::pthread_atfork(lock_before_fork, unlock_after_fork, rearm_gate_in_child) == 0;
  }();
  (void)fork_handlers;
  g.open.store(true, std::memory_order_seq_cst);
  return true;
}

CallbackGil::CallbackGil() {
  entered_ = true;
  if (!enter_gate()) return;
  state_ = PyGILState_Ensure();
  // The exit hook may have closed the gate while this thread waited for the
  // GIL (it releases the GIL while it waits for threads like this one).
  if (!gate().open.load(std::memory_order_seq_cst)) {
    PyGILState_Release(state_);
    return;
  }
  held_ = true;
  give_back_queued_references();
}

void CallbackGil::end_forked_child() const {
  if (!held_ || !platform::on_thread_of_inherited_runtime()) return;
  int status = 0;
  if (PyErr_Occurred() != nullptr) {
    // A SystemExit ends the process here with its code, after the exit
    // hooks and finalisation, as it would on the main thread; any other
    // exception is printed with its traceback.
    PyErr_Print();
    status = 1;
  }
  Py_Exit(status);
}

CallbackGil::~CallbackGil() {
  if (held_) PyGILState_Release(state_);
  if (entered_) leave_gate();
}

void give_back_reference(PyObject* object) {
  if (object == nullptr) return;
  const bool open = enter_gate();
  if (open) {
    if (this_thread_holds_gil()) {
      Py_DECREF(object);
    } else {
      ReturnQueue& q = return_queue();
      std::lock_guard lock(q.mutex);
      q.objects.push_back(object);
      q.pending.store(true, std::memory_order_release);
    }
  }
  // A closed gate: the interpreter is exiting or gone, the reference is kept
  // for good.
  leave_gate();
}

void give_back_queued_references() {
  ReturnQueue& q = return_queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(q.mutex);
    objects.swap(q.objects);
    q.pending.store(false, std::memory_order_relaxed);
  }
  // A release can run Python code that queues more; they wait for the next
  // turn.
  for (PyObject* object : objects) Py_DECREF(object);
}

PyObject* none_or_raise(const std::optional<PyErrorValue>& failure) {
  if (failure) return raise(*failure);
  Py_RETURN_NONE;
}

bool parse_wait_for_flush(PyObject* args, PyObject* kwargs, std::optional<uint64_t>& out) {
  static const char* keywords[] = {"timeout_seconds", nullptr};
  PyObject* timeout_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait_for_flush", keyword_list(keywords),
                                   &timeout_object)) {
    return false;
  }
  return to_optional_u64(timeout_object, "argument 'timeout_seconds'", out);
}

std::size_t queued_references_ForTest() {
  ReturnQueue& q = return_queue();
  std::lock_guard lock(q.mutex);
  return q.objects.size();
}

}  // namespace orrery::bindings_python
