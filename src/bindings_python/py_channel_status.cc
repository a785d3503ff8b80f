/*
 * Defines the Python type PyChannelStatus, a heap type whose instances hold a copy of a
 * CoreChannelStatus, built in place by create and destroyed by dealloc. Each attribute is a getter
 * and setter pair generated from a pointer to one status field. The getter converts the field with
 * the to_python overload for its type. The setter converts with the matching from_python overload
 * and assigns only when that succeeds. Python cannot instantiate the type, so create is the only
 * way to make an object.
 */
#include "bindings_python/py_channel_status.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "bindings_python/utils.h"

namespace orrery::bindings_python {

namespace {

using prod::CoreChannelStatus;

// The status is built with placement new in create, since tp_alloc only zero-fills the memory.
struct StatusObject {
  PyObject_HEAD
  CoreChannelStatus status;  // constructed in create, destroyed in dealloc
};

StatusObject* as_status(PyObject* self) { return reinterpret_cast<StatusObject*>(self); }

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // This explicit destructor call pairs with the placement new in create.
  as_status(self)->status.~CoreChannelStatus();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// Python values of the native field types.
PyObject* to_python(const std::string& v) { return text_to_python(v); }
PyObject* to_python(const std::optional<std::string>& v) { return optional_text_to_python(v); }
PyObject* to_python(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_python(const std::optional<int64_t>& v) { return optional_i64_to_python(v); }
PyObject* to_python(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// Native values of the field types; false with a pending exception.
bool from_python(PyObject* v, std::string_view label, std::string& out) {
  return to_text(v, label, out);
}
bool from_python(PyObject* v, std::string_view label, std::optional<std::string>& out) {
  return to_optional_text(v, label, out);
}
bool from_python(PyObject* v, std::string_view label, int64_t& out) {
  return to_i64(v, label, out);
}
bool from_python(PyObject* v, std::string_view label, std::optional<int64_t>& out) {
  return to_optional_i64(v, label, out);
}
bool from_python(PyObject* v, std::string_view label, uint64_t& out) {
  return to_u64(v, label, out);
}

// Field is a pointer to a data member. Overload resolution on its type picks the conversion, so a
// field of a type without an overload fails to compile.
template <auto Field>
PyObject* get_field(PyObject* self, void*) {
  return to_python(as_status(self)->status.*Field);
}

// `closure` is the attribute's name. A value that does not convert leaves
// the field as it was.
template <auto Field>
int set_field(PyObject* self, PyObject* value, void* closure) {
  // A null value means the attribute is being deleted, which these fields refuse.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  // guarded yields a new reference to None on success, which is dropped at once; a null result
  // becomes the setter's -1 and a success becomes 0.
  PyObject* done = guarded([&]() -> PyObject* {
    auto& field = as_status(self)->status.*Field;
    // The value is converted into a zero-initialised temporary and moved in afterwards, so a
    // conversion that fails, such as text given for an integer field, raises and keeps the old
    // value.
    std::remove_reference_t<decltype(field)> converted{};
    // The closure is the name string from the attribute macro, so the label reads, for example,
    // "attribute 'rows_inserted'".
    const std::string label = std::string("attribute '") + static_cast<const char*>(closure) + "'";
    if (!from_python(value, label, converted)) return nullptr;
    field = std::move(converted);
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// The name string also serves as the closure so that setters can label their errors. The
// const_cast is needed because PyGetSetDef's closure is a non-const void*.
#define ORRERY_STATUS_ATTRIBUTE(name, field)                                                   \
  PyGetSetDef {                                                                                \
    name, get_field<&CoreChannelStatus::field>, set_field<&CoreChannelStatus::field>, nullptr, \
        const_cast<char*>(name)                                                                \
  }

// In declaration order; the core's `last_committed_offset_token` is
// `latest_committed_offset_token` in Python.
PyGetSetDef g_attributes[] = {
    ORRERY_STATUS_ATTRIBUTE("database_name", database_name),
    ORRERY_STATUS_ATTRIBUTE("schema_name", schema_name),
    ORRERY_STATUS_ATTRIBUTE("pipe_name", pipe_name),
    ORRERY_STATUS_ATTRIBUTE("channel_name", channel_name),
    ORRERY_STATUS_ATTRIBUTE("status_code", status_code),
    ORRERY_STATUS_ATTRIBUTE("latest_committed_offset_token", last_committed_offset_token),
    ORRERY_STATUS_ATTRIBUTE("created_on_ms", created_on_ms),
    ORRERY_STATUS_ATTRIBUTE("rows_inserted", rows_inserted),
    ORRERY_STATUS_ATTRIBUTE("rows_parsed", rows_parsed),
    ORRERY_STATUS_ATTRIBUTE("rows_error_count", rows_error_count),
    ORRERY_STATUS_ATTRIBUTE("last_error_offset_upper_bound", last_error_offset_upper_bound),
    ORRERY_STATUS_ATTRIBUTE("last_error_message", last_error_message),
    ORRERY_STATUS_ATTRIBUTE("last_error_timestamp_ms", last_error_timestamp_ms),
    ORRERY_STATUS_ATTRIBUTE("corvane_avg_processing_latency_ms", corvane_avg_processing_latency_ms),
    ORRERY_STATUS_ATTRIBUTE("last_refreshed_on_ms", last_refreshed_on_ms),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ORRERY_STATUS_ATTRIBUTE

// The type defines no methods, only the field attributes and dealloc.
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, g_attributes},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "_python_ffi.PyChannelStatus",
    sizeof(StatusObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

// Made by the first call of `type()`, under the GIL; never released.
PyTypeObject* g_type = nullptr;

}  // namespace

// This relies on the GIL for exclusion. A failure leaves g_type null with an exception pending,
// and the next call retries.
PyTypeObject* PyChannelStatus::type() {
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  }
  return g_type;
}

PyObject* PyChannelStatus::create(const CoreChannelStatus& status) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return nullptr;
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&as_status(self)->status) CoreChannelStatus(status);
  } catch (...) {
    // The field was never built: free the object without its destructor.
    cls->tp_free(self);
    // tp_alloc took a reference to the heap type for the instance; dealloc would normally drop it,
    // so it is dropped here instead.
    Py_DECREF(cls);
    // The copy's exception is rethrown to the caller.
    throw;
  }
  return self;
}

}  // namespace orrery::bindings_python
