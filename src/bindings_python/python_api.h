#pragma once

// The interpreter's native extension interface. Every file of the Python
// binding includes this header first: the interpreter's headers set feature
// macros that must be seen before any standard header.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
