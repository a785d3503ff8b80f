#pragma once

// The process-wide runtime for tests that exercise code running on it.

#include "platform/runtime/runtime.h"

namespace orrery::test {

// Initialises the process-wide runtime on first use (idempotent, thread-safe)
// and returns its handle. Aborts the test program if it cannot be built.
platform::RuntimeHandle ensure_global_runtime_for_test();

}  // namespace orrery::test
