#pragma once

// A relative-error quantile sketch (DDSketch) for the telemetry summaries:
// every quantile it gives lies within `relative_accuracy` of a sample whose
// rank is that quantile's, in a bounded number of buckets. Samples are
// bucketed by the logarithm of their magnitude (one store for positive and
// one for negative samples); magnitudes below `min_value` count as zeros.
// When a store would need more than `max_buckets` buckets, its lowest
// buckets are folded into one, which keeps the high quantiles exact to the
// accuracy (the ones a latency report reads).
//
// Any double may be recorded. +inf ranks above every finite sample and -inf
// below; they are counted apart from the buckets, so they never widen a
// store. A NaN is counted (it is a sample the caller recorded) but has no
// rank: quantiles, min and max describe the other samples, and are NaN when
// every sample was a NaN.
//
// Two sketches with the same parameters merge exactly: the merged sketch
// holds the same buckets, counts, min and max as one sketch that had recorded
// the samples of both.
//
// Thread contract: not synchronised; the owner serialises access
// (SummaryHistogram holds it under its lock).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orrery::prod::metrics {

class SummarySketch {
 public:
  static constexpr double kDefaultRelativeAccuracy = 0.01;
  static constexpr std::size_t kDefaultMaxBuckets = 1024;
  static constexpr double kDefaultMinValue = 1e-9;

  SummarySketch(double relative_accuracy = kDefaultRelativeAccuracy,
                std::size_t max_buckets = kDefaultMaxBuckets, double min_value = kDefaultMinValue);

  // Records one sample (see above for infinities and NaN).
  void add(double value);
  // Adds every sample of `other`. Both must have the same parameters (the
  // call returns false and changes nothing otherwise).
  bool merge(const SummarySketch& other);

  // The q-quantile (0 <= q <= 1) of the samples, none when empty.
  std::optional<double> quantile(double q) const;

  // Every sample recorded, NaNs and infinities included.
  uint64_t count() const { return count_; }
  uint64_t zero_count() const { return zero_count_; }
  uint64_t nan_count() const { return nan_count_; }
  // Smallest and largest sample, none when empty.
  std::optional<double> min() const;
  std::optional<double> max() const;
  // Buckets in use (positive and negative stores together).
  std::size_t bucket_count() const { return positive_.size() + negative_.size(); }

  bool same_parameters(const SummarySketch& other) const;
  // Equal parameters, counts, extremes and buckets.
  bool operator==(const SummarySketch& other) const;

 private:
  // Counts per bucket index over one contiguous range of indices.
  class Store {
   public:
    void add(int32_t index, uint64_t count, std::size_t max_buckets);
    void merge(const Store& other, std::size_t max_buckets);
    bool empty() const { return total_ == 0; }
    uint64_t total() const { return total_; }
    std::size_t size() const { return bins_.size(); }
    int32_t min_index() const { return offset_; }
    int32_t max_index() const { return offset_ + static_cast<int32_t>(bins_.size()) - 1; }
    uint64_t at(int32_t index) const { return bins_[slot(index)]; }
    bool operator==(const Store&) const = default;

   private:
    // Makes room for [low, high], folding the lowest buckets when the range
    // exceeds `max_buckets`; gives the lowest index kept.
    int32_t extend(int32_t low, int32_t high, std::size_t max_buckets);
    // Position of bucket `index` (at or above offset_) in bins_.
    std::size_t slot(int32_t index) const {
      return static_cast<std::size_t>(int64_t{index} - int64_t{offset_});
    }

    std::vector<uint64_t> bins_;
    int32_t offset_ = 0;  // index of bins_[0]
    uint64_t total_ = 0;
  };

  // `magnitude` is finite and at least min_value_ (and above 0).
  int32_t index_of(double magnitude) const;
  double value_of(int32_t index) const;
  // Samples that have a rank: all but the NaNs.
  uint64_t ranked_count() const { return count_ - nan_count_; }

  double relative_accuracy_;
  std::size_t max_buckets_;
  double min_value_;
  double gamma_;
  double log_gamma_;

  Store positive_;
  Store negative_;  // magnitudes of negative samples
  uint64_t zero_count_ = 0;
  uint64_t negative_infinity_count_ = 0;
  uint64_t positive_infinity_count_ = 0;
  uint64_t nan_count_ = 0;
  uint64_t count_ = 0;
  // Smallest and largest ranked sample; meaningful while ranked_count() > 0.
  double min_ = 0.0;
  double max_ = 0.0;
  // The bucket index of the last magnitude looked up: a histogram often
  // records the same value over and over (an append's row count), and the
  // logarithm is most of the cost of a sample. 0 is never looked up.
  double last_magnitude_ = 0.0;
  int32_t last_index_ = 0;
};

}  // namespace orrery::prod::metrics
