/*
 * Builds two Python classes from type specs and caches each class in a global the first time its
 * `type()` runs. The first is an enumeration-like format type whose three members are written
 * straight into its class dictionary. The second is the client class, whose objects each hold one
 * shared reference to a core client. Construction parses and converts every argument under the
 * GIL, then releases the GIL while the runtime creates the client. `PyClient::adopt` then maps the
 * service's format text to a member and allocates the object; if no object ends up holding the
 * client, it closes the client. Each client method follows the same path: parse, convert, release
 * the GIL, block on the core call with the object's shared client, and turn any failure into a
 * Python exception after the GIL is back.
 */
#include "bindings_python/py_client.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings_python/py_channel.h"
#include "bindings_python/py_channel_status.h"
#include "bindings_python/python_message_ack.h"
#include "bindings_python/utils.h"
#include "orrery.h"
#include "prod/ingest_client.h"

namespace orrery::bindings_python {

namespace {

using Member = PyBinaryInputFormat::Member;

// One enumeration object: the interpreter header followed by the member value, which is set once
// in `new_member` and never changed.
struct FormatObject {
  PyObject_HEAD
  Member member;
};

// Only valid for objects of this class; no type check is done here.
Member member_of(PyObject* self) { return reinterpret_cast<FormatObject*>(self)->member; }

// Both tables are indexed by the member's numeric value, so their order must follow the enum:
// BASE64 0, HEX 1, UTF8 2.
constexpr std::array<std::string_view, 3> kMemberNames = {"BASE64", "HEX", "UTF8"};
constexpr std::array<const char*, 3> kReprs = {
    "PyBinaryInputFormat.BASE64", "PyBinaryInputFormat.HEX", "PyBinaryInputFormat.UTF8"};

// Made by the first call of `type()`, under the GIL; never released.
PyTypeObject* g_type = nullptr;

// Instances of a class made by `PyType_FromSpec` each hold a reference to their class, so that
// reference is dropped after the memory is freed.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
  // For example HEX has value 1, which selects "PyBinaryInputFormat.HEX"; str() uses the same
  // text.
  return PyUnicode_FromString(kReprs[static_cast<std::size_t>(member_of(self))]);
}

PyObject* to_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(member_of(self))); }

// Equality with another member or with anything that converts to a signed
// 64-bit integer (bools included); every other comparison is left to the
// interpreter (NotImplemented), which falls back to identity for == and !=
// and raises TypeError for an ordering.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != are handled here, so <, <=, > and >= all end in NotImplemented.
  if (!PyObject_TypeCheck(self, g_type) || (op != Py_EQ && op != Py_NE)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  int64_t other_value = 0;
  if (PyObject_TypeCheck(other, g_type)) {
    other_value = static_cast<int64_t>(member_of(other));
  } else {
    // Only objects with `__index__` are accepted, so 1.0 == HEX yields NotImplemented, falls back
    // to identity and gives False.
    if (!PyIndex_Check(other) || PyFloat_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* integer = PyNumber_Index(other);
    if (integer == nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    // A value outside the signed 64-bit range, such as 2**70, sets `overflow` and is treated as
    // not comparable.
    other_value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    Py_DECREF(integer);
    if (overflow != 0 || (other_value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other_value == static_cast<int64_t>(member_of(self));
  // One expression serves both operators: HEX == 1 gives true == true, which is True; HEX != True
  // turns True into 1, giving false == true, which is False.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// repr and str share one function, and int() returns the member's value.
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_str, reinterpret_cast<void*>(repr)},
    {Py_nb_int, reinterpret_cast<void*>(to_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    // Equality without a hash: unhashable.
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {0, nullptr},
};

// Disallowing instantiation removes any Python constructor, and the immutable flag blocks
// attribute writes from Python; that is why `add_members` fills `tp_dict` directly.
PyType_Spec g_spec = {
    "_python_ffi.PyBinaryInputFormat",
    sizeof(FormatObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

// `tp_alloc` returns zeroed memory, or nullptr with a pending exception, in which case no member
// is written.
PyObject* new_member(PyTypeObject* cls, Member member) {
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self != nullptr) reinterpret_cast<FormatObject*>(self)->member = member;
  return self;
}

// Adds BASE64, HEX and UTF8 to the class's dictionary. The class is
// immutable to Python; its own dictionary is filled before anyone sees it.
bool add_members(PyTypeObject* cls) {
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    PyObject* member = new_member(cls, static_cast<Member>(i));
    if (member == nullptr) return false;
    // The dictionary takes its own reference, so ours is dropped whether or not the insert
    // succeeded.
    const int added = PyDict_SetItemString(cls->tp_dict, kMemberNames[i].data(), member);
    Py_DECREF(member);
    if (added != 0) return false;
  }
  // The class's attribute lookup cache is invalidated because the dictionary was changed behind
  // the type machinery.
  PyType_Modified(cls);
  return true;
}

}  // namespace

// On failure `g_type` stays null and the exception stays pending, so a later call builds the class
// again.
PyTypeObject* PyBinaryInputFormat::type() {
  if (g_type != nullptr) return g_type;
  auto* cls = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  if (cls == nullptr) return nullptr;
  // A class with missing members is dropped rather than cached.
  if (!add_members(cls)) {
    Py_DECREF(cls);
    return nullptr;
  }
  g_type = cls;
  return g_type;
}

// The match is case-sensitive, and the service spells the third format "UTF-8"; "UTF8" and "utf-8"
// both give none.
std::optional<PyBinaryInputFormat::Member> PyBinaryInputFormat::from_text(std::string_view text) {
  if (text == "BASE64") return Member::BASE64;
  if (text == "HEX") return Member::HEX;
  if (text == "UTF-8") return Member::UTF8;
  return std::nullopt;
}

// Calls `type()` itself, so members can be made before the module has added the class.
PyObject* PyBinaryInputFormat::create(Member member) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return nullptr;
  return new_member(cls, member);
}

// ---- PyClient ----

namespace {

using prod::IngestClient;
using util::IngestError;

// The `client` field is constructed with placement new in `adopt` and destroyed explicitly in
// `client_dealloc`, because `tp_alloc` and `tp_free` handle only raw memory.
struct ClientObject {
  PyObject_HEAD
  std::shared_ptr<IngestClient> client;  // constructed in tp_new, destroyed in dealloc
  // Fixed when the object is adopted; the getter reads this field and never asks the service
  // again.
  Member binary_input_format;
};

ClientObject* as_client(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }
// Assumes the object came from `adopt`, which sets the client before the object is handed out.
IngestClient& client_of_self(PyObject* self) { return *as_client(self)->client; }

// Releases a client reference with the GIL given up meanwhile: the last
// reference of a closed client releases its internals, which only aborts
// tasks, but runtime workers may hold the client's locks while they wait for
// the GIL inside a callback.
void release_without_gil(std::shared_ptr<IngestClient> client) {
  // An empty pointer has nothing to release, so the GIL is not given up for it.
  if (!client) return;
  GilReleased released;
  client.reset();
}

// The pointer is moved out first so the member can be destroyed while the GIL is still held. The
// last reference is then dropped without the GIL, and only then is the memory freed.
void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<IngestClient> client = std::move(as_client(self)->client);
  as_client(self)->client.~shared_ptr();
  release_without_gil(std::move(client));
  type->tp_free(self);
  Py_DECREF(type);
}

std::string unsupported_format_text(const std::string& format) {
  return "The server returned binary_input_format='" + format +
         "' which is not supported by this SDK version. Supported formats: BASE64, HEX, UTF-8. "
         "Please upgrade the SDK to a version that supports '" +
         format + "', or change the pipe's binary encoding to a supported format.";
}

// Used when a creation was interrupted but completed anyway. The result is closed without waiting
// for a flush and with no timeout, and the outcome of that close is ignored.
platform::Task<void> close_if_created(util::Result<NewClientResult> made) {
  if (!made.ok()) co_return;
  std::shared_ptr<IngestClient> client = std::move(made.value().client);
  (void)co_await client->close_client(false, std::nullopt);
}

// Client creation as `new_client_internal` runs it (every failure in its JSON
// form, the missing runtime's included), waiting through `released`. A
// creation cut short by a signal handler leaves nothing running: its task is
// aborted, and a client it completed anyway is closed on the runtime.
util::Result<NewClientResult> create_client(GilReleased& released, util::ClientIdentifier identity,
                                            const std::string& profile_json,
                                            std::map<std::string, std::string> properties,
                                            bool is_table_mode) {
  // A failure while assembling the task returns before the runtime is looked up.
  auto assembly =
      new_client_task(std::move(identity), profile_json, std::move(properties), is_table_mode);
  // Both early returns hand back the error unchanged, so the caller converts every failure the
  // same way.
  if (!assembly.ok()) return std::move(assembly).error();
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  return wait_on_runtime(released, runtime.value(), std::move(assembly).value(), nullptr,
                         close_if_created);
}

// What an open cut short by a signal handler leaves: a regular channel it
// completed anyway is cached under its name, with its tasks and the
// callback, and no Python object will ever refer to it, so it is closed (it
// holds no append: the flush it waits for is empty, and no callback is
// called). An elastic open may have handed back a channel that Python
// objects hold already, and the next elastic open of the name picks up a
// new one from the cache: that one stays.
platform::Task<void> close_if_opened(util::Result<prod::OpenChannelOutcome> opened) {
  // A failed open leaves nothing to close.
  if (!opened.ok() || opened.value().channel->is_elastic()) co_return;
  std::shared_ptr<prod::channel::Channel> channel = std::move(opened.value().channel);
  (void)co_await channel->close_channel(true, std::nullopt, false);
}

// PyClient(client_name, db_name, schema_name, pipe_name, profile_json=None,
//          properties=None, is_table_mode=False)
PyObject* client_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"client_name",  "db_name",    "schema_name",   "pipe_name",
                                     "profile_json", "properties", "is_table_mode", nullptr};
    // The "O" conversions give borrowed references, and the defaults are borrowed singletons, so
    // none of these are released.
    std::array<PyObject*, 4> name_objects{};
    PyObject* profile_object = Py_None;
    PyObject* properties_object = Py_None;
    PyObject* table_mode_object = Py_False;
    // The four names are required and the other three are optional.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OOO:PyClient", keyword_list(keywords),
                                     &name_objects[0], &name_objects[1], &name_objects[2],
                                     &name_objects[3], &profile_object, &properties_object,
                                     &table_mode_object)) {
      return nullptr;
    }
    std::array<std::string, 4> names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Error messages take the parameter name from `keywords[i]`, so `names` keeps Python's
      // order: client, db, schema, pipe.
      if (!to_text(name_objects[i], std::string("argument '") + keywords[i] + "'", names[i])) {
        return nullptr;
      }
    }
    std::optional<std::string> profile_json;
    if (!to_optional_text(profile_object, "argument 'profile_json'", profile_json)) {
      return nullptr;
    }
    std::map<std::string, std::string> properties;
    // None leaves the map empty.
    if (properties_object != Py_None &&
        !to_text_map(properties_object, "argument 'properties'", properties)) {
      return nullptr;
    }
    bool is_table_mode = false;
    if (!to_flag(table_mode_object, "argument 'is_table_mode'", is_table_mode)) return nullptr;

    // `create` takes db, schema and pipe first and the client name last, so `names[0]` goes at the
    // end.
    util::ClientIdentifier identity = util::ClientIdentifier::create(
        std::move(names[1]), std::move(names[2]), std::move(names[3]), std::move(names[0]));

    std::optional<PyErrorValue> failure;
    std::optional<NewClientResult> created;
    {
      // Everything from Python was converted above; nothing in this block touches Python objects.
      GilReleased released;
      util::Result<NewClientResult> made =
          create_client(released, std::move(identity), profile_json.value_or(std::string()),
                        std::move(properties), is_table_mode);
      // An interruption takes precedence over the result: the exception already pending from the
      // signal handler is what gets raised.
      if (released.interrupted()) {
        failure = PyErrorValue{PyErrorValue::Type::Pending, {}};
      } else if (made.ok()) {
        created = std::move(made).value();
      } else {
        failure = from_ingest_error(made.error());
      }
    }
    // The exception is raised only after the block has ended and the GIL is held again.
    if (failure) return raise(*failure);
    return PyClient::adopt(cls, std::move(*created));
  });
}

PyObject* client_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"wait_for_flush", "timeout_seconds", nullptr};
    PyObject* wait_object = Py_True;
    PyObject* timeout_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:close", keyword_list(keywords),
                                     &wait_object, &timeout_object)) {
      return nullptr;
    }
    bool wait_for_flush = true;
    std::optional<uint64_t> timeout_seconds;
    // Both conversions set their own exception on failure, so the method just returns nullptr.
    if (!to_flag(wait_object, "argument 'wait_for_flush'", wait_for_flush) ||
        !to_optional_u64(timeout_object, "argument 'timeout_seconds'", timeout_seconds)) {
      return nullptr;
    }
    std::optional<PyErrorValue> failure;
    {
      GilReleased released;
      // The GIL stays released for the whole close, including any wait for the flush and its
      // optional timeout.
      failure =
          failure_of(block_on_core(released, as_client(self)->client,
                                   client_of_self(self).close_client(
                                       wait_for_flush, timeout_from_seconds(timeout_seconds))));
    }
    // Returns None on success.
    return none_or_raise(failure);
  });
}

PyObject* client_is_closed(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return handle_is_closed(client_of_self(self)); });
}

PyObject* client_initiate_flush(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return handle_initiate_flush(client_of_self(self)); });
}

PyObject* client_wait_for_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // `handle_wait_for_flush` parses the optional limit and calls this lambda to build the core
    // wait from it.
    return handle_wait_for_flush(args, kwargs, as_client(self)->client, [&](auto limit) {
      return client_of_self(self).wait_for_flush(limit);
    });
  });
}

PyObject* client_open_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"channel_name", "callback", "offset_token", "is_elastic",
                                     nullptr};
    PyObject* name_object = nullptr;
    PyObject* callback = nullptr;
    PyObject* offset_object = Py_None;
    PyObject* elastic_object = Py_False;
    // `channel_name` and `callback` are required; `offset_token` and `is_elastic` are optional.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:open_channel", keyword_list(keywords),
                                     &name_object, &callback, &offset_object, &elastic_object)) {
      return nullptr;
    }
    std::string channel_name;
    std::optional<std::string> offset_token;
    bool is_elastic = false;
    if (!to_text(name_object, "argument 'channel_name'", channel_name) ||
        !to_optional_text(offset_object, "argument 'offset_token'", offset_token) ||
        !to_flag(elastic_object, "argument 'is_elastic'", is_elastic)) {
      return nullptr;
    }
    // Any object is accepted as the callback; the handler keeps a reference.
    util::SharedMessageAckHandler handler = std::make_shared<PythonMessageAckHandler>(callback);

    std::optional<PyErrorValue> failure;
    std::shared_ptr<prod::channel::Channel> channel;
    std::optional<prod::CoreChannelStatus> status;
    {
      GilReleased released;
      // `close_if_opened` handles a channel that an interrupted open completed anyway.
      auto opened =
          block_on_core(released, as_client(self)->client,
                        client_of_self(self).open_channel(
                            std::move(channel_name), std::move(offset_token), handler, is_elastic),
                        close_if_opened);
      // The outer result holds a failure of the blocking call itself, already in exception form;
      // the inner result holds the core's error, which is converted here.
      if (!opened.ok()) {
        failure = std::move(opened).error();
      } else if (!opened.value().ok()) {
        failure = from_ingest_error(opened.value().error());
      } else {
        prod::OpenChannelOutcome& outcome = opened.value().value();
        channel = std::move(outcome.channel);
        // The status is copied into a native snapshot while still outside the GIL.
        status = prod::CoreChannelStatus::from_cv_channel_status(
            outcome.open_result.get_channel_status());
      }
    }
    // The binding's reference to the handler goes here, with the GIL held.
    handler.reset();
    if (failure) return raise(*failure);
    // The status object is made before the channel object, so a failure in `PyChannel::create`
    // only needs to release the status.
    PyObject* status_object = PyChannelStatus::create(*status);
    if (status_object == nullptr) return nullptr;
    PyObject* channel_object = PyChannel::create(std::move(channel));
    if (channel_object == nullptr) {
      Py_DECREF(status_object);
      return nullptr;
    }
    // "N" passes on both new references to the tuple, which is (channel, status).
    return Py_BuildValue("(NN)", channel_object, status_object);
  });
}

PyObject* client_drop_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"channel_name", nullptr};
    PyObject* name_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:drop_channel", keyword_list(keywords),
                                     &name_object)) {
      return nullptr;
    }
    std::string channel_name;
    if (!to_text(name_object, "argument 'channel_name'", channel_name)) return nullptr;
    std::optional<PyErrorValue> failure;
    {
      GilReleased released;
      // On success `failure` stays empty and `none_or_raise` returns None.
      failure =
          failure_of(block_on_core(released, as_client(self)->client,
                                   client_of_self(self).drop_channel(std::move(channel_name))));
    }
    return none_or_raise(failure);
  });
}

PyObject* client_get_channel_statuses(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"channel_names", nullptr};
    PyObject* names_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_channel_statuses", keyword_list(keywords),
                                     &names_object)) {
      return nullptr;
    }
    std::vector<std::string> channel_names;
    // Every name must convert to text, or the call fails before any core request is made.
    if (!to_text_list(names_object, "argument 'channel_names'", channel_names)) return nullptr;
    std::optional<PyErrorValue> failure;
    std::optional<prod::CoreChannelStatusBatch> batch;
    {
      GilReleased released;
      auto got =
          block_on_core(released, as_client(self)->client,
                        client_of_self(self).get_channel_status_batch(std::move(channel_names)));
      if (!got.ok()) {
        failure = std::move(got).error();
      } else if (!got.value().ok()) {
        failure = from_ingest_error(got.value().error());
      } else {
        batch = std::move(got.value()).value();
      }
    }
    if (failure) return raise(*failure);
    PyObject* statuses = PyDict_New();
    if (statuses == nullptr) return nullptr;
    // Each name in the batch becomes a key mapped to a new status object.
    for (const auto& [name, status] : batch->channel_statuses) {
      PyObject* key = text_to_python(name);
      // If the key cannot be made, no status object is created.
      PyObject* value = key == nullptr ? nullptr : PyChannelStatus::create(status);
      // `PyDict_SetItem` adds its own references, so both of ours are released below; `Py_XDECREF`
      // covers the null cases.
      const int added = value == nullptr ? -1 : PyDict_SetItem(statuses, key, value);
      Py_XDECREF(key);
      Py_XDECREF(value);
      // Any failure discards the partly filled dictionary and returns with the exception pending.
      if (added != 0) {
        Py_DECREF(statuses);
        return nullptr;
      }
    }
    return statuses;
  });
}

// `Name` is a pointer to a member function of `ClientIdentifier`; for example
// `client_get_name<&util::ClientIdentifier::db_name>` returns `db_name()` as a Python string.
template <auto Name>
PyObject* client_get_name(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return text_to_python((client_of_self(self).client_identifier().*Name)());
  });
}

// Each read returns a new object, so it compares equal to the matching class attribute but is not
// the same object (`is` gives False).
PyObject* client_get_format(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return PyBinaryInputFormat::create(as_client(self)->binary_input_format);
  });
}

// Each doc string starts with the "name($self, ...)\n--\n\n" form, which the interpreter reads as
// the method's text signature.
PyMethodDef g_client_methods[] = {
    {"close", with_keywords(client_close), METH_VARARGS | METH_KEYWORDS,
     "close($self, wait_for_flush=True, timeout_seconds=None)\n--\n\n"},
    {"is_closed", client_is_closed, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"initiate_flush", client_initiate_flush, METH_NOARGS, "initiate_flush($self)\n--\n\n"},
    {"wait_for_flush", with_keywords(client_wait_for_flush), METH_VARARGS | METH_KEYWORDS,
     "wait_for_flush($self, timeout_seconds=None)\n--\n\n"},
    {"open_channel", with_keywords(client_open_channel), METH_VARARGS | METH_KEYWORDS,
     "open_channel($self, channel_name, callback, offset_token=None, is_elastic=False)\n--\n\n"},
    {"drop_channel", with_keywords(client_drop_channel), METH_VARARGS | METH_KEYWORDS,
     "drop_channel($self, channel_name)\n--\n\n"},
    {"get_channel_statuses", with_keywords(client_get_channel_statuses),
     METH_VARARGS | METH_KEYWORDS, "get_channel_statuses($self, channel_names)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Each attribute has a getter and no setter, so assigning to one raises AttributeError.
PyGetSetDef g_client_attributes[] = {
    {"client_name", client_get_name<&util::ClientIdentifier::client_name>, nullptr, nullptr,
     nullptr},
    {"db_name", client_get_name<&util::ClientIdentifier::db_name>, nullptr, nullptr, nullptr},
    {"schema_name", client_get_name<&util::ClientIdentifier::schema_name>, nullptr, nullptr,
     nullptr},
    {"pipe_name", client_get_name<&util::ClientIdentifier::pipe_name>, nullptr, nullptr, nullptr},
    {"binary_input_format", client_get_format, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char g_client_doc[] =
    "PyClient(client_name, db_name, schema_name, pipe_name, profile_json=None, "
    "properties=None, is_table_mode=False)\n--\n\n";

// Unlike the format class, this class has a `tp_new`, so Python can construct it.
PyType_Slot g_client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, g_client_methods},
    {Py_tp_getset, g_client_attributes},
    {Py_tp_doc, g_client_doc},
    {0, nullptr},
};

PyType_Spec g_client_spec = {
    "_python_ffi.PyClient", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_client_slots,
};

// Made by the first call of `PyClient::type()`, under the GIL; never
// released.
PyTypeObject* g_client_type = nullptr;

}  // namespace

// Nothing is added to the class after it is made; on failure the pointer stays null with the
// exception pending, and the next call tries again.
PyTypeObject* PyClient::type() {
  if (g_client_type == nullptr) {
    g_client_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_client_spec));
  }
  return g_client_type;
}

PyObject* PyClient::adopt(PyTypeObject* cls, NewClientResult created) {
  std::shared_ptr<IngestClient> client = std::move(created.client);
  // Where no Python object will refer to the client, it is closed here
  // rather than left running with its background tasks; no signal handler
  // cuts that close short.
  auto close_unowned = [&client] {
    GilReleased released;
    if (auto handle = get_handle(); handle.ok()) {
      (void)handle.value().block_on(client->close_client(false, std::nullopt));
    }
    client.reset();
  };
  // The format is checked before allocation, so an unknown format never produces an object.
  const std::optional<Member> format = PyBinaryInputFormat::from_text(created.binary_input_format);
  if (!format) {
    close_unowned();
    return raise(PyErrorValue{PyErrorValue::Type::Value,
                              unsupported_format_text(created.binary_input_format)});
  }
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) {
    // Keep the MemoryError while the client closes.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    close_unowned();
    // The MemoryError is put back only after the close, so the caller sees it unchanged.
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
  // Pairs with the explicit destructor call in `client_dealloc`; the memory from `tp_alloc` holds
  // no constructed `shared_ptr` until this line.
  new (&as_client(self)->client) std::shared_ptr<IngestClient>(std::move(client));
  as_client(self)->binary_input_format = *format;
  return self;
}

}  // namespace orrery::bindings_python
