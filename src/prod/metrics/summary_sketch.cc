/*
 * Implements SummarySketch. add sends each sample to the NaN, infinity or zero counter, or to the
 * positive or negative Store at its logarithmic bucket index, and keeps the ranked min and max.
 * merge adds another sketch's stores and counters. quantile walks the counters and stores in
 * ascending value order up to the wanted rank, then maps that bucket back to a representative
 * value. Each Store is one contiguous vector of counts starting at offset_; extend regrows it and
 * folds indices below the kept range into its lowest bucket, so a store never exceeds max_buckets.
 */
#include "prod/metrics/summary_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orrery::prod::metrics {

namespace {

// Index distance from `from` up to `to` (from <= to), taken in 64 bits.
std::size_t steps(int32_t from, int32_t to) {
  // Widening first keeps the difference exact even when the two indices lie far apart in int32_t
  // range.
  return static_cast<std::size_t>(int64_t{to} - int64_t{from});
}

}  // namespace

// With the default accuracy 0.01, gamma is 1.01/0.99 ≈ 1.0202 and log_gamma ≈ 0.0200. A
// max_buckets of 0 is raised to 1, so a store can always hold at least one bucket.
SummarySketch::SummarySketch(double relative_accuracy, std::size_t max_buckets, double min_value)
    : relative_accuracy_(relative_accuracy),
      max_buckets_(std::max<std::size_t>(max_buckets, 1)),
      min_value_(min_value),
      gamma_((1.0 + relative_accuracy) / (1.0 - relative_accuracy)),
      log_gamma_(std::log(gamma_)) {}

bool SummarySketch::same_parameters(const SummarySketch& other) const {
  // The doubles are compared exactly, so parameters that differ only by rounding do not merge.
  return relative_accuracy_ == other.relative_accuracy_ && max_buckets_ == other.max_buckets_ &&
         min_value_ == other.min_value_;
}

bool SummarySketch::operator==(const SummarySketch& other) const {
  // min_ and max_ are compared only when ranked samples exist, because otherwise they hold
  // leftover values. The lookup cache is left out.
  return same_parameters(other) && count_ == other.count_ && zero_count_ == other.zero_count_ &&
         negative_infinity_count_ == other.negative_infinity_count_ &&
         positive_infinity_count_ == other.positive_infinity_count_ &&
         nan_count_ == other.nan_count_ &&
         (ranked_count() == 0 || (min_ == other.min_ && max_ == other.max_)) &&
         positive_ == other.positive_ && negative_ == other.negative_;
}

// Bucket i holds the magnitudes in (gamma^(i-1), gamma^i].
int32_t SummarySketch::index_of(double magnitude) const {
  // With gamma ≈ 1.0202, a magnitude of 1 gives index 0, and 2 gives ceil(0.6931 / 0.0200) =
  // ceil(34.66) = 35.
  return static_cast<int32_t>(std::ceil(std::log(magnitude) / log_gamma_));
}

// The point of bucket i whose relative distance to both ends is the accuracy.
double SummarySketch::value_of(int32_t index) const {
  // For index 0 this gives 2 / 2.0202 ≈ 0.990, inside bucket 0's range (0.9802, 1].
  return 2.0 * std::pow(gamma_, index) / (gamma_ + 1.0);
}

std::optional<double> SummarySketch::min() const {
  if (count_ == 0) return std::nullopt;
  // A sketch that holds only NaNs reports NaN rather than the stale min_.
  return ranked_count() == 0 ? std::numeric_limits<double>::quiet_NaN() : min_;
}

std::optional<double> SummarySketch::max() const {
  if (count_ == 0) return std::nullopt;
  return ranked_count() == 0 ? std::numeric_limits<double>::quiet_NaN() : max_;
}

void SummarySketch::add(double value) {
  // A NaN gets no bucket and does not touch min_ or max_.
  if (std::isnan(value)) {
    ++nan_count_;
    ++count_;
    return;
  }
  const double magnitude = std::fabs(value);
  if (std::isinf(value)) {
    ++(value > 0 ? positive_infinity_count_ : negative_infinity_count_);
  } else if (magnitude < min_value_ || magnitude == 0.0) {
    // Magnitudes below min_value_ (1e-9 by default) are counted as exact zeros, and so is a signed
    // zero.
    ++zero_count_;
  } else {
    // A repeated magnitude reuses the cached index. A magnitude of 0 never reaches here, so the
    // initial cache value is never hit.
    if (magnitude != last_magnitude_) {
      last_index_ = index_of(magnitude);
      last_magnitude_ = magnitude;
    }
    (value > 0 ? positive_ : negative_).add(last_index_, 1, max_buckets_);
  }
  // ranked_count() is taken before count_ is incremented, so it still counts only the earlier
  // samples; the first ranked sample seeds both extremes.
  if (ranked_count() == 0) {
    min_ = max_ = value;
  } else {
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
  }
  ++count_;
}

bool SummarySketch::merge(const SummarySketch& other) {
  // Sketches with different parameters use different bucket boundaries, so their buckets cannot be
  // added.
  if (!same_parameters(other)) return false;
  if (other.count_ == 0) return true;
  positive_.merge(other.positive_, max_buckets_);
  negative_.merge(other.negative_, max_buckets_);
  zero_count_ += other.zero_count_;
  negative_infinity_count_ += other.negative_infinity_count_;
  positive_infinity_count_ += other.positive_infinity_count_;
  // This test runs before count_ and nan_count_ take the other sketch's samples, so it sees only
  // this sketch's own ranked samples. That is why those two counters are added last.
  if (ranked_count() == 0) {
    min_ = other.min_;
    max_ = other.max_;
  } else if (other.ranked_count() != 0) {
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
  }
  nan_count_ += other.nan_count_;
  count_ += other.count_;
  return true;
}

std::optional<double> SummarySketch::quantile(double q) const {
  // A q outside [0, 1], or a NaN q, gives none, just as an empty sketch does.
  if (count_ == 0 || std::isnan(q) || q < 0.0 || q > 1.0) return std::nullopt;
  if (ranked_count() == 0) return std::numeric_limits<double>::quiet_NaN();
  // The sample of rank floor(q * (n - 1)) among the n ranked samples in
  // ascending order: -inf, negatives from the largest magnitude down, zeros,
  // positives upwards, +inf.
  const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(ranked_count() - 1));
  // Example: with 5 ranked samples and q = 0.5, the rank is floor(0.5 * 4) = 2, the third sample.
  // With q = 0.99, the rank is floor(3.96) = 3.
  uint64_t seen = negative_infinity_count_;
  std::optional<double> found;
  if (seen > rank) found = -std::numeric_limits<double>::infinity();
  // Negative samples are stored by magnitude, so the most negative value sits at the highest index
  // and the walk goes downwards.
  for (int32_t i = negative_.empty() ? 0 : negative_.max_index();
       !negative_.empty() && i >= negative_.min_index() && !found; --i) {
    seen += negative_.at(i);
    if (seen > rank) found = -value_of(i);
  }
  if (!found) {
    seen += zero_count_;
    if (seen > rank) found = 0.0;
  }
  // The loop guards test empty() because min_index() and max_index() of an empty store describe no
  // buckets.
  for (int32_t i = positive_.empty() ? 0 : positive_.min_index();
       !found && !positive_.empty() && i <= positive_.max_index(); ++i) {
    seen += positive_.at(i);
    if (seen > rank) found = value_of(i);
  }
  // Only +inf is left (and max_ is +inf).
  if (!found) found = max_;
  // The true quantile lies within [min, max]; clamping only moves closer.
  return std::clamp(*found, min_, max_);
}

int32_t SummarySketch::Store::extend(int32_t low, int32_t high, std::size_t max_buckets) {
  // Folding example: with a limit of 4, a store holding 10..12 that receives index 15 keeps
  // 12..15, and the counts of 10 and 11 are added into bucket 12.
  const int32_t limit = static_cast<int32_t>(max_buckets);
  if (bins_.empty()) {
    // A fresh store keeps the top `limit` indices of the requested range, anchored at `high`.
    const int32_t kept_low = std::max(low, high - limit + 1);
    bins_.assign(steps(kept_low, high) + 1, 0);
    offset_ = kept_low;
    return kept_low;
  }
  const int32_t new_high = std::max(high, max_index());
  // The new range always keeps the highest index, so the high quantiles stay exact when buckets
  // are folded.
  const int32_t kept_low = std::max(std::min(low, offset_), new_high - limit + 1);
  // When the current range already covers the request, nothing is reallocated.
  if (kept_low == offset_ && new_high == max_index()) return kept_low;
  std::vector<uint64_t> bins(steps(kept_low, new_high) + 1, 0);
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    // Old indices below kept_low are clamped onto it, which is the folding step.
    const int32_t index = std::max(offset_ + static_cast<int32_t>(i), kept_low);
    bins[steps(kept_low, index)] += bins_[i];
  }
  bins_ = std::move(bins);
  offset_ = kept_low;
  return kept_low;
}

void SummarySketch::Store::add(int32_t index, uint64_t count, std::size_t max_buckets) {
  if (!bins_.empty() && index >= offset_ && index <= max_index()) {
    // Inside the buckets already held: nothing to grow or fold.
    bins_[slot(index)] += count;
    total_ += count;
    return;
  }
  const int32_t kept_low = extend(index, index, max_buckets);
  // An index that fell below the kept range is counted in the lowest kept bucket.
  bins_[slot(std::max(index, kept_low))] += count;
  total_ += count;
}

void SummarySketch::Store::merge(const Store& other, std::size_t max_buckets) {
  if (other.empty()) return;
  const int32_t kept_low = extend(other.min_index(), other.max_index(), max_buckets);
  for (std::size_t i = 0; i < other.bins_.size(); ++i) {
    // Buckets of `other` below this store's kept range are folded in the same way as in extend.
    const int32_t index = std::max(other.offset_ + static_cast<int32_t>(i), kept_low);
    bins_[slot(index)] += other.bins_[i];
  }
  total_ += other.total_;
}

}  // namespace orrery::prod::metrics
