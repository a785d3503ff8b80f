#pragma once

// A registry of one metric kind for recorders: a map from key to a shared
// storage cell. A key is entered once and then stays; registering it again
// returns the same cell, so every handle of a key updates the same storage.
//
// Locking: `mutex_` guards `cells_`. A lookup takes the shared (read) lock;
// the first registration of a key takes the exclusive lock and inserts. Cells
// themselves are updated through their handles without this lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/metrics/key.h"

namespace orrery::platform::metrics {

template <class Cell>
class CellMap {
 public:
  using Entries = std::unordered_map<Key, std::shared_ptr<Cell>, KeyHash>;

  // The cell of `key`, made with `make()` (returning std::shared_ptr<Cell>) on
  // first use. `make` runs under the exclusive lock and must not call back
  // into this map. Any thread.
  template <class Make>
  std::shared_ptr<Cell> get_or_create(const Key& key, Make&& make) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = cells_.find(key); it != cells_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    auto [it, inserted] = cells_.try_emplace(key);
    if (inserted) it->second = std::forward<Make>(make)();
    return it->second;
  }

  // A copy of the current entries (the cells are shared, not copied). Any thread.
  Entries snapshot() const {
    std::shared_lock lock(mutex_);
    return cells_;
  }

  // Removes, under the exclusive lock, every entry for which
  // `pred(key, cell)` (cell: const std::shared_ptr<Cell>&) is true; returns
  // how many. `pred` must not call back into this map. Any thread.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::unique_lock lock(mutex_);
    return std::erase_if(cells_,
                         [&](const auto& entry) { return pred(entry.first, entry.second); });
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return cells_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  Entries cells_;
};

}  // namespace orrery::platform::metrics
