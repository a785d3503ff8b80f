#include "bindings_python/python_ffi.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bindings_python/py_channel.h"
#include "bindings_python/py_channel_status.h"
#include "bindings_python/py_client.h"
#include "bindings_python/utils.h"
#include "orrery.h"
#include "platform/logging/log.h"
#include "util/sdk_runtime_info.h"

namespace orrery::bindings_python {

namespace {

constexpr const char* kLogTarget = "core::bindings_python::python_ffi";

// INIT_RESULT: the outcome of the process's first bootstrap, set once and
// never reset: empty text for success, else the failure text. Written by the
// once-guard's winner; read only after the guard, so no lock is needed.
std::once_flag g_init_once;
std::optional<std::string> g_init_failure;

// bootstrap(language_version): starts the process once from the "XQ_"
// environment variables; later calls give the first outcome again. Keeps
// the GIL throughout (start-up calls nothing of Python).
PyObject* bootstrap(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"language_version", nullptr};
    PyObject* version_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:bootstrap", const_cast<char**>(keywords),
                                     &version_object)) {
      return nullptr;
    }
    std::string language_version;
    if (!to_text(version_object, "argument 'language_version'", language_version)) {
      return nullptr;
    }
    std::call_once(g_init_once, [&language_version] {
      SetupResult started = bootstrap_from_env("python", language_version);
      if (!started.ok()) {
        g_init_failure = std::move(started).error();
        return;
      }
      ORRERY_LOG_INFO("Python FFI bootstrap complete with runtime version: {}, SDK version: {}",
                      language_version, util::kSdkVersion);
    });
    if (g_init_failure) return raise(PyErrorValue{PyErrorValue::Type::Runtime, *g_init_failure});
    Py_RETURN_NONE;
  });
}

PyMethodDef g_functions[] = {
    {"bootstrap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bootstrap)),
     METH_VARARGS | METH_KEYWORDS, "bootstrap(language_version)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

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
  return PyModule_AddFunctions(module, g_functions) == 0 && add_class(module, PyClient::type()) &&
         add_class(module, PyBinaryInputFormat::type()) && add_class(module, PyChannel::type()) &&
         add_class(module, PyChannelStatus::type()) && arm_interpreter_gate();
}

}  // namespace orrery::bindings_python

PyMODINIT_FUNC PyInit__python_ffi() {
  return orrery::bindings_python::guarded([] { return orrery::bindings_python::create_module(); });
}
