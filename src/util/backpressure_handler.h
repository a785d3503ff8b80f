#pragma once

// Memory backpressure: before an append is admitted, the channel asks its
// client's handler whether memory allows it. The handler compares the latest
// process, container (pod) and system memory snapshot, plus an estimate of
// what the append will cost (seven times its length), with the configured
// thresholds, and refuses the append with an error that carries every figure
// it used. It never waits and never refreshes the snapshot itself: the
// process-information provider publishes it periodically.
//
// Thread contract: immutable after construction; any number of host threads
// call the check at once. A check copies the six memory figures out of the
// latest snapshot without a lock, then works on local values; it allocates
// nothing unless it refuses.

#include <cstdint>

#include "util/channel_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/process_info_provider.h"

namespace orrery::util {

class BackpressureHandler {
 public:
  // An append costs about this many times its length while it is buffered,
  // batched, compressed and sent.
  static constexpr uint64_t kCostFactor = 7;

  // Thresholds from `mem_throttle_threshold_mb_by_process`,
  // `mem_throttle_threshold_percentage`, `skip_mem_throttle_if_available_mb`
  // and the three `mem_throttle_by_*` switches. `process_info` is a
  // subscription to the process-wide snapshot.
  BackpressureHandler(ProcessInfoReceiver process_info, const Config& config);

  // Nothing when memory allows an append of `length` bytes; otherwise
  // `MemoryThresholdExceededInContainer` (when the pod's used share is not 0)
  // or `MemoryThresholdExceeded`, with the figures of the decision.
  Status check_backpressure(const ChannelIdentifier& channel, uint64_t length) const;

 private:
  ProcessInfoReceiver process_info_;
  uint64_t process_threshold_bytes_;
  uint64_t percentage_threshold_;
  uint64_t skip_threshold_bytes_;
  bool by_process_;
  bool by_pod_;
  bool by_system_;
};

}  // namespace orrery::util
