#include "platform/metrics/key.h"

#include <string_view>
#include <utility>

namespace orrery::platform::metrics {

namespace {

// Mixes each text separately (with its length), so that moving bytes from one
// text to its neighbour ("ab","c" against "a","bc") changes the hash.
std::size_t mix(std::size_t seed, std::string_view text) {
  std::size_t h = std::hash<std::string_view>{}(text) ^ (text.size() * 0x9e3779b97f4a7c15ULL);
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

Key::Key(std::string name, std::vector<Label> labels)
    : name_(std::move(name)), labels_(std::move(labels)) {
  std::size_t h = mix(labels_.size(), name_);
  for (const auto& label : labels_) {
    h = mix(h, label.key);
    h = mix(h, label.value);
  }
  hash_ = h;
}

std::strong_ordering operator<=>(const Key& a, const Key& b) {
  if (auto c = a.name_ <=> b.name_; c != 0) return c;
  return a.labels_ <=> b.labels_;
}

}  // namespace orrery::platform::metrics
