#pragma once

// Snapshot channel: a latest-value channel for small, trivially copyable
// records that are read far more often than they are written (a figure read
// on every append, refreshed every few milliseconds or seconds).
//
//   auto [tx, rx] = snapshot_channel<Info>(first);
//   tx.send(next);                  // any thread
//   Info now = rx.borrow();         // any thread: no lock, no allocation
//   Head h = rx.borrow_prefix<Head>();  // only the first fields
//
// A read copies the latest value without taking a lock and without
// allocating: the value lives in two slots, each guarded by a sequence
// number. The sender writes the slot that readers are not directed to, then
// directs them to it, so a sender that is preempted mid-write never holds a
// reader up; a read retries only when two sends overlap it, and reads never
// go back to an older value than one already read. Every word is
// accessed atomically, so there is no data race in the language's sense.
//
// Thread contract: senders and receivers may be copied, sent from and read
// from any thread at once; sends are serialised among themselves by
// `send_mu`, which readers never touch.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace orrery::platform {

namespace detail {

template <class T>
class SnapshotShared {
 public:
  static_assert(std::is_trivially_copyable_v<T>, "a snapshot is copied word by word");
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

  explicit SnapshotShared(const T& initial) {
    store_words(slots_[0], initial);
    slots_[0].seq.store(done_seq(0), std::memory_order_relaxed);
  }

  T load() const {
    std::array<uint64_t, kWords> words;
    load_words(kWords, words.data());
    T out;
    std::memcpy(static_cast<void*>(&out), words.data(), sizeof(T));
    return out;
  }

  // Copies the first `count` (at most kWords) words of the latest value.
  void load_words(std::size_t count, uint64_t* out) const {
    for (;;) {
      const uint64_t version = version_.load(std::memory_order_acquire);
      const Slot& slot = slots_[version & 1];
      const uint64_t before = slot.seq.load(std::memory_order_acquire);
      // The slot must still hold exactly this version: a slot already
      // rewritten with a later one may be newer than the published version,
      // and returning it would let a following read go back in time.
      if (before != done_seq(version)) continue;
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = slot.words[i].load(std::memory_order_relaxed);
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.seq.load(std::memory_order_relaxed) != before) continue;
      return;
    }
  }

  void store(const T& value) {
    std::lock_guard lock(send_mu_);
    const uint64_t next = version_.load(std::memory_order_relaxed) + 1;
    Slot& slot = slots_[next & 1];
    slot.seq.store(done_seq(next) - 1, std::memory_order_relaxed);  // odd: being written
    std::atomic_thread_fence(std::memory_order_release);
    store_words(slot, value);
    slot.seq.store(done_seq(next), std::memory_order_release);
    version_.store(next, std::memory_order_release);
  }

  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  std::atomic<std::size_t> receivers{1};

 private:
  // A slot's sequence number once it holds `version` completely (even);
  // one less (odd) while that version is being written into it.
  static constexpr uint64_t done_seq(uint64_t version) { return 2 * version + 2; }

  struct Slot {
    std::atomic<uint64_t> seq{0};
    std::array<std::atomic<uint64_t>, kWords> words{};
  };

  static void store_words(Slot& slot, const T& value) {
    std::array<uint64_t, kWords> words{};
    std::memcpy(words.data(), static_cast<const void*>(&value), sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) {
      slot.words[i].store(words[i], std::memory_order_relaxed);
    }
  }

  std::mutex send_mu_;
  std::atomic<uint64_t> version_{0};  // the latest value is in slots_[version_ & 1]
  std::array<Slot, 2> slots_;
};

}  // namespace detail

template <class T>
class SnapshotReceiver {
 public:
  SnapshotReceiver(const SnapshotReceiver& other) : shared_(other.shared_) {
    shared_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  SnapshotReceiver& operator=(const SnapshotReceiver& other) {
    if (this != &other) {
      SnapshotReceiver copy(other);
      std::swap(shared_, copy.shared_);
    }
    return *this;
  }
  SnapshotReceiver(SnapshotReceiver&&) noexcept = default;
  SnapshotReceiver& operator=(SnapshotReceiver&& other) noexcept {
    if (this != &other) {
      SnapshotReceiver gone(std::move(*this));
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~SnapshotReceiver() {
    if (shared_) shared_->receivers.fetch_sub(1, std::memory_order_acq_rel);
  }

  // A copy of the latest value. Never waits for a sender.
  T borrow() const { return shared_->load(); }
  // A copy of only the leading bytes of the latest value, for a reader that
  // needs just the first few fields of a large record: `Prefix` must lay out
  // exactly as T's first members (the caller checks with offsetof). Copies
  // sizeof(Prefix) rounded up to whole words; never waits, never allocates.
  template <class Prefix>
  Prefix borrow_prefix() const {
    static_assert(std::is_trivially_copyable_v<Prefix>, "a prefix is copied word by word");
    static_assert(sizeof(Prefix) <= sizeof(T), "a prefix is part of the value");
    constexpr std::size_t kPrefixWords = (sizeof(Prefix) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    std::array<uint64_t, kPrefixWords> words;
    shared_->load_words(kPrefixWords, words.data());
    Prefix out;
    std::memcpy(static_cast<void*>(&out), words.data(), sizeof(Prefix));
    return out;
  }
  // Number of values sent so far (0 for the initial value).
  uint64_t version() const { return shared_->version(); }

 private:
  template <class U>
  friend class SnapshotSender;
  explicit SnapshotReceiver(std::shared_ptr<detail::SnapshotShared<T>> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::SnapshotShared<T>> shared_;
};

template <class T>
class SnapshotSender {
 public:
  // Makes a channel holding `initial`, with one receiver.
  static std::pair<SnapshotSender, SnapshotReceiver<T>> create(const T& initial) {
    auto shared = std::make_shared<detail::SnapshotShared<T>>(initial);
    return {SnapshotSender(shared), SnapshotReceiver<T>(shared)};
  }

  // Stores `value` as the latest. Returns false, storing nothing, when no
  // receiver is left.
  bool send(const T& value) {
    if (shared_->receivers.load(std::memory_order_acquire) == 0) return false;
    shared_->store(value);
    return true;
  }
  // A new receiver of the same channel.
  SnapshotReceiver<T> subscribe() const {
    shared_->receivers.fetch_add(1, std::memory_order_relaxed);
    return SnapshotReceiver<T>(shared_);
  }
  std::size_t receiver_count() const { return shared_->receivers.load(std::memory_order_acquire); }

 private:
  explicit SnapshotSender(std::shared_ptr<detail::SnapshotShared<T>> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::SnapshotShared<T>> shared_;
};

// The text of a send refused because no receiver is left.
inline constexpr const char* kSnapshotChannelClosed = "channel closed";

template <class T>
std::pair<SnapshotSender<T>, SnapshotReceiver<T>> snapshot_channel(const T& initial) {
  return SnapshotSender<T>::create(initial);
}

}  // namespace orrery::platform
