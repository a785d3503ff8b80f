/*
 * Defines the Python type PyChannel as a heap type whose instances each hold one shared_ptr to a
 * core Channel, built in place by create and destroyed by dealloc. Every method and attribute
 * getter runs its body inside guarded. Methods that take arguments convert them to native values
 * while the GIL is held, then make the core call inside a GilReleased block. Any failure is
 * carried out of that block as a PyErrorValue and raised only afterwards, once the GIL is back.
 * The type object is made lazily by type(), which create and channel_of both go through.
 */
#include "bindings_python/py_channel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings_python/py_channel_status.h"
#include "bindings_python/utils.h"
#include "util/stream.h"

namespace orrery::bindings_python {

namespace {

using prod::channel::Channel;
using util::IngestError;
using util::Status;

// The shared_ptr sits after the Python header and is built with placement new in create, because
// tp_alloc only zero-fills the memory and runs no C++ constructor.
struct ChannelObject {
  PyObject_HEAD
  std::shared_ptr<Channel> channel;  // constructed in create, destroyed in dealloc
};

// These casts are valid only for objects of this type. channel_of checks the type first; the
// methods get self from the type itself. channel_of_self dereferences without a null check and
// relies on create having stored a channel.
ChannelObject* as_channel(PyObject* self) { return reinterpret_cast<ChannelObject*>(self); }
Channel& channel_of_self(PyObject* self) { return *as_channel(self)->channel; }

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Moving the pointer out lets the member be destroyed at once, while what may be the last
  // reference is dropped below with the GIL released.
  std::shared_ptr<Channel> channel = std::move(as_channel(self)->channel);
  // This explicit destructor call pairs with the placement new in create; after the move the
  // member holds nothing.
  as_channel(self)->channel.~shared_ptr();
  // The last reference may release the channel's internals (after a close
  // took them, nothing else holds them). That only aborts tasks, never
  // waits, but runtime workers may hold locks of the channel while they wait
  // for the GIL inside a callback: give the GIL up meanwhile.
  if (channel) {
    GilReleased released;
    channel.reset();
  }
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// The hot path: a fast call, no argument tuple.
PyObject* append_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 5> kNames = {"rows", "num_rows", "future_id",
                                                          "start_offset_token", "end_offset_token"};
    std::array<PyObject*, 5> given{};
    // The given array is filled by position or by keyword. The 3 means rows, num_rows and
    // future_id are required, while the two offset tokens may be left out and stay nullptr.
    if (!match_fast_arguments("append_rows", kNames, 3, args, nargs, kwnames, given)) {
      return nullptr;
    }
    PyObject* rows_object = given[0];
    PyObject* num_rows_object = given[1];
    PyObject* future_id_object = given[2];
    PyObject* start_object = given[3] != nullptr ? given[3] : Py_None;
    PyObject* end_object = given[4] != nullptr ? given[4] : Py_None;
    util::ByteArray rows;
    int64_t num_rows = 0;
    std::optional<int64_t> future_id;
    std::optional<std::string> start_offset_token;
    std::optional<std::string> end_offset_token;
    // The conversions stop at the first failure, which leaves its Python exception pending, so the
    // core is never called with partly converted arguments.
    if (!to_byte_array(rows_object, "argument 'rows'", rows) ||
        !to_i64(num_rows_object, "argument 'num_rows'", num_rows) ||
        !to_optional_i64(future_id_object, "argument 'future_id'", future_id) ||
        !to_optional_text(start_object, "argument 'start_offset_token'", start_offset_token) ||
        !to_optional_text(end_object, "argument 'end_offset_token'", end_offset_token)) {
      return nullptr;
    }
    // The failure is only recorded inside the released block and raised after it, since raising a
    // Python exception needs the GIL.
    std::optional<PyErrorValue> failure;
    {
      GilReleased released;
      // The rows and tokens are moved into the core. A None future_id reaches it as an empty
      // optional.
      Status appended = channel_of_self(self).append_bytes(std::move(rows), num_rows,
                                                           std::move(start_offset_token),
                                                           std::move(end_offset_token), future_id);
      if (!appended.ok()) failure = from_ingest_error(appended.error());
    }
    return none_or_raise(failure);
  });
}

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"drop", "wait_for_flush", "timeout_seconds", nullptr};
    // These defaults match the docstring: drop=False, wait_for_flush=True and no timeout, where
    // None becomes an empty optional.
    PyObject* drop_object = Py_False;
    PyObject* wait_object = Py_True;
    PyObject* timeout_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:close", keyword_list(keywords),
                                     &drop_object, &wait_object, &timeout_object)) {
      return nullptr;
    }
    bool drop = false;
    bool wait_for_flush = true;
    std::optional<uint64_t> timeout_seconds;
    if (!to_flag(drop_object, "argument 'drop'", drop) ||
        !to_flag(wait_object, "argument 'wait_for_flush'", wait_for_flush) ||
        !to_optional_u64(timeout_object, "argument 'timeout_seconds'", timeout_seconds)) {
      return nullptr;
    }
    std::optional<PyErrorValue> failure;
    {
      GilReleased released;
      Channel& channel = channel_of_self(self);
      // The instance's shared pointer is passed along with the close future. A failure of
      // block_on_core itself is already a PyErrorValue, while a failed Status from the close still
      // needs from_ingest_error.
      auto closed = block_on_core(
          released, as_channel(self)->channel,
          channel.close_channel(wait_for_flush, timeout_from_seconds(timeout_seconds), drop));
      if (!closed.ok()) {
        failure = std::move(closed).error();
      } else if (Status& status = closed.value(); !status.ok()) {
        // Closing a channel whose close already succeeded is no error; a
        // close that failed part-way (internals still held) is.
        const bool already_closed =
            status.error().is<IngestError::ClosedChannelError>() && !channel.get_inner().ok();
        // For example, a second close after a successful one gets ClosedChannelError while
        // get_inner fails, so it returns None; if get_inner still succeeds, the earlier close
        // failed part-way and the error is raised.
        if (!already_closed) failure = from_ingest_error(status.error());
      }
    }
    return none_or_raise(failure);
  });
}

PyObject* is_closed(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return handle_is_closed(channel_of_self(self)); });
}

PyObject* initiate_flush(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return handle_initiate_flush(channel_of_self(self)); });
}

PyObject* wait_for_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Argument parsing and the wait are left to handle_wait_for_flush. This passes the shared
    // channel and a lambda that makes the core flush future for the limit it is given.
    return handle_wait_for_flush(args, kwargs, as_channel(self)->channel, [&](auto limit) {
      return channel_of_self(self).wait_for_channel_flush_async(limit);
    });
  });
}

PyObject* get_channel_status(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<PyErrorValue> failure;
    std::optional<prod::CoreChannelStatus> status;
    {
      GilReleased released;
      auto got = block_on_core(released, as_channel(self)->channel,
                               channel_of_self(self).get_channel_status());
      // There are three outcomes: the wait itself failed, the core answered with an error, or a
      // status value is moved out for use after the GIL is back.
      if (!got.ok()) {
        failure = std::move(got).error();
      } else if (!got.value().ok()) {
        failure = from_ingest_error(got.value().error());
      } else {
        status = std::move(got.value()).value();
      }
    }
    if (failure) return raise(*failure);
    // The status is set whenever failure is not, so it is only dereferenced when a value arrived.
    // The Python object is built here, with the GIL held.
    return PyChannelStatus::create(*status);
  });
}

PyObject* invalidate_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"error_msg", nullptr};
    PyObject* message_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:invalidate_channel", keyword_list(keywords),
                                     &message_object)) {
      return nullptr;
    }
    std::string error_msg;
    // error_msg is required text; its content becomes the message of a Fatal IngestError.
    if (!to_text(message_object, "argument 'error_msg'", error_msg)) return nullptr;
    std::optional<PyErrorValue> failure;
    {
      // The first invalidation calls the callback object's
      // invalidate_all_pending_futures on this thread; it takes the GIL back
      // for that.
      GilReleased released;
      Status invalidated =
          channel_of_self(self).invalidate_channel(IngestError::fatal(std::move(error_msg)));
      if (!invalidated.ok()) failure = from_ingest_error(invalidated.error());
    }
    return none_or_raise(failure);
  });
}

// Name is a pointer to a ChannelIdentifier member function. Each attribute below instantiates this
// template with one accessor, and the attributes are read-only because no setter is given.
template <auto Name>
PyObject* get_name(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return text_to_python((channel_of_self(self).channel_identifier().*Name)());
  });
}

// append_rows is cast through a plain function pointer to fit PyCFunction; METH_FASTCALL |
// METH_KEYWORDS makes Python call it with its real signature. Docstrings in the "name($self,
// ...)\n--\n\n" form give Python the text signature.
PyMethodDef g_methods[] = {
    {"append_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(append_rows)),
     METH_FASTCALL | METH_KEYWORDS,
     "append_rows($self, rows, num_rows, future_id, start_offset_token=None, "
     "end_offset_token=None)\n--\n\n"},
    {"close", with_keywords(close), METH_VARARGS | METH_KEYWORDS,
     "close($self, drop=False, wait_for_flush=True, timeout_seconds=None)\n--\n\n"},
    {"is_closed", is_closed, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"initiate_flush", initiate_flush, METH_NOARGS, "initiate_flush($self)\n--\n\n"},
    {"wait_for_flush", with_keywords(wait_for_flush), METH_VARARGS | METH_KEYWORDS,
     "wait_for_flush($self, timeout_seconds=None)\n--\n\n"},
    {"get_channel_status", get_channel_status, METH_NOARGS, "get_channel_status($self)\n--\n\n"},
    {"invalidate_channel", with_keywords(invalidate_channel), METH_VARARGS | METH_KEYWORDS,
     "invalidate_channel($self, error_msg)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_attributes[] = {
    {"channel_name", get_name<&util::ChannelIdentifier::channel_name>, nullptr, nullptr, nullptr},
    {"db_name", get_name<&util::ChannelIdentifier::db_name>, nullptr, nullptr, nullptr},
    {"schema_name", get_name<&util::ChannelIdentifier::schema_name>, nullptr, nullptr, nullptr},
    {"pipe_name", get_name<&util::ChannelIdentifier::pipe_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_attributes},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means instances come only from create; IMMUTABLETYPE forbids changing
// attributes of the class.
PyType_Spec g_spec = {
    "_python_ffi.PyChannel",
    sizeof(ChannelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

// Made by the first call of `type()`, under the GIL; never released.
PyTypeObject* g_type = nullptr;

}  // namespace

// This relies on the GIL for exclusion. A failed PyType_FromSpec leaves g_type null with an
// exception pending, so the next call tries again.
PyTypeObject* PyChannel::type() {
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  }
  return g_type;
}

PyObject* PyChannel::create(std::shared_ptr<Channel> channel) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return nullptr;
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) return nullptr;
  // Moving a shared_ptr cannot throw, so once allocation succeeded no cleanup path is needed.
  new (&as_channel(self)->channel) std::shared_ptr<Channel>(std::move(channel));
  return self;
}

std::shared_ptr<Channel> PyChannel::channel_of(PyObject* object) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return nullptr;
  // On success the caller gets its own shared reference, which keeps the core channel alive
  // independently of the Python object.
  if (!PyObject_TypeCheck(object, cls)) {
    PyErr_Format(PyExc_TypeError, "expected a PyChannel, not %s", Py_TYPE(object)->tp_name);
    return nullptr;
  }
  return as_channel(object)->channel;
}

}  // namespace orrery::bindings_python
