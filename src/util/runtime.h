#pragma once

// The process-wide async runtime. Start-up calls `initialize` once; every
// task spawn and blocking wait of the library goes through `get_handle`.
// The runtime is never destroyed (it lives until the process ends).

#include <cstddef>
#include <optional>

#include "platform/runtime/runtime.h"
#include "util/ingest_result.h"

namespace orrery::util::runtime {

using RuntimeHandle = platform::RuntimeHandle;

// Builds and stores the runtime: one worker per processor core unless
// `worker_threads` is given (at least 1). Fails with Fatal when a runtime is
// already stored, when building it fails, or when a concurrent call stored
// one first. Safe to call from any thread.
Status initialize(std::optional<std::size_t> worker_threads);

// The runtime running the calling task, else the stored runtime. Fatal
// "Runtime is not initialized" before `initialize`. Lock-free.
Result<RuntimeHandle> get_handle();

}  // namespace orrery::util::runtime
