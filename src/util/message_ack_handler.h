#pragma once

// The per-channel interface through which the core tells the host the
// outcome of appended data. The host bindings implement it (one adapter per
// opened channel around the host's callback object); the channel's internals
// and its informer share it.
//
// Thread contract: implementations must be callable from any thread and take
// whatever host lock or thread attachment they need inside the call.
// `mark_complete` runs on a runtime worker inside the channel's informer
// task, one call at a time per channel, in registration order;
// `invalidate_all_pending_futures` runs on whichever thread invalidates the
// channel, after its data processor and informer were stopped (a
// `mark_complete` already running may still finish).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/helper.h"  // compress_to_flat_ranges builds the range lists
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::util {

class MessageAckHandler {
 public:
  virtual ~MessageAckHandler() = default;

  // Reports the outcome of one registration whose batch tracked future ids.
  // `ranges` is the flat list [first1, last1, first2, last2, ...] of runs of
  // consecutive future ids, ascending, never empty. `result` is success or
  // the registration's error; `request_id` the service call's request id, if
  // any; `retry_count` the retries the call took. Fails when the outcome
  // could not be delivered to the host.
  virtual Status mark_complete(std::span<const int64_t> ranges, Status result,
                               std::optional<std::string> request_id, uint16_t retry_count) = 0;

  // Tells the host to fail every future it still holds with `error`, the
  // channel's invalidation error. Fails when it could not be delivered.
  virtual Status invalidate_all_pending_futures(IngestError error) = 0;
};

using SharedMessageAckHandler = std::shared_ptr<MessageAckHandler>;

}  // namespace orrery::util
