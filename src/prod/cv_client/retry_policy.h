#pragma once

// How a service call treats a failed attempt. For each failure the executor
// asks, in this order: which error the failure counts as from now on
// (`transform_error`), whether that error ends the call (`is_non_retryable`),
// and how long to wait before the next attempt (`get_backoff_duration`; none
// means the call has exhausted its retries).
//
// Thread contract: policies are immutable values, built once per client and
// read concurrently, without locks, by every task that runs a call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/ingest_error.h"

namespace orrery::util {
struct Config;
}

namespace orrery::prod::cv_client {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;

  // `TypeName { field: value, ... }`, nested policies in the same form.
  virtual std::string debug() const = 0;

  // The wait before the next attempt, or none when the call has run out of
  // retries. `backoff_retry_count` counts the backoff waits the call already
  // completed; `elapsed` is the time since the call started. Never fails.
  virtual std::optional<util::Duration> get_backoff_duration(const util::IngestError& error,
                                                             uint16_t backoff_retry_count,
                                                             util::Duration elapsed) const = 0;

  // True when the call must end with `error` at once.
  virtual bool is_non_retryable(const util::IngestError& error) const;

  // The error the executor works with from now on.
  virtual util::IngestError transform_error(util::IngestError error,
                                            const util::Config& config) const;
};

// Whether a 404 answer looks as if it did not come from the service itself
// (no service error code and message, or an HTML page), so that it may be
// retried like a server error. The account host lookup never qualifies.
// `response_headers` are the kept headers with lower-case keys.
bool is_misclassified_404(std::string_view api_name, uint16_t http_status_code,
                          std::string_view error_code, std::string_view message,
                          const util::HeaderMap& response_headers);

// The default mapping: a 410 user error becomes the pipe-failed-over error
// (under every policy), and a misclassified 404 becomes a retryable server
// error when `treat_misclassified_404_as_500` is set.
util::IngestError transform_error_default(util::IngestError error, const util::Config& config);
util::IngestError transform_error_default(util::IngestError error,
                                          bool treat_misclassified_404_as_500);

// The default judgement: user errors, pipe-failed-over errors and
// non-retryable client errors end the call.
bool is_non_retryable_default(const util::IngestError& error);

// `jitter_ratio` as a debug text: the shortest decimal that reads back as
// the same float, with ".0" added to a whole number.
std::string float_debug(float value);

}  // namespace orrery::prod::cv_client
