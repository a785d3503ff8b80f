#pragma once

// PyChannel: the Python class of one open channel. It holds one reference to
// the shared core channel, taken over from `PyClient.open_channel`; dropping
// the object releases that reference only (the channel stays open until it is
// closed or invalidated). No constructor is visible to Python.
//
// Every method that calls into the core copies its arguments into native
// values first, then releases the GIL for the core call; `is_closed` and the
// attribute getters keep it. The blocking methods (close, wait_for_flush,
// get_channel_status) refuse to block a runtime worker: called from inside a
// callback they raise instead of waiting.
//
// Thread contract: every function requires the GIL. The methods may be
// called from any Python thread at once; the core channel is shared and safe
// for that.

#include "bindings_python/python_api.h"

#include <memory>

#include "prod/channel/channel.h"

namespace orrery::bindings_python {

class PyChannel {
 public:
  // Creates the class once per process; a borrowed reference (the class
  // lives as long as the process).
  static PyTypeObject* type();
  // A new object holding `channel`; nullptr with a pending exception.
  static PyObject* create(std::shared_ptr<prod::channel::Channel> channel);
  // The core channel of a PyChannel object, or null (with a TypeError
  // pending) for any other object.
  static std::shared_ptr<prod::channel::Channel> channel_of(PyObject* object);
};

}  // namespace orrery::bindings_python
