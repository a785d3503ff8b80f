#pragma once

// The executor under a runtime, for platform layers that drive I/O with
// Boost.Asio (the HTTP transport waits on its sockets and timers here).
// Include it only from .cc files of src/platform/.
//
// Completion handlers run on the runtime's workers. They must not resume a
// task's coroutine themselves: they hand results to tasks through a oneshot,
// a queue or a Notify (which wake the task through the runtime). Handlers
// must not block.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/runtime/runtime.h"

namespace orrery::platform {

// The io_context run by the runtime's workers. Valid while `runtime` (or any
// copy of it) is alive; stopped when its Runtime owner is destroyed.
boost::asio::io_context& asio_context(const RuntimeHandle& runtime);
boost::asio::any_io_executor asio_executor(const RuntimeHandle& runtime);

}  // namespace orrery::platform
