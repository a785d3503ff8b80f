#include "support/runtime_for_test.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/runtime.h"

namespace orrery::test {

platform::RuntimeHandle ensure_global_runtime_for_test() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (util::runtime::get_handle().ok()) return;
    auto status = util::runtime::initialize(std::nullopt);
    if (!status.ok()) {
      std::fprintf(stderr, "cannot start the test runtime: %s\n", status.error().display().c_str());
      std::abort();
    }
  });
  auto handle = util::runtime::get_handle();
  if (!handle.ok()) std::abort();
  return handle.value();
}

}  // namespace orrery::test
