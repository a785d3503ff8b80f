#include "bindings_python/py_client.h"

#include <array>
#include <optional>
#include <string_view>

#include "bindings_python/utils.h"

namespace orrery::bindings_python {

namespace {

using Member = PyBinaryInputFormat::Member;

struct FormatObject {
  PyObject_HEAD
  Member member;
};

Member member_of(PyObject* self) { return reinterpret_cast<FormatObject*>(self)->member; }

constexpr std::array<std::string_view, 3> kMemberNames = {"BASE64", "HEX", "UTF8"};
constexpr std::array<const char*, 3> kReprs = {
    "PyBinaryInputFormat.BASE64", "PyBinaryInputFormat.HEX", "PyBinaryInputFormat.UTF8"};

// Made by the first call of `type()`, under the GIL; never released.
PyTypeObject* g_type = nullptr;

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromString(kReprs[static_cast<std::size_t>(member_of(self))]);
}

PyObject* to_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(member_of(self))); }

// Equality with another member or with anything that converts to a signed
// 64-bit integer (bools included); every other comparison is left to the
// interpreter (NotImplemented), which falls back to identity for == and !=
// and raises TypeError for an ordering.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (!PyObject_TypeCheck(self, g_type) || (op != Py_EQ && op != Py_NE)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  int64_t other_value = 0;
  if (PyObject_TypeCheck(other, g_type)) {
    other_value = static_cast<int64_t>(member_of(other));
  } else {
    if (!PyIndex_Check(other) || PyFloat_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* integer = PyNumber_Index(other);
    if (integer == nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    other_value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    Py_DECREF(integer);
    if (overflow != 0 || (other_value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other_value == static_cast<int64_t>(member_of(self));
  return PyBool_FromLong((op == Py_EQ) == equal);
}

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

PyType_Spec g_spec = {
    "_python_ffi.PyBinaryInputFormat",
    sizeof(FormatObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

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
    const int added = PyDict_SetItemString(cls->tp_dict, kMemberNames[i].data(), member);
    Py_DECREF(member);
    if (added != 0) return false;
  }
  PyType_Modified(cls);
  return true;
}

}  // namespace

PyTypeObject* PyBinaryInputFormat::type() {
  if (g_type != nullptr) return g_type;
  auto* cls = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  if (cls == nullptr) return nullptr;
  if (!add_members(cls)) {
    Py_DECREF(cls);
    return nullptr;
  }
  g_type = cls;
  return g_type;
}

PyObject* PyBinaryInputFormat::create(Member member) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return nullptr;
  return new_member(cls, member);
}

}  // namespace orrery::bindings_python
