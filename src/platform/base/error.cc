/*
 * Formats platform Errors as text and wraps foreign failures known only by their texts into
 * shared, immutable ErrorObjects.
 */
#include "platform/base/error.h"

#include <fmt/format.h>

#include "platform/text/debug_quote.h"

namespace orrery::platform {

namespace {

class TextErrorObject final : public ErrorObject {
 public:
  TextErrorObject(std::string display, std::string debug)
      : display_(std::move(display)), debug_(std::move(debug)) {}
  std::string display() const override { return display_; }
  // An empty debug text falls back to the display text, so callers may pass only one text.
  std::string debug() const override { return debug_.empty() ? display_ : debug_; }

 private:
  std::string display_;
  std::string debug_;
};

}  // namespace

std::string Error::display() const {
  // A poisoned lock's text uses only `resource`; `message` and `source` are ignored for this code.
  if (code == ErrorCode::LockPoisoned) return fmt::format("Failed to acquire lock on {}", resource);
  return fmt::format("Unexpected failure: {}, source: {}", message,
                     text::debug_optional(source, [](const auto& s) { return s.debug(); }));
}

SharedError make_error_object(std::string display, std::string debug) {
  return std::make_shared<TextErrorObject>(std::move(display), std::move(debug));
}

}  // namespace orrery::platform
