#pragma once

// Result<T>: a value or an IngestError. Errors are values in this library; no
// exception crosses a module boundary.

#include <cassert>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/ingest_error.h"

namespace orrery::util {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_constructible_v<IngestError, U &&> && std::is_constructible_v<T, U &&>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <class E>
    requires(std::is_constructible_v<IngestError, E &&> &&
             !std::is_same_v<std::remove_cvref_t<E>, T>)
  Result(E&& error) : v_(std::in_place_index<1>, std::forward<E>(error)) {}  // NOLINT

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

  const IngestError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  IngestError& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  IngestError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, IngestError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  template <class E>
    requires std::is_constructible_v<IngestError, E &&>
  Result(E&& error) : error_(std::in_place, std::forward<E>(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const IngestError& error() const& {
    assert(!ok());
    return *error_;
  }
  IngestError& error() & {
    assert(!ok());
    return *error_;
  }
  IngestError&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<IngestError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// Turns a failure of another component into `Fatal` whose message is the
// context text and whose source is the failure. On success, passes the value
// through untouched.
template <class T>
Result<T> map_unexpected_error(Result<T> result, std::string_view context) {
  if (result.ok()) return result;
  return IngestError::fatal(std::string(context), share_error(std::move(result).error()));
}

// Same for a failure known as an error object.
inline IngestError map_unexpected_error(SharedError failure, std::string_view context) {
  return IngestError::fatal(std::string(context), std::move(failure));
}

}  // namespace orrery::util
