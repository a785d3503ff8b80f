/*
 * Decides whether an append of a given length may go ahead under memory pressure. The constructor
 * turns the configured MB thresholds into bytes. check_backpressure reads the six memory figures
 * of the latest process-information snapshot and adds an estimate of kCostFactor times the length.
 * It then tests the process byte limit and the percentage limit on each enabled scope. A triggered
 * check is waived when every enabled scope keeps more than the skip threshold available; otherwise
 * it returns a memory-threshold error. All the arithmetic saturates, so large figures cannot wrap.
 */
#include "util/backpressure_handler.h"

#include <cstddef>
#include <limits>
#include <type_traits>

#include "platform/base/saturating.h"

namespace orrery::util {

namespace {

// The leading six fields of a snapshot: all the check reads of it.
struct MemoryFigures {
  uint64_t process_used_memory_bytes;
  uint64_t process_total_memory_bytes;
  uint64_t pod_used_memory_bytes;
  uint64_t pod_total_memory_bytes;
  uint64_t system_used_memory_bytes;
  uint64_t system_total_memory_bytes;
};
// The asserts tie MemoryFigures to the layout of ProcessInfo: if a leading field moves, the build
// fails instead of the prefix read returning a different figure.
static_assert(std::is_standard_layout_v<ProcessInfo>);
#define ORRERY_SAME_OFFSET(field) \
  static_assert(offsetof(ProcessInfo, field) == offsetof(MemoryFigures, field))
ORRERY_SAME_OFFSET(process_used_memory_bytes);
ORRERY_SAME_OFFSET(process_total_memory_bytes);
ORRERY_SAME_OFFSET(pod_used_memory_bytes);
ORRERY_SAME_OFFSET(pod_total_memory_bytes);
ORRERY_SAME_OFFSET(system_used_memory_bytes);
ORRERY_SAME_OFFSET(system_total_memory_bytes);
#undef ORRERY_SAME_OFFSET

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return platform::saturating_add(a, b); }
// Clamps at 0, so a used figure above its total gives 0 available.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  // The builtin reports overflow, and the product then saturates at kMax.
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// The used share in percent including the estimate; 0 for an unknown total.
uint64_t used_percent(uint64_t used, uint64_t total, uint64_t estimate) {
  if (total == 0) return 0;
  // Example: used 700, estimate 50 and total 1000 give 750 * 100 / 1000 = 75.
  return sat_mul(sat_add(used, estimate), 100) / total;
}

// Whether used_percent(used, total, estimate) >= threshold, without the
// division: for a known total, floor(a / total) >= threshold exactly when
// a >= threshold * total (taken in 128 bits, so it cannot wrap).
bool used_percent_at_least(uint64_t used, uint64_t total, uint64_t estimate, uint64_t threshold) {
  // This agrees with used_percent giving 0 for an unknown total. The caller returns early for a
  // zero threshold, so an unknown total never triggers.
  if (total == 0) return threshold == 0;
  const uint64_t scaled = sat_mul(sat_add(used, estimate), 100);
  // Example: a sum of 799 with total 1000 and threshold 80 compares 79900 with 80000, so it is not
  // reached, just as floor(79.9) = 79 is below 80.
  return static_cast<unsigned __int128>(scaled) >=
         static_cast<unsigned __int128>(threshold) * total;
}

}  // namespace

BackpressureHandler::BackpressureHandler(ProcessInfoReceiver process_info, const Config& config)
    : process_info_(std::move(process_info)),
      process_threshold_bytes_(uint64_t{config.mem_throttle_threshold_mb_by_process} << 20),
      percentage_threshold_(config.mem_throttle_threshold_percentage),
      skip_threshold_bytes_(uint64_t{config.skip_mem_throttle_if_available_mb} << 20),
      by_process_(config.mem_throttle_by_process),
      by_pod_(config.mem_throttle_by_pod),
      by_system_(config.mem_throttle_by_system) {}

Status BackpressureHandler::check_backpressure(const ChannelIdentifier& channel,
                                               uint64_t length) const {
  const MemoryFigures m = process_info_.borrow_prefix<MemoryFigures>();
  const uint64_t process_used = m.process_used_memory_bytes;
  const uint64_t process_total = m.process_total_memory_bytes;
  const uint64_t pod_used = m.pod_used_memory_bytes;
  const uint64_t pod_total = m.pod_total_memory_bytes;
  const uint64_t system_used = m.system_used_memory_bytes;
  const uint64_t system_total = m.system_total_memory_bytes;

  // The estimate saturates, so an enormous length triggers the limits rather than wrapping to a
  // small value.
  const uint64_t estimate = sat_mul(kCostFactor, length);

  // Admission, the path of nearly every append, compares without dividing;
  // the percentages themselves are worked out only for a refusal's error.
  bool triggered = false;
  // The byte limit covers only the process scope and needs a nonzero setting; it triggers on
  // strictly greater. Once it triggers, the percentage checks are skipped.
  if (process_threshold_bytes_ != 0 && by_process_ &&
      sat_add(process_used, estimate) > process_threshold_bytes_) {
    triggered = true;
  } else if (percentage_threshold_ == 0) {
    // With no byte trigger and no percentage limit, the append goes ahead.
    return ok_status();
  } else {
    const uint64_t limit = percentage_threshold_;
    triggered =
        (by_process_ && used_percent_at_least(process_used, process_total, estimate, limit)) ||
        (by_pod_ && used_percent_at_least(pod_used, pod_total, estimate, limit)) ||
        (by_system_ && used_percent_at_least(system_used, system_total, estimate, limit));
  }
  if (!triggered) return ok_status();

  // A triggered throttle is waived while enough stays available in every
  // scope it looks at (a pod scope without a pod is not looked at).
  if (skip_threshold_bytes_ != 0) {
    // Available means total minus used minus the estimate, each step floored at 0. Example: total
    // 8 GiB, used 7 GiB and an estimate of 512 MiB leave 512 MiB, which waives that scope under a
    // 256 MiB skip threshold.
    const uint64_t process_available = sat_sub(sat_sub(process_total, process_used), estimate);
    const uint64_t system_available = sat_sub(sat_sub(system_total, system_used), estimate);
    const uint64_t pod_available = sat_sub(sat_sub(pod_total, pod_used), estimate);
    const bool waived = (!by_process_ || process_available > skip_threshold_bytes_) &&
                        (!by_system_ || system_available > skip_threshold_bytes_) &&
                        (!by_pod_ || pod_total == 0 || pod_available > skip_threshold_bytes_);
    if (waived) return ok_status();
  }

  const uint64_t process_percent = used_percent(process_used, process_total, estimate);
  const uint64_t pod_percent = used_percent(pod_used, pod_total, estimate);
  const uint64_t system_percent = used_percent(system_used, system_total, estimate);

  // The container form is chosen only when the pod share is nonzero. It is 0 for an unknown pod
  // total or when the pod's used memory plus the estimate is under 1 percent.
  if (pod_percent != 0) {
    return IngestError(IngestError::MemoryThresholdExceededInContainer{
        .channel_identifier = channel.to_string(),
        .mem_throttle_threshold_mb = process_threshold_bytes_ >> 20,
        .mem_used_mb = process_used >> 20,
        .pod_mem_used = pod_used >> 20,
        .system_mem_used = system_used >> 20,
        .mem_throttle_threshold_percentage = percentage_threshold_,
        .process_mem_used_percentage = process_percent,
        .pod_mem_used_percentage = pod_percent,
        .system_mem_used_percentage = system_percent,
        .current_request_size_kb = length >> 10,
    });
  }
  return IngestError(IngestError::MemoryThresholdExceeded{
      .channel_identifier = channel.to_string(),
      .mem_throttle_threshold_mb = process_threshold_bytes_ >> 20,
      .mem_used_mb = process_used >> 20,
      .system_mem_used = system_used >> 20,
      .mem_throttle_threshold_percentage = percentage_threshold_,
      .process_mem_used_percentage = process_percent,
      .system_mem_used_percentage = system_percent,
      .current_request_size_kb = length >> 10,
  });
}

}  // namespace orrery::util
