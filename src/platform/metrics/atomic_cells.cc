/*
 * Implements the counter and gauge cells with relaxed atomics; the gauge adds doubles by swapping
 * whole bit patterns in a compare-and-swap loop.
 */
#include "platform/metrics/atomic_cells.h"

#include <bit>

namespace orrery::platform::metrics {

void AtomicCounter::increment(uint64_t value) {
  value_.fetch_add(value, std::memory_order_relaxed);
}

void AtomicCounter::absolute(uint64_t value) {
  uint64_t current = value_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the loop ends once the stored value is at least value,
  // e.g. stored 7 and given 5 writes nothing.
  while (current < value &&
         !value_.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void AtomicGauge::increment(double value) {
  uint64_t current = bits_.load(std::memory_order_relaxed);
  // On failure current is refreshed and the sum recomputed, so concurrent additions are not lost.
  while (!bits_.compare_exchange_weak(
      current, std::bit_cast<uint64_t>(std::bit_cast<double>(current) + value),
      std::memory_order_relaxed)) {
  }
}

void AtomicGauge::decrement(double value) { increment(-value); }

void AtomicGauge::set(double value) {
  bits_.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed);
}

double AtomicGauge::value() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

}  // namespace orrery::platform::metrics
