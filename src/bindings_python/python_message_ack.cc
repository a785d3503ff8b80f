#include "bindings_python/python_message_ack.h"

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bindings_python/utils.h"
#include "platform/base/error.h"

namespace orrery::bindings_python {

namespace {

// Owns one reference; for the temporaries of a callback, which the GIL
// holder releases itself.
class Ref {
 public:
  explicit Ref(PyObject* object) : object_(object) {}
  ~Ref() { Py_XDECREF(object_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// Interned method names, made on first use by a thread holding the GIL.
PyObject* method_name(PyObject*& cached, const char* name) {
  if (cached == nullptr) cached = PyUnicode_InternFromString(name);
  return cached;
}
PyObject* g_mark_complete_name = nullptr;
PyObject* g_invalidate_name = nullptr;

// Takes the pending Python exception (there must be one) and gives its text,
// "<type name>: <str of the exception>", as an error object. Leaves nothing
// pending and prints nothing.
platform::SharedError take_python_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = type != nullptr && PyType_Check(type)
                         ? std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name)
                         : std::string("unknown exception");
  if (value != nullptr) {
    if (PyObject* str = PyObject_Str(value)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size); utf8 != nullptr && size > 0) {
        text += ": ";
        text.append(utf8, static_cast<std::size_t>(size));
      }
      Py_DECREF(str);
    }
    PyErr_Clear();  // a failing str() of the exception leaves its own
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return platform::make_error_object(std::move(text));
}

// Why a callback was not called once the module's exit hook closed the gate
// (see CallbackGil): from then on, including in cleanups that `atexit` runs
// after the hook, nothing may take the GIL from a core thread.
platform::SharedError interpreter_exiting() {
  return platform::make_error_object(
      "the Python interpreter is exiting (the module's atexit hook has run), so no callback can "
      "be called");
}

PyObject* optional_status_to_python(const std::optional<uint16_t>& status) {
  if (!status) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*status);
}

// Calls `callback.<name>(*args)` and releases its result. False with a
// pending exception when the lookup or the call failed.
bool call_method(PyObject* callback, PyObject*& cached_name, const char* name,
                 std::span<PyObject* const> args) {
  PyObject* method = method_name(cached_name, name);
  if (method == nullptr) return false;
  // One spare slot in front, which the interpreter may use for the bound
  // object (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* stack[10] = {};
  stack[1] = callback;
  for (std::size_t i = 0; i < args.size(); ++i) stack[2 + i] = args[i];
  Ref result(PyObject_VectorcallMethod(
      method, stack + 1, (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return static_cast<bool>(result);
}

std::string bracketed(std::span<const int64_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

constexpr std::string_view kInvalidateFailure =
    "Failed to invoke Python invalidate_all_pending_futures callback";

// A C++ exception inside a callback (an allocation failure) as the source of
// the callback's error; it never unwinds into the core.
platform::SharedError internal_fault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return platform::make_error_object(std::string("internal error: ") + e.what());
  } catch (...) {
    return platform::make_error_object("internal error");
  }
}

}  // namespace

PythonMessageAckHandler::PythonMessageAckHandler(PyObject* callback) : callback_(callback) {
  Py_INCREF(callback_);
}

PythonMessageAckHandler::~PythonMessageAckHandler() { give_back_reference(callback_); }

PythonMessageAckHandler::ErrorAttributes PythonMessageAckHandler::get_error_attributes(
    const util::IngestError& error) {
  ErrorAttributes attributes;
  attributes.success = false;
  attributes.error_code = std::string(error.error_code());
  attributes.error_message = error.display();
  attributes.http_status_code = error.status();
  attributes.http_status_name = std::string(error.status_name());
  return attributes;
}

util::Status PythonMessageAckHandler::mark_complete(std::span<const int64_t> ranges,
                                                    util::Status result,
                                                    std::optional<std::string> request_id,
                                                    uint16_t retry_count) {
  try {
    return call_mark_complete(ranges, std::move(result), std::move(request_id), retry_count);
  } catch (...) {
    return util::IngestError::fatal(
        fmt::format("Failed to invoke Python mark_complete callback for futures in ranges {}.",
                    bracketed(ranges)),
        internal_fault(std::current_exception()));
  }
}

util::Status PythonMessageAckHandler::call_mark_complete(std::span<const int64_t> ranges,
                                                         util::Status result,
                                                         std::optional<std::string> request_id,
                                                         uint16_t retry_count) {
  ErrorAttributes attributes;
  attributes.success = true;
  if (!result.ok()) attributes = get_error_attributes(result.error());
  auto failure = [&ranges](platform::SharedError source) {
    return util::IngestError::fatal(
        fmt::format("Failed to invoke Python mark_complete callback for futures in ranges {}.",
                    bracketed(ranges)),
        std::move(source));
  };

  CallbackGil gil;
  if (!gil.held()) return failure(interpreter_exiting());

  bool called = false;
  {
    Ref future_ids(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    bool built = static_cast<bool>(future_ids);
    for (std::size_t i = 0; built && i < ranges.size(); ++i) {
      PyObject* id = PyLong_FromLongLong(ranges[i]);
      if (id == nullptr)
        built = false;
      else
        PyList_SET_ITEM(future_ids.get(), static_cast<Py_ssize_t>(i), id);
    }
    Ref code(optional_text_to_python(attributes.error_code));
    Ref message(optional_text_to_python(attributes.error_message));
    Ref status(optional_status_to_python(attributes.http_status_code));
    Ref status_name(optional_text_to_python(attributes.http_status_name));
    Ref request(optional_text_to_python(request_id));
    Ref retries(PyLong_FromUnsignedLong(retry_count));
    built = built && code && message && status && status_name && request && retries;
    if (built) {
      PyObject* const args[] = {future_ids.get(), attributes.success ? Py_True : Py_False,
                                code.get(),       message.get(),
                                status.get(),     status_name.get(),
                                request.get(),    retries.get()};
      called = call_method(callback_, g_mark_complete_name, "mark_complete", args);
    }
  }
  gil.end_forked_child();
  if (!called) return failure(take_python_exception());
  return util::ok_status();
}

util::Status PythonMessageAckHandler::invalidate_all_pending_futures(util::IngestError error) {
  try {
    return call_invalidate_all_pending_futures(error);
  } catch (...) {
    return util::IngestError::fatal(std::string(kInvalidateFailure),
                                    internal_fault(std::current_exception()));
  }
}

util::Status PythonMessageAckHandler::call_invalidate_all_pending_futures(
    const util::IngestError& error) {
  constexpr std::string_view kFailure = kInvalidateFailure;
  const ErrorAttributes attributes = get_error_attributes(error);

  CallbackGil gil;
  if (!gil.held()) return util::IngestError::fatal(std::string(kFailure), interpreter_exiting());

  bool called = false;
  {
    Ref code(optional_text_to_python(attributes.error_code));
    Ref message(optional_text_to_python(attributes.error_message));
    Ref status(optional_status_to_python(attributes.http_status_code));
    Ref status_name(optional_text_to_python(attributes.http_status_name));
    if (code && message && status && status_name) {
      PyObject* const args[] = {Py_False, code.get(), message.get(), status.get(),
                                status_name.get()};
      called = call_method(callback_, g_invalidate_name, "invalidate_all_pending_futures", args);
    }
  }
  gil.end_forked_child();
  if (!called) return util::IngestError::fatal(std::string(kFailure), take_python_exception());
  return util::ok_status();
}

}  // namespace orrery::bindings_python
