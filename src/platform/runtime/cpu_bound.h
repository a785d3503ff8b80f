#pragma once

// Room for I/O beside long CPU-bound steps.
//
// A task that runs a long CPU-bound step on its worker without suspending
// (compressing and encrypting a batch) takes one of the runtime's CPU-bound
// permits right before the step and drops it right after, never holding it
// across an await. There are max(1, workers - 1) permits, so with two or
// more workers at least one worker is never inside such a step: the short
// continuations of I/O (an upload going on, a registration's answer, a
// timer's wake-up) do not queue behind compressions. Waiters are served in
// order; a waiting task suspends and leaves its worker to others.
//
//   Semaphore::Permit permit = co_await cpu_bound_permits(runtime).acquire();
//   compress(batch);  // no await while the permit is held

#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace orrery::platform {

// Safe from any thread; valid while `runtime` (or a copy of it) is alive.
Semaphore& cpu_bound_permits(const RuntimeHandle& runtime);

}  // namespace orrery::platform
