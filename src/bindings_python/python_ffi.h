#pragma once

// The extension module `_python_ffi`: single-phase initialisation, no module
// state, no documentation; importing it creates its classes and starts
// nothing (no runtime, no logger, no task). Its one exported symbol is
// `PyInit__python_ffi` (see python_ffi.map).
//
// Thread contract: every function requires the GIL.

#include "bindings_python/python_api.h"

namespace orrery::bindings_python {

// Adds the module's members to `module` in the module's order (the function
// `bootstrap`, then PyClient, PyBinaryInputFormat, PyChannel, PyChannelStatus) and arms the
// interpreter gate (utils.h). False with a pending exception on failure.
bool add_module_members(PyObject* module);

}  // namespace orrery::bindings_python

PyMODINIT_FUNC PyInit__python_ffi(void);
