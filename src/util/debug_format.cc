/*
 * Builds a record's debug text in one string: the constructor opens it, each `field` call appends
 * one pair, and `finish` closes it and moves it out.
 */
#include "util/debug_format.h"

#include <utility>

#include "platform/text/debug_quote.h"
#include "util/ingest_error.h"

namespace orrery::util {

DebugStruct::DebugStruct(std::string_view name) : out_(name) { out_ += " {"; }

DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
  out_ += empty_ ? " " : ", ";
  empty_ = false;
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  return *this;
}

std::string DebugStruct::finish() {
  // With no fields this gives `Name {}`, otherwise `Name { a: 1, b: 2 }`.
  out_ += empty_ ? "}" : " }";
  return std::move(out_);
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return platform::text::debug_optional(text, debug_quote);
}

}  // namespace orrery::util
