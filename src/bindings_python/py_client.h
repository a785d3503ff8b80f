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
#include <optional>
#include <string_view>

#include "orrery.h"

namespace orrery::bindings_python {

// PyClient: the Python class of one client of the service (one pipe). Its
// constructor creates the client; its methods run the client-level
// operations (close, flush, wait for flush, open, drop and query channels).
// The object owns one reference to the shared core client and drops only that
// reference when it is destroyed: the client stays open until `close`
// succeeds or it is invalidated.
//
// Every method that calls into the core copies its arguments into native
// values first, then releases the GIL for the core call; `is_closed` and the
// attribute getters keep it. The blocking methods refuse to block a runtime
// worker: called from inside a callback they raise instead of waiting.
//
// Thread contract: every function requires the GIL. The methods may be
// called from any Python thread at once; the core client is shared and safe
// for that.
class PyClient {
 public:
  // Creates the class once per process; a borrowed reference (the class
  // lives as long as the process).
  static PyTypeObject* type();
  // Takes over a created client: a new object of `cls` holding it, or, for
  // a binary input format this binding does not know, ValueError after the
  // client was closed (no object will refer to it; the GIL is released while
  // it closes).
  static PyObject* adopt(PyTypeObject* cls, NewClientResult created);
};

class PyBinaryInputFormat {
 public:
  enum class Member : uint8_t { BASE64 = 0, HEX = 1, UTF8 = 2 };

  // Creates the class with its three class attributes once per process; a
  // borrowed reference (the class lives as long as the process).
  static PyTypeObject* type();
  // A new object holding `member`; nullptr with a pending exception.
  static PyObject* create(Member member);
  // The member of the service's text form ("BASE64", "HEX", "UTF-8", matched
  // exactly); none for any other text.
  static std::optional<Member> from_text(std::string_view text);
};

}  // namespace orrery::bindings_python
