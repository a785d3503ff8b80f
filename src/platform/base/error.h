#pragma once

// The error vocabulary of the platform layers. A platform failure is an
// `Error` value: what failed, optionally the underlying failure it came from,
// and a code for the few cases a caller above must tell apart. The layers
// above turn an Error into their own error type in one place.

#include <cstdint>
#include <memory>
#include <string>

namespace orrery::platform {

// Anything that can stand behind an error: a failure of another component or
// an error of a layer above. Implementations are immutable once shared, so a
// shared one may be read from any thread.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

using SharedError = std::shared_ptr<const ErrorObject>;

// A foreign failure known only by its texts (an OS error, a library error).
// When `debug` is empty the debug text equals the display text.
SharedError make_error_object(std::string display, std::string debug = {});

enum class ErrorCode : uint8_t {
  // Any failure a caller handles as unexpected: `message` says what failed,
  // `source` (optional) is the failure behind it.
  Failed,
  // A lock whose holder failed while holding it; `resource` names the lock.
  LockPoisoned,
};

struct Error {
  explicit Error(std::string what, SharedError cause = nullptr)
      : message(std::move(what)), source(std::move(cause)) {}
  static Error lock_poisoned(std::string resource_name) {
    Error error{std::string()};
    error.code = ErrorCode::LockPoisoned;
    error.resource = std::move(resource_name);
    return error;
  }

  // The text the library shows for this failure, in the same words as the
  // error it becomes above: "Unexpected failure: <message>, source: None" (or
  // "Some(<debug of the source>)"), "Failed to acquire lock on <resource>".
  std::string display() const;

  ErrorCode code = ErrorCode::Failed;
  std::string message;
  SharedError source;
  std::string resource;
};

}  // namespace orrery::platform
