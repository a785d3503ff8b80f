#pragma once

// The process-wide runtime for tests that exercise code running on it, and
// a wait for a runtime to go idle.

#include <chrono>

#include "platform/runtime/runtime.h"

namespace orrery::test {

// Initialises the process-wide runtime on first use (idempotent, thread-safe)
// and returns its handle. Aborts the test program if it cannot be built.
platform::RuntimeHandle ensure_global_runtime_for_test();

// For showing, on virtual time, that something does NOT happen: blocks the
// calling host thread until `runtime` has run every task that was woken
// before the call (by a kick, a manual clock's timer, ...) up to its next
// suspension, then does the same for the wake-ups those runs made, `rounds`
// times in all. One round makes every worker run a barrier task at the same
// time: the runtime queues work in order, so every run queued before the
// barriers has finished once all of them run. Returns false when a round did
// not complete within `limit` (real time; a worker was blocked elsewhere).
// Not for runtime workers. What runs outside the runtime's tasks (a
// transfer on the wire, a host thread) is not waited for.
bool wait_until_idle(const platform::RuntimeHandle& runtime, int rounds = 3,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// Blocks the calling host thread until `runtime`'s I/O thread has finished
// the handler it is running now and every one queued before: it then runs
// one posted after them. The HTTP transport ends a transfer in one such
// handler, which counts the transfer out and then wakes its task; once this
// returns, every transfer counted out before the call has woken its task.
// False when that did not happen within `limit` (real time). Not for the
// runtime's own threads.
bool wait_for_io_thread(const platform::RuntimeHandle& runtime,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orrery::test
