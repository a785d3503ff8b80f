#include "util/runtime.h"

#include <atomic>
#include <memory>

namespace orrery::util::runtime {

namespace {

// Set once, never replaced or destroyed: joining the workers from a static
// destructor can deadlock a host that exits from one of its own threads.
std::atomic<platform::Runtime*> g_runtime{nullptr};

}  // namespace

Status initialize(std::optional<std::size_t> worker_threads) {
  if (g_runtime.load(std::memory_order_acquire) != nullptr) {
    return IngestError::fatal("Cannot double-initialize runtime");
  }
  auto built = platform::Runtime::create(
      worker_threads.value_or(platform::Runtime::default_worker_threads()));
  if (!built.ok()) {
    const IngestError& failure = built.error();
    const auto* fatal = failure.get_if<IngestError::Fatal>();
    return map_unexpected_error(make_error_object(fatal ? fatal->message : failure.display()),
                                "Failed to build the async runtime");
  }
  std::unique_ptr<platform::Runtime> runtime = std::move(built).value();
  platform::Runtime* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, runtime.get(), std::memory_order_acq_rel)) {
    // `runtime` is shut down here; it never ran anything.
    return IngestError::fatal(
        "Runtime initialization lost the race: a concurrent initialization stored the runtime "
        "first");
  }
  (void)runtime.release();  // lives until the process ends
  return ok_status();
}

Result<RuntimeHandle> get_handle() {
  if (auto current = RuntimeHandle::current(); current.valid()) return current;
  if (platform::Runtime* runtime = g_runtime.load(std::memory_order_acquire)) {
    return runtime->handle();
  }
  return IngestError::fatal("Runtime is not initialized");
}

}  // namespace orrery::util::runtime
