#pragma once

// The executors under a runtime, for platform layers that drive I/O with
// Boost.Asio. Include it only from .cc files of src/platform/.
//
// Two event loops:
// - asio_context / asio_executor: run by the workers. A handler there waits
//   for a free worker, so behind every long step the tasks run.
// - asio_io_context / asio_io_executor: run by the runtime's one I/O thread
//   (the HTTP transport waits on its sockets and timers here). Its handlers
//   run one at a time on that thread and do only short work: every transfer
//   of the process waits while one runs.
//
// On either loop, handlers must not block and must not resume a task's
// coroutine themselves: they hand results to tasks through a oneshot, a queue
// or a Notify (which wake the task on a worker).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/runtime/runtime.h"

namespace orrery::platform {

// The io_context run by the runtime's workers. Valid while `runtime` (or any
// copy of it) is alive; stopped when its Runtime owner is destroyed.
boost::asio::io_context& asio_context(const RuntimeHandle& runtime);
boost::asio::any_io_executor asio_executor(const RuntimeHandle& runtime);

// The io_context run by the runtime's I/O thread. Valid while `runtime` (or
// any copy of it) is alive; stopped after the workers when its Runtime owner
// is destroyed.
boost::asio::io_context& asio_io_context(const RuntimeHandle& runtime);
boost::asio::any_io_executor asio_io_executor(const RuntimeHandle& runtime);
// Whether the calling thread is `runtime`'s I/O thread.
bool on_io_thread(const RuntimeHandle& runtime);

}  // namespace orrery::platform
