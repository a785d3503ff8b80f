#pragma once

// What the Azure Blob Storage and Google Cloud Storage clients share: the
// error of a failed request with its classification as transient (408, 429
// and 5xx gateway answers, failures before a complete answer), the text of
// an error answer, and the encoding of names into URLs.
//
// Thread contract: a StoreError is immutable once made and may be shared
// across threads; the functions are pure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http_error.h"
#include "platform/objstore/upload_retry.h"

namespace orrery::platform::objstore {

// 408, 429, 500, 502, 503 and 504: answers a later attempt may turn.
bool is_transient_status(uint16_t status);
// No answer arrived (connect, send, cut body, time limit): worth another try.
bool is_transient_transport(const http::HttpError& error);

// Text of a failed answer: "HTTP status 404 Not Found", with the service's
// error code appended (", error code X") when `code` is a short token. Never
// a header value other than that code, never the body.
std::string status_text(uint16_t status, std::optional<std::string_view> code);

// A name as one URL path segment or query value: letters, digits, "-", "_"
// and "." stay, every other byte becomes %XX; "." and ".." are sent as %2E
// and %2E%2E so that no URL handling resolves them as dot segments.
std::string encode_component(std::string_view text);

// A slash-separated object name as URL path segments: each segment
// percent-encoded on its own (so "." and ".." stay names), the slashes kept,
// empty segments kept.
std::string encode_object_path(std::string_view name);

class StoreError final : public ErrorObject {
 public:
  enum class Kind : uint8_t {
    // The request could not be built. Not transient.
    Request,
    // No complete answer (the cause says why); transient for a failed
    // connect or send and a body cut short.
    Transport,
    // The service answered with an error status; transient as
    // `is_transient_status` says.
    Status,
    // The authorization of the request could not be had.
    Credentials,
    // A success answer whose body cannot be read or used.
    Answer,
  };

  static std::shared_ptr<const StoreError> request(http::SharedHttpError cause);
  static std::shared_ptr<const StoreError> transport(http::SharedHttpError cause);
  // `code` is the service's error code header, when it sent one.
  static std::shared_ptr<const StoreError> status(uint16_t status,
                                                  std::optional<std::string_view> code);
  static std::shared_ptr<const StoreError> credentials(std::string message, bool transient);
  static std::shared_ptr<const StoreError> answer(std::string message, bool transient);

  Kind kind() const { return kind_; }
  bool transient() const { return transient_; }
  // Status errors only (0 otherwise).
  uint16_t status() const { return status_; }
  // "Request", "Status", "Credentials", "Answer"; for a transport failure the
  // transport's own kind ("Connect", "Send", "Body", ...) or "Timeout".
  std::string_view kind_name() const;
  // What the retry loop needs to decide and to log.
  AttemptFailure attempt_failure() const;

  // The message: the cause's text, or the status text, or the message given.
  std::string display() const override;
  std::string debug() const override;

  StoreError(Kind kind, bool transient, std::string message);

 private:
  Kind kind_;
  bool transient_;
  std::string message_;
  uint16_t status_ = 0;
  std::string code_;
  http::SharedHttpError cause_;
};

using SharedStoreError = std::shared_ptr<const StoreError>;

}  // namespace orrery::platform::objstore
