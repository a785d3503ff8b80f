// `_python_ffi_probe`: the Python binding's code with test entry points, as
// an extension module of its own for the Python tests. It holds the same
// classes as `_python_ffi` and reaches what `_python_ffi` does not expose to
// Python: channel statuses made from a core record, the argument conversions,
// the error mapping, and the acknowledgement handler called from runtime
// workers. Built without sanitizers only, like `_python_ffi`.

#include "bindings_python/python_api.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings_python/py_channel.h"
#include "bindings_python/py_channel_status.h"
#include "bindings_python/py_client.h"
#include "bindings_python/python_ffi.h"
#include "bindings_python/python_message_ack.h"
#include "bindings_python/utils.h"
#include "orrery.h"
#include "platform/runtime/runtime.h"
#include "prod/channel/inner_channel.h"
#include "prod/contracts.h"
#include "util/helper.h"
#include "util/runtime.h"

namespace {

using orrery::bindings_python::CallbackGil;
using orrery::bindings_python::GilReleased;
using orrery::bindings_python::guarded;
using orrery::bindings_python::PythonMessageAckHandler;
using orrery::bindings_python::raise;
using orrery::util::IngestError;
using orrery::util::Status;
namespace bp = orrery::bindings_python;
namespace platform = orrery::platform;

using Handler = std::shared_ptr<PythonMessageAckHandler>;

// ---- channel statuses ----

PyObject* make_channel_status(PyObject*, PyObject* args) {
  // The "p" format turns any Python truth value into 0 or 1, so a caller can choose between a
  // record with only the required fields and one that also fills in every optional field.
  int with_optionals = 0;
  if (!PyArg_ParseTuple(args, "p", &with_optionals)) return nullptr;
  return guarded([&]() -> PyObject* {
    orrery::prod::CoreChannelStatus status;
    status.database_name = "DB";
    status.schema_name = "SCHEMA";
    status.pipe_name = "PIPE";
    // The channel name holds non-ASCII bytes, so the status object has to carry text beyond plain
    // ASCII.
    status.channel_name = "channel-\xc3\xa9";
    status.status_code = "SUCCESS";
    status.created_on_ms = 1700000000000;
    status.rows_inserted = 42;
    status.rows_parsed = 43;
    status.rows_error_count = 1;
    // The largest unsigned 64-bit value here, and the negative timestamp and largest signed value
    // below, put the range edges of each field type through PyChannelStatus::create.
    status.last_refreshed_on_ms = UINT64_MAX;
    if (with_optionals) {
      status.last_committed_offset_token = "offset-9";
      status.last_error_offset_upper_bound = "offset-7";
      status.last_error_message = "row 7 is not JSON";
      status.last_error_timestamp_ms = -5;
      status.corvane_avg_processing_latency_ms = INT64_MAX;
    }
    // The record is filled in completely before create is called, and the Python object is built
    // from it in a single call.
    return bp::PyChannelStatus::create(status);
  });
}

// ---- argument conversion: the value converted and given back ----

PyObject* convert(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  PyObject* value = nullptr;
  // "s" gives a UTF-8 pointer that stays valid only while the argument tuple is alive, which
  // covers the whole call, including the guarded body.
  if (!PyArg_ParseTuple(args, "sO", &kind_text, &value)) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::string_view kind = kind_text;
    // Each converter gets this label, so any error it raises names the argument the same way for
    // every kind.
    constexpr std::string_view label = "argument 'value'";
    if (kind == "text") {
      std::string out;
      // On failure the converter returns false and nullptr is returned with the converter's
      // exception left set. On success the converted value goes back through the module's own
      // to-Python function, so a round trip shows both directions.
      return bp::to_text(value, label, out) ? bp::text_to_python(out) : nullptr;
    }
    if (kind == "optional_text") {
      std::optional<std::string> out;
      return bp::to_optional_text(value, label, out) ? bp::optional_text_to_python(out) : nullptr;
    }
    if (kind == "flag") {
      bool out = false;
      return bp::to_flag(value, label, out) ? PyBool_FromLong(out) : nullptr;
    }
    if (kind == "i64") {
      int64_t out = 0;
      return bp::to_i64(value, label, out) ? PyLong_FromLongLong(out) : nullptr;
    }
    if (kind == "optional_u64") {
      std::optional<uint64_t> out;
      if (!bp::to_optional_u64(value, label, out)) return nullptr;
      // An absent value becomes None; a present value, zero included, becomes an int.
      if (!out) Py_RETURN_NONE;
      return PyLong_FromUnsignedLongLong(*out);
    }
    if (kind == "bytes") {
      orrery::util::ByteArray out;
      if (!bp::to_byte_array(value, label, out)) return nullptr;
      // ByteArray holds uint8_t, so its storage is reinterpreted as char for PyBytes, and the
      // length is passed explicitly, which keeps any embedded zero bytes.
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                       static_cast<Py_ssize_t>(out.size()));
    }
    if (kind == "text_list") {
      std::vector<std::string> out;
      if (!bp::to_text_list(value, label, out)) return nullptr;
      PyObject* list = PyList_New(0);
      for (const auto& text : out) {
        PyObject* item = bp::text_to_python(text);
        PyList_Append(list, item);
        // PyList_Append adds its own reference, so the one from text_to_python is dropped here to
        // leave the list as the only holder.
        Py_DECREF(item);
      }
      return list;
    }
    if (kind == "text_map") {
      std::map<std::string, std::string> out;
      if (!bp::to_text_map(value, label, out)) return nullptr;
      PyObject* dict = PyDict_New();
      // std::map iterates in key order, so the returned dict lists its keys sorted, whatever the
      // input order was.
      for (const auto& [k, v] : out) {
        PyObject* key = bp::text_to_python(k);
        PyObject* item = bp::text_to_python(v);
        PyDict_SetItem(dict, key, item);
        // PyDict_SetItem does not steal references, so the key and the value are each released
        // once they are stored.
        Py_DECREF(key);
        Py_DECREF(item);
      }
      return dict;
    }
    // Any kind not matched above ends here as a ValueError that names the kind.
    PyErr_Format(PyExc_ValueError, "unknown conversion %s", kind_text);
    return nullptr;
  });
}

// ---- errors ----

IngestError sample_error(std::string_view kind) {
  // Three shapes are possible. "retries_exhausted" builds an error with a source error nested in
  // it, "closed_channel" builds a closed-channel error, and any other text becomes a fatal error
  // whose message is that text.
  if (kind == "retries_exhausted") {
    // The inner server error, with status 503 and retry count 3, goes into a shared_ptr to const
    // so the outer error can keep it as its source.
    auto original = std::make_shared<const IngestError>(IngestError::CvApiInternalServerError{
        {"insert_rows", 503, "SERVICE_BUSY", "busy", "http://127.0.0.1:1/rows", {}, "req-7", 3}});
    return IngestError::HttpRetriesExhaustedError{"insert_rows", "http://127.0.0.1:1/rows",
                                                  std::move(original), "req-7", 3};
  }
  if (kind == "closed_channel") return IngestError::ClosedChannelError{"c.db.schema.pipe.ch"};
  return IngestError::fatal(std::string(kind));
}

PyObject* raise_error(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  if (!PyArg_ParseTuple(args, "s", &kind)) return nullptr;
  // raise maps the core error to a Python exception and returns nullptr, so this function always
  // ends with an exception set.
  return guarded([&]() -> PyObject* { return raise(sample_error(kind)); });
}

// ---- runtime ----

PyObject* start_runtime(PyObject*, PyObject* args) {
  unsigned int workers = 0;
  if (!PyArg_ParseTuple(args, "I", &workers)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The worker count is passed straight through. Any failure, for example from a runtime that is
    // already set up, comes back as a Python exception.
    if (auto started = orrery::util::runtime::initialize(workers); !started.ok()) {
      return raise(started.error());
    }
    Py_RETURN_NONE;
  });
}

// A task that finishes at once, used wherever only the blocking path matters and not the work
// itself.
platform::Task<Status> nothing() { co_return orrery::util::ok_status(); }

// A blocking call as every blocking method makes it: GIL released, runtime
// handle, block on the runtime.
PyObject* block_on_runtime(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // A Python exception can only be set while the GIL is held, so a failure is kept here and
    // raised after the GIL comes back at the end of the scope below.
    std::optional<bp::PyErrorValue> failure;
    {
      GilReleased released;
      auto handle = bp::get_handle();
      if (!handle.ok()) {
        // When no handle can be had, block_on is never reached.
        failure = handle.error();
      } else if (Status done = handle.value().block_on(nothing()); !done.ok()) {
        failure = bp::from_ingest_error(done.error());
      }
    }
    if (failure) return raise(*failure);
    Py_RETURN_NONE;
  });
}

// wait_on_shut_down_runtime(): waits, as a blocking method does (on the
// main thread it checks signals meanwhile), for a task of a runtime that has
// shut down, which ends the task without running it; gives the text of the
// error the wait ends with, or None.
PyObject* wait_on_shut_down_runtime(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto made = platform::Runtime::create(1);
    // made holds the runtime's owner, and the handle taken next must come from it before the reset
    // below.
    if (!made.ok()) return raise(IngestError(made.error()));
    const platform::RuntimeHandle runtime = made.value()->handle();
    made.value().reset();  // shuts it down; the handle still names it
    Status outcome = orrery::util::ok_status();
    {
      GilReleased released;
      // The task handed to a runtime that has shut down never runs, so what the wait returns shows
      // how wait_on_runtime ends in that case.
      outcome = bp::wait_on_runtime(released, runtime, nothing(), nullptr);
    }
    if (outcome.ok()) Py_RETURN_NONE;
    // The error's display text is returned as a value and not raised, so the test can compare the
    // message directly.
    return bp::text_to_python(outcome.error().display());
  });
}

// Tasks alive on the process-wide runtime.
PyObject* live_tasks(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto handle = orrery::util::runtime::get_handle();
    if (!handle.ok()) return raise(handle.error());
    // Reads the count of tasks still alive on the process-wide runtime, which shows whether
    // spawned tasks have finished.
    return PyLong_FromSize_t(handle.value().num_alive_tasks());
  });
}

// ---- the acknowledgement handler ----

// None for success, else (error_code, display text, source display or None).
PyObject* status_to_python(const Status& status) {
  if (status.ok()) Py_RETURN_NONE;
  const IngestError& error = status.error();
  const auto source = error.source();
  // "N" takes over the reference to the third element, so the None branch needs Py_NewRef to give
  // it a reference of its own. The "s#" pair passes the error code with an explicit length,
  // because error_code() returns a view that may not be terminated.
  return Py_BuildValue(
      "(s#sN)", error.error_code().data(), static_cast<Py_ssize_t>(error.error_code().size()),
      error.display().c_str(),
      source ? PyUnicode_FromString(source->display().c_str()) : Py_NewRef(Py_None));
}

// Coroutine parameters taken by value are copied into the coroutine frame, so the task does not
// rely on the caller's locals that the lambdas refer to.
platform::Task<Status> ack_task(Handler handler, std::vector<int64_t> ranges, Status result,
                                std::optional<std::string> request_id, uint16_t retry_count) {
  co_return handler->mark_complete(ranges, std::move(result), std::move(request_id), retry_count);
}

// The error is taken by value for the same reason as in ack_task: the frame holds its own copy
// while the task waits to run.
platform::Task<Status> invalidate_task(Handler handler, IngestError error) {
  co_return handler->invalidate_all_pending_futures(std::move(error));
}

// Runs `task` on a worker of the process-wide runtime, or `direct` on the
// calling thread, with the GIL released, and gives the handler's outcome.
template <class MakeTask, class Direct>
PyObject* run_ack(bool on_worker, MakeTask make_task, Direct direct) {
  // Outcome and failure are separate. failure means the runtime could not be reached at all, while
  // outcome is what the handler returned, and it is reported as a value, not raised.
  std::optional<bp::PyErrorValue> failure;
  Status outcome = orrery::util::ok_status();
  {
    GilReleased released;
    if (on_worker) {
      auto handle = bp::get_handle();
      if (!handle.ok()) {
        failure = handle.error();
      } else {
        // make_task is called only here, inside the GIL-released scope, so the handler runs on a
        // worker with no thread of this process holding the GIL for it.
        outcome = handle.value().block_on(make_task());
      }
    } else {
      // The direct path calls the handler on the thread that called in, but still with the GIL
      // released, so both paths reach the handler in the same GIL state.
      outcome = direct();
    }
  }
  if (failure) return raise(*failure);
  return status_to_python(outcome);
}

// mark_complete(callback, future_ids, error=None, request_id=None,
//               retry_count=0, on_worker=True)
PyObject* mark_complete(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"callback",    "future_ids", "error", "request_id",
                                   "retry_count", "on_worker",  nullptr};
  PyObject* callback = nullptr;
  PyObject* ids = nullptr;
  const char* error_kind = nullptr;
  const char* request_id = nullptr;
  unsigned short retry_count = 0;
  int on_worker = 1;
  // "z" lets error and request_id be None, which leaves the pointer as nullptr; "H" reads
  // retry_count as an unsigned short; "p" reads on_worker as a truth value, and it defaults to 1.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|zzHp", const_cast<char**>(keywords), &callback,
                                   &ids, &error_kind, &request_id, &retry_count, &on_worker)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    std::vector<int64_t> future_ids;
    // PySequence_Fast returns a new reference, so it is released on both the early-return path and
    // the normal path.
    PyObject* sequence = PySequence_Fast(ids, "future_ids must be a sequence");
    if (sequence == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
      int64_t id = 0;
      if (!bp::to_i64(PySequence_Fast_GET_ITEM(sequence, i), "future id", id)) {
        Py_DECREF(sequence);
        return nullptr;
      }
      future_ids.push_back(id);
    }
    Py_DECREF(sequence);
    auto handler = std::make_shared<PythonMessageAckHandler>(callback);
    // The ids are sorted into flat ranges before acknowledgement. The handler takes ranges, not a
    // list of single ids.
    const std::vector<int64_t> ranges = orrery::util::compress_to_flat_ranges(future_ids);
    Status result = orrery::util::ok_status();
    // error names a sample_error kind, so for example "closed_channel" acknowledges the futures
    // with a closed-channel error instead of success.
    if (error_kind != nullptr) result = sample_error(error_kind);
    std::optional<std::string> rid;
    if (request_id != nullptr) rid = request_id;
    // Both lambdas capture by reference, which is sound only because run_ack calls one of them
    // before it returns.
    return run_ack(
        on_worker, [&] { return ack_task(handler, ranges, result, rid, retry_count); },
        [&] { return handler->mark_complete(ranges, result, rid, retry_count); });
  });
}

// invalidate(callback, message, on_worker=True)
PyObject* invalidate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"callback", "message", "on_worker", nullptr};
  PyObject* callback = nullptr;
  PyObject* message_object = nullptr;
  int on_worker = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p", const_cast<char**>(keywords), &callback,
                                   &message_object, &on_worker)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    std::string message;
    // The message must be text, and it becomes the message of the fatal error passed to every
    // pending future.
    if (!bp::to_text(message_object, "argument 'message'", message)) return nullptr;
    auto handler = std::make_shared<PythonMessageAckHandler>(callback);
    const IngestError error = IngestError::fatal(message);
    return run_ack(
        on_worker, [&] { return invalidate_task(handler, error); },
        [&] { return handler->invalidate_all_pending_futures(error); });
  });
}

// Every handler acknowledges the ids 1..calls_each, one task per call, all
// spawned before any is joined; gives the number of failed calls.
PyObject* mark_complete_concurrently(PyObject*, PyObject* args) {
  PyObject* callbacks = nullptr;
  unsigned int calls_each = 0;
  // "O!" with PyList_Type rejects anything that is not a list before the guarded body runs, so the
  // unchecked PyList_GET_SIZE and PyList_GET_ITEM below are used only on a list.
  if (!PyArg_ParseTuple(args, "O!I", &PyList_Type, &callbacks, &calls_each)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<Handler> handlers;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callbacks); ++i) {
      // Each handler holds its own callback. With 2 callbacks and calls_each 3, there are 2
      // handlers and 6 tasks.
      handlers.push_back(std::make_shared<PythonMessageAckHandler>(PyList_GET_ITEM(callbacks, i)));
    }
    std::optional<bp::PyErrorValue> failure;
    long failed = 0;
    {
      GilReleased released;
      auto handle = bp::get_handle();
      if (!handle.ok()) {
        failure = handle.error();
      } else {
        std::vector<platform::JoinHandle<Status>> tasks;
        // Tasks are spawned call by call and then handler by handler, so with 2 handlers the order
        // is (1,h0), (1,h1), (2,h0) and so on. Every task is spawned before the first join, so the
        // handlers can be called at the same time.
        for (unsigned int call = 1; call <= calls_each; ++call) {
          for (const Handler& handler : handlers) {
            // Each task acknowledges exactly one id, given as a flat range whose start and end are
            // both that id.
            std::vector<int64_t> ranges{call, call};
            tasks.push_back(handle.value().spawn(
                ack_task(handler, std::move(ranges), orrery::util::ok_status(), std::nullopt, 0)));
          }
        }
        for (auto& task : tasks) {
          auto joined = task.join_blocking();
          // A call counts as failed when the join fails, when the task did not complete, or when
          // the handler returned an error status.
          if (!joined.ok() || !joined.value().is_completed() || !joined.value().value().ok()) {
            ++failed;
          }
        }
      }
      handlers.clear();  // given back through the queue: this thread has no GIL
    }
    if (failure) return raise(*failure);
    return PyLong_FromLong(failed);
  });
}

platform::Task<void> drop_task(Handler handler) {
  handler.reset();
  co_return;
}

// Makes a handler for `callback` and lets its last holder go on a worker,
// then, without the module's usual return of queued references, gives the
// number of references in the return queue.
PyObject* drop_on_worker(PyObject*, PyObject* args) {
  PyObject* callback = nullptr;
  if (!PyArg_ParseTuple(args, "O", &callback)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto handler = std::make_shared<PythonMessageAckHandler>(callback);
    std::optional<bp::PyErrorValue> failure;
    // The thread state is saved and restored by hand instead of through GilReleased. That is what
    // leaves the queued references in the queue to be counted below.
    PyThreadState* state = PyEval_SaveThread();
    if (auto handle = bp::get_handle(); !handle.ok()) {
      failure = handle.error();
    } else if (Status done = handle.value().block_on(drop_task(std::move(handler))); !done.ok()) {
      failure = bp::from_ingest_error(done.error());
    }
    PyEval_RestoreThread(state);
    if (failure) return raise(*failure);
    // The count is read while the GIL is held again but before anything has drained the queue.
    return PyLong_FromSize_t(bp::queued_references_ForTest());
  });
}

PyObject* queued_references(PyObject*, PyObject*) {
  // Reads the queue length without changing it, so a test can watch queued references being
  // drained elsewhere.
  return PyLong_FromSize_t(bp::queued_references_ForTest());
}

platform::Task<void> keep_acknowledging(Handler handler, unsigned int count) {
  for (unsigned int i = 1; i <= count; ++i) {
    std::vector<int64_t> ranges{i, i};
    (void)handler->mark_complete(ranges, orrery::util::ok_status(), std::nullopt, 0);
    co_await platform::yield_now();
  }
}

// Starts acknowledging ids 1..count on a worker and returns at once; the
// task runs on while the interpreter exits.
PyObject* mark_complete_in_background(PyObject*, PyObject* args) {
  PyObject* callback = nullptr;
  unsigned int count = 0;
  if (!PyArg_ParseTuple(args, "OI", &callback, &count)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto handler = std::make_shared<PythonMessageAckHandler>(callback);
    auto handle = orrery::util::runtime::get_handle();
    if (!handle.ok()) return raise(handle.error());
    (void)handle.value().spawn(keep_acknowledging(std::move(handler), count));
    Py_RETURN_NONE;
  });
}

// ---- the append call from C++, for the append benchmark ----

// cpp_append_loop(channel, rows, num_rows, first_future_id, count): appends
// `rows` `count` times to the core channel behind a PyChannel, as a C++ host
// would (its buffer copied into the byte array the call consumes), with the
// GIL released; gives the nanoseconds the loop took.
PyObject* cpp_append_loop(PyObject*, PyObject* args) {
  PyObject* channel_object = nullptr;
  PyObject* rows_object = nullptr;
  long long num_rows = 0;
  long long first_future_id = 0;
  long long count = 0;
  // "S" accepts only bytes objects, so the PyBytes_AS_STRING and PyBytes_GET_SIZE macros below are
  // used on a bytes object. The argument tuple keeps it alive while the GIL is released.
  if (!PyArg_ParseTuple(args, "OSLLL", &channel_object, &rows_object, &num_rows, &first_future_id,
                        &count)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto channel = bp::PyChannel::channel_of(channel_object);
    // channel_of returns an empty pointer, with its own exception set, when the object does not
    // wrap a channel.
    if (!channel) return nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(rows_object));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(rows_object));
    std::optional<IngestError> failure;
    std::chrono::nanoseconds took{};
    {
      GilReleased released;
      const auto start = std::chrono::steady_clock::now();
      for (long long i = 0; i < count && !failure; ++i) {
        // append_bytes takes its buffer by move, so each call gets a fresh copy. The copy is
        // inside the timed loop, just as a host would pay for it.
        orrery::util::ByteArray rows(data, data + size);
        Status appended = channel->append_bytes(std::move(rows), num_rows, std::nullopt,
                                                std::nullopt, first_future_id + i);
        // The loop stops after the first failed append, and took still covers every append up to
        // and including that one.
        if (!appended.ok()) failure = appended.error();
      }
      took = std::chrono::steady_clock::now() - start;
    }
    if (failure) return raise(*failure);
    return PyLong_FromLongLong(static_cast<long long>(took.count()));
  });
}

// ---- the client constructor's guard for an unknown binary input format ----

// adopt_with_format(properties, format_text): creates a client from
// `properties`, then hands it to PyClient as if the service had named
// `format_text`. Gives (the PyClient, None) when adopted, else (the text of
// the ValueError raised, whether the client was closed by then).
PyObject* adopt_with_format(PyObject*, PyObject* args) {
  PyObject* properties_object = nullptr;
  const char* format_text = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &properties_object, &format_text)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::map<std::string, std::string> properties;
    // The properties must form a text-to-text mapping, or the conversion's exception is returned
    // before any client is made.
    if (!bp::to_text_map(properties_object, "argument 'properties'", properties)) return nullptr;
    std::optional<IngestError> failure;
    std::optional<orrery::NewClientResult> created;
    {
      GilReleased released;
      auto made = orrery::new_client_internal(
          orrery::util::ClientIdentifier::create("DB", "SCH", "FORMAT_PIPE", "guard"), "",
          std::move(properties), false);
      if (made.ok()) {
        created = std::move(made).value();
      } else {
        failure = made.error();
      }
    }
    if (failure) return raise(*failure);
    // The format is set after creation and before adopt, so adopt sees a format the service never
    // sent.
    created->binary_input_format = format_text;
    // This second reference lets the client be examined after adopt has taken created, whether or
    // not adopt succeeded.
    std::shared_ptr<orrery::prod::IngestClient> watched = created->client;
    PyObject* adopted = bp::PyClient::adopt(bp::PyClient::type(), std::move(*created));
    PyObject* answer = nullptr;
    if (adopted != nullptr) {
      // "N" takes over adopted while "O" adds a reference to None, so the tuple holds both without
      // leaking either.
      answer = Py_BuildValue("(NO)", adopted, Py_None);
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      // Normalizing makes value an exception instance, so PyObject_Str gives its message text.
      PyErr_NormalizeException(&type, &value, &traceback);
      // A client whose get_inner fails counts as closed, which shows whether adopt closed it
      // before raising.
      const bool closed = !watched->get_inner().ok();
      answer = Py_BuildValue("(NO)", PyObject_Str(value), closed ? Py_True : Py_False);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    }
    {
      GilReleased released;
      // This may be the last reference to the client, so it is dropped with the GIL released. Any
      // other exception from adopt is still set, and nullptr is returned for it.
      watched.reset();
    }
    return answer;
  });
}

// mark_complete and invalidate take keyword arguments, so their three-parameter signatures are
// cast through a plain function pointer to fit PyCFunction, and METH_KEYWORDS makes Python pass
// the kwargs. The all-null entry ends the table.
PyMethodDef g_methods[] = {
    {"adopt_with_format", adopt_with_format, METH_VARARGS, nullptr},
    {"cpp_append_loop", cpp_append_loop, METH_VARARGS, nullptr},
    {"make_channel_status", make_channel_status, METH_VARARGS, nullptr},
    {"convert", convert, METH_VARARGS, nullptr},
    {"raise_error", raise_error, METH_VARARGS, nullptr},
    {"start_runtime", start_runtime, METH_VARARGS, nullptr},
    {"block_on_runtime", block_on_runtime, METH_NOARGS, nullptr},
    {"live_tasks", live_tasks, METH_NOARGS, nullptr},
    {"wait_on_shut_down_runtime", wait_on_shut_down_runtime, METH_NOARGS, nullptr},
    {"mark_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mark_complete)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"invalidate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(invalidate)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"mark_complete_concurrently", mark_complete_concurrently, METH_VARARGS, nullptr},
    {"drop_on_worker", drop_on_worker, METH_VARARGS, nullptr},
    {"queued_references", queued_references, METH_NOARGS, nullptr},
    {"mark_complete_in_background", mark_complete_in_background, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals, so it cannot be
// re-initialised per sub-interpreter.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_python_ffi_probe",
    nullptr,
    -1,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__python_ffi_probe(void) {
  return guarded([]() -> PyObject* {
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    // add_module_members puts the binding's shared classes onto this module too. On failure the
    // half-built module is released and nullptr goes back to the import machinery.
    if (!bp::add_module_members(module)) {
      Py_DECREF(module);
      return nullptr;
    }
    return module;
  });
}
