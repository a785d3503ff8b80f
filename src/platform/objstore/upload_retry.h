#pragma once

// The one retry loop of the object-store clients (S3, Azure Blob Storage,
// Google Cloud Storage): it runs an upload's attempts, waits an exponential
// backoff between them, stops at the attempt limit or, where the client has
// one, at the time limit of its retries, and writes one warn line for every
// attempt that fails transiently, so that a stage that keeps failing shows
// in the log from its first failure instead of only when the retries end.
//
//   UploadRetryPolicy policy{.store = Store::Azure, .max_attempts = 61, ...};
//   auto put = co_await retry_upload(policy, clock,
//                                    [&](uint32_t) { return send_once(...); },
//                                    [](const SharedStoreError& e) { return e->attempt_failure();
//                                    });
//
// The warn line names the store, the attempt and the limit, the failure's
// kind, HTTP status and the store's error code (shown only when it is a short
// token). Never a URL, a header, a body or a credential.
//
// Thread contract: the policy is a value; `retry_upload` is one coroutine
// whose attempts run one after another on the caller's task.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace orrery::platform::objstore {

enum class Store : uint8_t { S3, Azure, Gcs };

// "S3", "Azure Blob Storage", "Google Cloud Storage".
std::string_view store_name(Store store);

// A span as "850ms", "2s" or "1.520s" (whole milliseconds).
std::string span_text(std::chrono::nanoseconds span);

enum class Jitter : uint8_t {
  // The wait before retry n is exactly min(max, initial * 2^(n-1)).
  None,
  // Uniform in [0, min(max, initial * 2^(n-1))).
  Full,
};

struct UploadRetryPolicy {
  Store store = Store::S3;
  // Attempts in all, the first included; 0 counts as 1.
  uint32_t max_attempts = 1;
  std::chrono::nanoseconds initial_backoff{0};
  std::chrono::nanoseconds max_backoff{0};
  Jitter jitter = Jitter::None;
  // When set, no retry is made whose wait would end more than this long after
  // the first attempt began (the last failure is the outcome). A client
  // without it bounds its retries otherwise (S3: a whole-operation limit).
  std::optional<std::chrono::nanoseconds> total_limit;

  // The wait before retry `retry` (1-based) before any jitter: the first
  // delay doubled for every earlier retry, capped at the longest delay.
  std::chrono::nanoseconds backoff_bound(uint32_t retry) const;
};

// What the loop needs of a failed attempt: whether another attempt may turn
// it, and the words of its warn line.
struct AttemptFailure {
  bool transient = false;
  // A short word: "Connect", "Timeout", "Status", "Service", ...
  std::string_view kind;
  // The HTTP status of an error answer; 0 when none arrived.
  uint16_t status = 0;
  // The store's error code, if it gave one.
  std::string_view code;
};

namespace detail {

// After failed attempt `attempt`: the wait before the next one, or none when
// the failure is the outcome. Writes the warn line of a transient failure.
std::optional<std::chrono::nanoseconds> after_failed_attempt(const UploadRetryPolicy& policy,
                                                             uint32_t attempt,
                                                             const AttemptFailure& failure,
                                                             std::chrono::nanoseconds spent);

}  // namespace detail

// Runs `attempt(n)` for n = 1, 2, ... until one succeeds, one fails with an
// error that `classify` calls not transient, the attempt limit is reached or
// the next wait would pass the time limit; yields that attempt's result.
// `attempt` returns a Task of a Result; `classify` maps its error to an
// AttemptFailure (which may point into the error). Waits run on `clock`.
template <class Attempt, class Classify>
auto retry_upload(UploadRetryPolicy policy, Clock& clock, Attempt attempt, Classify classify)
    -> std::invoke_result_t<Attempt&, uint32_t> {
  const TimePoint start = clock.now();
  for (uint32_t n = 1;; ++n) {
    auto outcome = co_await attempt(n);
    if (outcome.ok()) co_return std::move(outcome);
    const auto wait = detail::after_failed_attempt(policy, n, classify(outcome.error()),
                                                   std::chrono::nanoseconds(clock.now() - start));
    if (!wait) co_return std::move(outcome);
    co_await clock.sleep(*wait);
  }
}

}  // namespace orrery::platform::objstore
