#pragma once

// Ready-made lock-free storage for recorders that keep counters and gauges as
// single atomic cells. Every operation is one atomic instruction or a short
// compare-and-swap loop; any thread may update and read at once. Each cell
// has a cache line of its own, so updates of different cells (of different
// channels, by different threads) never contend for one line.

#include <atomic>
#include <cstdint>

#include "platform/metrics/metrics.h"

namespace orrery::platform::metrics {

// Unsigned 64-bit count starting at 0. Increments wrap at 2^64.
class alignas(64) AtomicCounter final : public CounterFn {
 public:
  void increment(uint64_t value) override;
  // Keeps the larger of the stored and the given value.
  void absolute(uint64_t value) override;
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// 64-bit float starting at 0.0, held as its bit pattern in a 64-bit cell.
class alignas(64) AtomicGauge final : public GaugeFn {
 public:
  void increment(double value) override;
  void decrement(double value) override;
  void set(double value) override;
  double value() const;

 private:
  std::atomic<uint64_t> bits_{0};  // the bit pattern of 0.0 is all zeros
};

}  // namespace orrery::platform::metrics
