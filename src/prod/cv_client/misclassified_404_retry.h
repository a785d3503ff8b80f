#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/retry_policy.h"
#include "util/debug_format.h"

namespace orrery::prod::cv_client {

// A policy of two backoffs: `special` spaces the errors that `picks`
// selects, the `Transient` policy every other error. Its debug form is
// `<type> { transient_policy: .., <special>: .. }` with the names given.
template <class Transient>
class SplitRetryPolicy : public RetryPolicy {
 public:
  struct Names {
    std::string_view type;
    std::string_view special;
  };

  std::string debug() const final {
    return util::DebugStruct(names_.type)
        .field("transient_policy", transient_.debug())
        .field(names_.special, special_.debug())
        .finish();
  }
  std::optional<util::Duration> get_backoff_duration(const util::IngestError& error,
                                                     uint16_t backoff_retry_count,
                                                     util::Duration elapsed) const final {
    if (picks(error)) return special_.get_backoff_duration(error, backoff_retry_count, elapsed);
    return transient_.get_backoff_duration(error, backoff_retry_count, elapsed);
  }

  const Transient& transient_policy() const { return transient_; }

 protected:
  SplitRetryPolicy(Names names, Transient transient, ExponentialBackoff special)
      : names_(names), transient_(std::move(transient)), special_(std::move(special)) {}

  virtual bool picks(const util::IngestError& error) const = 0;
  const ExponentialBackoff& special() const { return special_; }

 private:
  Names names_;  // literals
  Transient transient_;
  ExponentialBackoff special_;
};

// Two backoffs: `misclassified_404_policy` for 404 answers that the default
// mapping turned into retryable server errors, `transient_policy` for every
// other retryable failure.
class Misclassified404RetryPolicy final : public SplitRetryPolicy<ExponentialBackoff> {
 public:
  Misclassified404RetryPolicy(ExponentialBackoff transient_policy,
                              ExponentialBackoff misclassified_404_policy)
      : SplitRetryPolicy({"Misclassified404RetryPolicy", "misclassified_404_policy"},
                         std::move(transient_policy), std::move(misclassified_404_policy)) {}
  // `transient_policy` as given, the misclassified-404 settings of `config`.
  Misclassified404RetryPolicy(ExponentialBackoff transient_policy, const util::Config& config);

  const ExponentialBackoff& misclassified_404_policy() const { return special(); }

 private:
  // A retryable 404 exists only because the default mapping let it through.
  bool picks(const util::IngestError& error) const override;
};

}  // namespace orrery::prod::cv_client
