#pragma once

// PyChannelStatus: the Python form of one channel status, a snapshot of
// fifteen typed attributes that Python may read and write (writing changes
// only the Python object). No constructor is visible to Python; equality,
// hash and printing are those of a plain object (identity).
//
// Thread contract: every function requires the GIL.

#include "bindings_python/python_api.h"

#include "prod/contracts.h"

namespace orrery::bindings_python {

class PyChannelStatus {
 public:
  // Creates the class once per process; a borrowed reference (the class
  // lives as long as the process).
  static PyTypeObject* type();
  // A new object with a copy of every field of `status`; nullptr with a
  // pending exception on failure.
  static PyObject* create(const prod::CoreChannelStatus& status);
};

}  // namespace orrery::bindings_python
