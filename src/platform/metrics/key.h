#pragma once

// Identity of one metric: its name and an ordered list of (label, value) text
// pairs. Two keys are equal only when the name and every pair, in order, are
// equal. Keys are immutable; the hash is computed once at construction.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orrery::platform::metrics {

struct Label {
  std::string key;
  std::string value;

  friend bool operator==(const Label&, const Label&) = default;
  friend std::strong_ordering operator<=>(const Label&, const Label&) = default;
};

class Key {
 public:
  explicit Key(std::string name, std::vector<Label> labels = {});

  const std::string& name() const { return name_; }
  const std::vector<Label>& labels() const { return labels_; }
  std::size_t hash() const { return hash_; }

  friend bool operator==(const Key& a, const Key& b) {
    return a.hash_ == b.hash_ && a.name_ == b.name_ && a.labels_ == b.labels_;
  }
  // Orders by name, then by the label list (lexicographically).
  friend std::strong_ordering operator<=>(const Key& a, const Key& b);

 private:
  std::string name_;
  std::vector<Label> labels_;
  std::size_t hash_;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const { return key.hash(); }
};

}  // namespace orrery::platform::metrics

template <>
struct std::hash<orrery::platform::metrics::Key> {
  std::size_t operator()(const orrery::platform::metrics::Key& key) const { return key.hash(); }
};
