/*
 * Classifies failed object-store requests and shapes their messages and URL paths. Each StoreError
 * factory fixes a kind and decides whether it is transient. A request error never is; transport
 * and status errors follow is_transient_transport and is_transient_status; for credentials and
 * answer errors the caller decides. The short-token check keeps anything but a plain error code
 * out of messages and out of the AttemptFailure handed to the retry loop. encode_object_path
 * splits a name at slashes and encodes each piece through encode_component.
 */
#include "platform/objstore/store_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/http_response.h"
#include "platform/text/debug_quote.h"
#include "platform/text/percent_encode.h"

namespace orrery::platform::objstore {
namespace {

// A code of 1 to 64 bytes, each accepted by text::is_unreserved_byte; anything else, empty
// included, counts as no code.
bool is_short_token(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return platform::text::is_unreserved_byte(static_cast<unsigned char>(c));
  });
}

}  // namespace

bool is_transient_status(uint16_t status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
  }
}

bool is_transient_transport(const http::HttpError& error) {
  using http::HttpErrorKind;
  switch (error.kind()) {
    case HttpErrorKind::Connect:
    case HttpErrorKind::Send:
    case HttpErrorKind::Body: return true;
    default: return false;
  }
}

std::string status_text(uint16_t status, std::optional<std::string_view> code) {
  std::string text =
      "HTTP status " + std::to_string(status) + " " + std::string(http::status_reason(status));
  // A code that fails the token test is dropped silently, leaving only the status and its reason
  // phrase.
  if (code && is_short_token(*code)) {
    text += ", error code ";
    text += *code;
  }
  return text;
}

std::string encode_component(std::string_view text) {
  return platform::text::encode_path_component(text);
}

std::string encode_object_path(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    // With no slash left, the segment runs to the end of the name. Example: "a//b/" yields "a",
    // "", "b", "" and comes out as "a//b/", since empty segments add nothing but their slashes
    // stay.
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) out += encode_component(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

StoreError::StoreError(Kind kind, bool transient, std::string message)
    : kind_(kind), transient_(transient), message_(std::move(message)) {}

SharedStoreError StoreError::request(http::SharedHttpError cause) {
  auto error = std::make_shared<StoreError>(Kind::Request, false, cause->display());
  error->cause_ = std::move(cause);
  return error;
}

SharedStoreError StoreError::transport(http::SharedHttpError cause) {
  auto error = std::make_shared<StoreError>(Kind::Transport, is_transient_transport(*cause),
                                            cause->display());
  // The cause is kept so that kind_name can report the transport's own kind, or a timeout.
  error->cause_ = std::move(cause);
  return error;
}

SharedStoreError StoreError::status(uint16_t status, std::optional<std::string_view> code) {
  auto error = std::make_shared<StoreError>(Kind::Status, is_transient_status(status),
                                            status_text(status, code));
  error->status_ = status;
  // Stored under the same token test as the message, so attempt_failure never carries a code that
  // the message left out.
  if (code && is_short_token(*code)) error->code_ = std::string(*code);
  return error;
}

SharedStoreError StoreError::credentials(std::string message, bool transient) {
  return std::make_shared<StoreError>(Kind::Credentials, transient, std::move(message));
}

SharedStoreError StoreError::answer(std::string message, bool transient) {
  return std::make_shared<StoreError>(Kind::Answer, transient, std::move(message));
}

std::string_view StoreError::kind_name() const {
  switch (kind_) {
    case Kind::Request: return "Request";
    case Kind::Transport:
      // The timeout test comes first, so a timed-out cause reports "Timeout" whatever its
      // transport kind.
      if (cause_ && cause_->is_timeout()) return "Timeout";
      return cause_ ? http::to_string(cause_->kind()) : std::string_view("Transport");
    case Kind::Status: return "Status";
    case Kind::Credentials: return "Credentials";
    case Kind::Answer: return "Answer";
  }
  return "Unknown";
}

AttemptFailure StoreError::attempt_failure() const {
  // code views this error's code_, so the AttemptFailure must not outlive the StoreError it came
  // from.
  return AttemptFailure{
      .transient = transient_, .kind = kind_name(), .status = status_, .code = code_};
}

std::string StoreError::display() const { return message_; }

std::string StoreError::debug() const {
  // Leaves out the error code and the cause; the message passes through debug_quote.
  return fmt::format("StoreError {{ kind: {}, transient: {}, status: {}, message: {} }}",
                     kind_name(), transient_, status_, text::debug_quote(message_));
}

}  // namespace orrery::platform::objstore
