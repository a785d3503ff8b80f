#pragma once

// The debug form of a record: `Name { field: value, other: value }`, or
// `Name {}` without fields. Values arrive already rendered, so each record
// decides how its secrets show (for instance as "***").

#include <optional>
#include <string>
#include <string_view>

namespace orrery::util {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);

  // Appends `name: rendered`.
  DebugStruct& field(std::string_view name, std::string_view rendered);
  std::string finish();

 private:
  std::string out_;
  bool empty_ = true;
};

// `Some("text")` with the text quoted as `debug_quote` does, or `None`.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace orrery::util
