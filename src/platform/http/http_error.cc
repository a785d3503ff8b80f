/*
 * Turns HttpError values into text and creates shared errors: to_string gives a kind's enumerator
 * name, display builds the reader's sentence from one fixed phrase per kind, debug lays out every
 * field, and make_http_error wraps a new error in a pointer to const so one error object can be
 * shared by many results.
 */
#include "platform/http/http_error.h"

#include <fmt/format.h>

#include "platform/text/debug_quote.h"

namespace orrery::platform::http {

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return "Builder";
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Send: return "Send";
    case HttpErrorKind::Body: return "Body";
    case HttpErrorKind::InvalidResponse: return "InvalidResponse";
    case HttpErrorKind::ResponseTooLarge: return "ResponseTooLarge";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray integer.
  return "Unknown";
}

HttpError::HttpError(HttpErrorKind kind, std::string detail, bool timeout, int32_t library_code)
    : kind_(kind), timeout_(timeout), library_code_(library_code), detail_(std::move(detail)) {}

std::string HttpError::display() const {
  std::string_view what;
  switch (kind_) {
    case HttpErrorKind::Builder: what = "builder error"; break;
    case HttpErrorKind::Connect: what = "error connecting"; break;
    case HttpErrorKind::Send: what = "error sending request"; break;
    case HttpErrorKind::Body: what = "error reading response body"; break;
    case HttpErrorKind::InvalidResponse: what = "invalid response"; break;
    case HttpErrorKind::ResponseTooLarge: what = "response too large"; break;
  }
  // A timed-out request keeps its detail in parentheses, as in "error sending request: operation
  // timed out (the request's time limit is zero)".
  if (timeout_) return fmt::format("{}: operation timed out ({})", what, detail_);
  return fmt::format("{}: {}", what, detail_);
}

std::string HttpError::debug() const {
  return fmt::format("HttpError {{ kind: {}, timeout: {}, code: {}, detail: {} }}",
                     to_string(kind_), timeout_, library_code_, text::debug_quote(detail_));
}

SharedHttpError make_http_error(HttpErrorKind kind, std::string detail, bool timeout,
                                int32_t library_code) {
  return std::make_shared<const HttpError>(kind, std::move(detail), timeout, library_code);
}

}  // namespace orrery::platform::http
