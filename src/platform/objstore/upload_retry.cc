/*
 * Decides after each failed upload attempt whether to retry and after what wait, and logs each
 * transient failure. after_failed_attempt checks transience, then the attempt limit. It then takes
 * a wait from backoff_bound or full_jitter and checks spent time plus that wait against the total
 * limit; retry_upload calls it between attempts. failure_words and span_text build the warn line,
 * showing "Unknown" or "none" for fields that are empty, zero or not a short token.
 */
#include "platform/objstore/upload_retry.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "platform/base/saturating.h"
#include "platform/logging/log.h"

namespace orrery::platform::objstore {
namespace {

constexpr const char* kLogTarget = "core::platform::objstore";

using std::chrono::nanoseconds;

// Letters, digits, "-", "_" and "." only, 1 to 64 bytes; any other code is logged as "none".
bool is_short_token(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Full jitter: uniform in [0, min(max, initial * 2^(retry-1))), computed in
// floating point so that huge settings cannot overflow.
nanoseconds full_jitter(const UploadRetryPolicy& policy, uint32_t retry) {
  // One generator per thread, seeded once from random_device, so concurrent retry loops share no
  // generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const double initial = static_cast<double>(policy.initial_backoff.count());
  const double ceiling = static_cast<double>(policy.max_backoff.count());
  const double exponent = std::min<double>(retry - 1, 62);
  // Example: initial 100ms and retry 3 give a bound of min(max, 400ms), and the wait is drawn from
  // [0, 400ms).
  const double bound = std::min(ceiling, initial * std::pow(2.0, exponent));
  // A zero or negative initial or longest delay means retrying at once.
  if (bound <= 0) return nanoseconds::zero();
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  // Below 2^63 ns, so the conversion back cannot overflow.
  const double wait = std::min(bound * draw(generator), 9.0e18);
  return nanoseconds(static_cast<int64_t>(wait));
}

std::string failure_words(const UploadRetryPolicy& policy, uint32_t attempt, uint32_t limit,
                          const AttemptFailure& failure) {
  return fmt::format("Stage upload to {} failed on attempt {} of {} (kind={}, status={}, code={})",
                     store_name(policy.store), attempt, limit,
                     failure.kind.empty() ? std::string_view("Unknown") : failure.kind,
                     failure.status == 0 ? std::string("none") : std::to_string(failure.status),
                     is_short_token(failure.code) ? failure.code : std::string_view("none"));
}

}  // namespace

std::string_view store_name(Store store) {
  switch (store) {
    case Store::S3: return "S3";
    case Store::Azure: return "Azure Blob Storage";
    case Store::Gcs: return "Google Cloud Storage";
  }
  return "an object store";
}

std::string span_text(nanoseconds span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  // Milliseconds are truncated, so 1999.9ms prints as "1.999s".
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{:.3f}s", static_cast<double>(ms) / 1000.0);
}

nanoseconds UploadRetryPolicy::backoff_bound(uint32_t retry) const {
  nanoseconds delay = initial_backoff;
  // Doubles retry-1 times, stops once the cap is reached, and saturates at nanoseconds::max.
  // Example: initial 100ms, max 1s, retry 4: 100, 200, 400, 800ms gives 800ms; retry 5 would reach
  // 1.6s, capped to 1s.
  for (uint32_t i = 1; i < retry && delay < max_backoff; ++i) {
    delay = delay > nanoseconds::max() / 2 ? nanoseconds::max() : delay * 2;
  }
  return std::min(delay, max_backoff);
}

namespace detail {

std::optional<nanoseconds> after_failed_attempt(const UploadRetryPolicy& policy, uint32_t attempt,
                                                const AttemptFailure& failure, nanoseconds spent) {
  // A permanent failure ends the loop without a warn line.
  if (!failure.transient) return std::nullopt;
  // A max_attempts of 0 counts as 1, so the first failure is final.
  const uint32_t limit = std::max<uint32_t>(1, policy.max_attempts);
  if (attempt >= limit) {
    ORRERY_LOG_WARN("{}; no attempt left", failure_words(policy, attempt, limit, failure));
    return std::nullopt;
  }
  const nanoseconds wait =
      policy.jitter == Jitter::Full ? full_jitter(policy, attempt) : policy.backoff_bound(attempt);
  // The saturating add keeps a huge wait from wrapping below the limit. Example: limit 10s, 9s
  // spent, wait 2s: 11s exceeds 10s, so no retry.
  if (policy.total_limit &&
      nanoseconds(saturating_add(spent.count(), wait.count())) > *policy.total_limit) {
    ORRERY_LOG_WARN("{}; no retry within the {} limit of the retries",
                    failure_words(policy, attempt, limit, failure), span_text(*policy.total_limit));
    return std::nullopt;
  }
  ORRERY_LOG_WARN("{}; retrying in {}", failure_words(policy, attempt, limit, failure),
                  span_text(wait));
  return wait;
}

}  // namespace detail
}  // namespace orrery::platform::objstore
