#pragma once

// PyBinaryInputFormat: the pipe's binary input formats as a Python
// enumeration of three members held as one byte (BASE64 0, HEX 1, UTF8 2).
// Members compare equal to each other and to integers by value; ordering
// comparisons raise TypeError and the objects are unhashable. No constructor
// is visible to Python: the members are the three class attributes, made once
// with the class, and the objects made by `create`.
//
// Thread contract: every function requires the GIL.

#include "bindings_python/python_api.h"

#include <cstdint>

namespace orrery::bindings_python {

class PyBinaryInputFormat {
 public:
  enum class Member : uint8_t { BASE64 = 0, HEX = 1, UTF8 = 2 };

  // Creates the class with its three class attributes once per process; a
  // borrowed reference (the class lives as long as the process).
  static PyTypeObject* type();
  // A new object holding `member`; nullptr with a pending exception.
  static PyObject* create(Member member);
};

}  // namespace orrery::bindings_python
