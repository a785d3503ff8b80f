#pragma once

// ASCII case rules for protocol text (header names, error codes, media
// types): only A-Z and a-z change, every other byte stays as it is, so the
// result never depends on the process locale. Pure; safe from any thread.

#include <string_view>

namespace orrery::platform::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether `needle` occurs in `text`, ignoring the case of ASCII letters.
constexpr bool ascii_icontains(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace orrery::platform::text
