#pragma once

// Result<T, E>: a value or an error. Errors are values in this library; no
// exception crosses a module boundary. The platform layers use the default
// error `Error`; the layers above instantiate the same template with their own
// error type, and a Result converts to another whose value and error types it
// converts to (a platform Result becomes the caller's Result on return).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace orrery::platform {

template <class T, class E = Error>
class Result;

namespace detail {
template <class R>
inline constexpr bool kIsResult = false;
template <class T, class E>
inline constexpr bool kIsResult<Result<T, E>> = true;
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_convertible_v<U&&, E> &&
           std::is_constructible_v<T, U&&>)
      Result(U&& value)  // NOLINT(bugprone-forwarding-reference-overload): constrained
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <class G>
  requires(std::is_convertible_v<G&&, E> && !std::is_same_v<std::remove_cvref_t<G>, T>)
      Result(G&& error)  // NOLINT(bugprone-forwarding-reference-overload): constrained
      : v_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT
  // From a Result of another layer whose value and error convert to ours.
  template <class U, class F>
  requires(!std::is_same_v<Result<U, F>, Result> && !std::is_constructible_v<T, Result<U, F>&&> &&
           std::is_constructible_v<T, U&&> && std::is_convertible_v<F&&, E>)
      Result(Result<U, F>&& other)  // NOLINT
      : v_(other.ok() ? V(std::in_place_index<0>, std::move(other).value())
                      : V(std::in_place_index<1>, std::move(other).error())) {}
  template <class U, class F>
  requires(!std::is_same_v<Result<U, F>, Result> &&
           !std::is_constructible_v<T, const Result<U, F>&> &&
           std::is_constructible_v<T, const U&> && std::is_convertible_v<const F&, E>)
      Result(const Result<U, F>& other)  // NOLINT
      : v_(other.ok() ? V(std::in_place_index<0>, other.value())
                      : V(std::in_place_index<1>, other.error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  using V = std::variant<T, E>;
  V v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Written out rather than defaulted: `Status{}` and `return {}` would
  // otherwise zero the whole error's storage (a few hundred bytes) on every
  // success before marking it empty.
  Result() noexcept : error_(std::nullopt) {}
  template <class G>
  requires(std::is_convertible_v<G&&, E> && !detail::kIsResult<std::remove_cvref_t<G>>)
      Result(G&& error)  // NOLINT(bugprone-forwarding-reference-overload): constrained
      : error_(std::in_place, std::forward<G>(error)) {}  // NOLINT
  template <class F>
  requires(!std::is_same_v<F, E> && std::is_convertible_v<F&&, E>)
      Result(Result<void, F>&& other) {  // NOLINT
    if (!other.ok()) error_.emplace(std::move(other).error());
  }
  template <class F>
  requires(!std::is_same_v<F, E> && std::is_convertible_v<const F&, E>)
      Result(const Result<void, F>& other) {  // NOLINT
    if (!other.ok()) error_.emplace(other.error());
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E& error() & {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace orrery::platform
