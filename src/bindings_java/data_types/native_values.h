#pragma once

// Handles and timeouts as the Java natives pass them, apart from the JVM.
// Safe from any thread; the handle functions take no lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"
#include "util/runtime.h"

namespace orrery::bindings_java::data_types {

// A handle is the address of a heap box holding one shared reference to the
// object: never 0, always a multiple of 8. The box lives until the host's
// destroy call; a native copies the reference out for its own duration.
template <class T>
int64_t into_handle(std::shared_ptr<T> object) {
  return static_cast<int64_t>(
      reinterpret_cast<intptr_t>(new std::shared_ptr<T>(std::move(object))));
}

// InvalidArgument for `argument` when `handle` cannot be one: "Null pointer
// received from wrapper" for 0, "Invalid pointer received from wrapper" for
// a value that is not a positive multiple of 8.
util::Status check_handle(int64_t handle, std::string_view argument);

// How long a released handle's reference stays alive on the runtime.
inline constexpr std::chrono::seconds kDeferredDropDelay{120};

// Keeps `ref` alive for `delay` on `clock` in a detached task on `runtime`,
// then drops it.
void release_after(std::shared_ptr<const void> ref, const platform::RuntimeHandle& runtime,
                   platform::Clock& clock, platform::Duration delay);

// The host gives a handle up: values of 0 or less are ignored; otherwise the
// box is freed and its reference dropped after kDeferredDropDelay on the
// process-wide runtime, or at once when there is no runtime yet.
template <class T>
void release_handle(int64_t handle) {
  if (handle <= 0) return;
  auto* box = reinterpret_cast<std::shared_ptr<T>*>(static_cast<intptr_t>(handle));
  std::shared_ptr<const void> ref = std::move(*box);
  delete box;
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return;  // `ref` goes here
  release_after(std::move(ref), runtime.value(), runtime.value().clock(), kDeferredDropDelay);
}

// Whole seconds from the host: nullopt (no limit) for 0, the span above 0,
// InvalidArgument "timeout_in_seconds" "Invalid timeout_in_seconds: <v>"
// below 0.
util::Result<std::optional<std::chrono::seconds>> convert_timeout_in_secs(int32_t seconds);

}  // namespace orrery::bindings_java::data_types
