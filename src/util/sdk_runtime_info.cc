#include "util/sdk_runtime_info.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "util/unicode_text.h"

namespace orrery::util {

namespace {

// The operating system, its family and the processor architecture of the build.
#if defined(__linux__) && defined(__x86_64__)
constexpr std::string_view kPlatform = "linux unix x86_64";
#elif defined(__linux__) && defined(__aarch64__)
constexpr std::string_view kPlatform = "linux unix aarch64";
#else
#error "unsupported build platform"
#endif

// Set once, never replaced or freed: readers hold plain pointers to it for
// as long as the process lives.
std::atomic<const ExecutionEnvironmentInfo*> g_info{nullptr};

}  // namespace

Status ExecutionEnvironmentInfo::init(std::string language, std::string version, bool shaded,
                                      std::string sdk_id) {
  auto info = std::make_unique<ExecutionEnvironmentInfo>();
  info->platform = std::string(kPlatform);
  info->user_agent = fmt::format("QuillonStreamingSDK/{} ({}) {}/{}", kSdkVersion, info->platform,
                                 to_upper_full(language), version);
  info->language = std::move(language);
  info->version = std::move(version);
  info->shaded = shaded;
  info->sdk_id = std::move(sdk_id);

  const ExecutionEnvironmentInfo* expected = nullptr;
  if (!g_info.compare_exchange_strong(expected, info.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    return IngestError::fatal("ExecutionEnvironmentInfo can only be initialized once per process");
  }
  static_cast<void>(info.release());  // now owned by the process-wide cell
  return ok_status();
}

const ExecutionEnvironmentInfo* ExecutionEnvironmentInfo::get() {
  return g_info.load(std::memory_order_acquire);
}

std::string build_user_agent(std::string_view application) {
  const ExecutionEnvironmentInfo* info = ExecutionEnvironmentInfo::get();
  const std::string_view base =
      info != nullptr ? std::string_view(info->user_agent) : kUnknownUserAgent;
  if (application.empty()) return std::string(base);
  return fmt::format("{} (app={})", base, application);
}

}  // namespace orrery::util
