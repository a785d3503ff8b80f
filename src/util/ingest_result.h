#pragma once

// Result<T>: a value or an IngestError. Errors are values in this library; no
// exception crosses a module boundary. The same template as the platform's
// Result, with IngestError as its error: a platform Result converts to it (its
// error mapped by IngestError's constructor from platform::Error).

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.h"
#include "util/ingest_error.h"

namespace orrery::util {

template <class T>
using Result = platform::Result<T, IngestError>;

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

// Same for a platform failure, first taken as the IngestError it maps to.
template <class T>
Result<T> map_unexpected_error(platform::Result<T> result, std::string_view context) {
  return map_unexpected_error(Result<T>(std::move(result)), context);
}

// Same for a failure known as an error object.
inline IngestError map_unexpected_error(SharedError failure, std::string_view context) {
  return IngestError::fatal(std::string(context), std::move(failure));
}

}  // namespace orrery::util
