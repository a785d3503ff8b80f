#pragma once

// Integer arithmetic that stops at the type's limits instead of overflowing,
// for counters and deadlines fed by outside values. Pure; safe from any
// thread.

#include <concepts>
#include <limits>
#include <type_traits>

namespace orrery::platform {

// `a + b`, held at the type's maximum (or minimum, for a negative `b`). The
// type is the first operand's; `b` converts to it.
template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

}  // namespace orrery::platform
