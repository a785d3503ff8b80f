#pragma once

// The quoted form of a text in debug output and error texts. Pure; safe from
// any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace orrery::platform::text {

// Debug text of a string: quoted, with \" \\ \t \r \n \0 escapes,
// \u{hex} for every other non-printable character and \xNN for each byte
// that is not UTF-8.
std::string debug_quote(std::string_view text);

// How an optional shows in debug output: `Some(<render(*value)>)` for a
// present `value` (an optional or a pointer), `None` otherwise.
template <class Value, class Render>
std::string debug_optional(const Value& value, Render&& render) {
  if (!value) return "None";
  return "Some(" + std::string(render(*value)) + ")";
}

// How a map shows in debug output: `{"key": <render(value)>, ...}` in the
// map's order, each key quoted as `debug_quote` does.
template <class Map, class Render>
std::string debug_map(const Map& map, Render&& render) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key);
    out += ": ";
    out += render(value);
  }
  return out + "}";
}

// Text read from outside, for a log line: the escapes of `debug_quote`
// (a backslash doubled too) and \xNN for each byte that is not UTF-8,
// without the surrounding quotes ('"' stays as it is); at most `max_bytes`
// long, cut only between characters. `shown` receives how many bytes of
// `text` it shows.
std::string escape_for_log(std::string_view text, std::size_t max_bytes, std::size_t& shown);

// Most bytes of outside text that `loggable_text` shows.
inline constexpr std::size_t kLoggableTextLimit = 512;

// Text read from outside (an answer's body, a member of it), fit for an
// error's text or a log line: `escape_for_log` to at most
// `kLoggableTextLimit` bytes, followed by "... [N bytes cut]" when bytes of
// `text` were left out, so that it can neither forge lines nor flood a log.
std::string loggable_text(std::string_view text);

}  // namespace orrery::platform::text
