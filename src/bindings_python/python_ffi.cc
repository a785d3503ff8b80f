#include "bindings_python/python_ffi.h"

#include "bindings_python/py_channel_status.h"
#include "bindings_python/py_client.h"
#include "bindings_python/utils.h"

namespace orrery::bindings_python {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_python_ffi",
    nullptr,  // no documentation
    // No per-module state, single-phase initialisation. Not -1: with -1 the
    // interpreter gives another interpreter a copy of this module without
    // calling the init function, so that interpreter's callback objects would
    // be called on the first one's thread states; with 0 every further import
    // runs the init function, which refuses other interpreters.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object, made once per process by the first interpreter that
// imports it (kept for good), and that interpreter. Touched under the GIL.
PyObject* g_module = nullptr;
PyInterpreterState* g_owner = nullptr;

bool add_class(PyObject* module, PyTypeObject* cls) {
  if (cls == nullptr) return false;
  return PyModule_AddType(module, cls) == 0;
}

PyObject* create_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (g_module != nullptr) {
    if (interpreter == g_owner) return Py_NewRef(g_module);
    PyErr_SetString(PyExc_ImportError,
                    "_python_ffi is already loaded by another interpreter of this process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!add_module_members(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = Py_NewRef(module);
  g_owner = interpreter;
  return module;
}

}  // namespace

bool add_module_members(PyObject* module) {
  return add_class(module, PyBinaryInputFormat::type()) &&
         add_class(module, PyChannelStatus::type()) && arm_interpreter_gate();
}

}  // namespace orrery::bindings_python

PyMODINIT_FUNC PyInit__python_ffi() {
  return orrery::bindings_python::guarded([] { return orrery::bindings_python::create_module(); });
}
