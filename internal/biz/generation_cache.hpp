// Values built from a read of the store (an encoded list, a looked-up
// record), kept under a key for as long as the store's generation stays the
// one taken before that read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velkor::biz {

/// A bounded map from keys to values of one store generation each. Holds at
/// most `max_entries` entries and `max_bytes` bytes of values (a value larger
/// than a quarter of that is not kept); the least recently used go first.
/// Once a value of generation `g` is kept, every entry of an older
/// generation goes, as none of them can be current again. Thread-safe.
template <class V>
class GenerationCache {
 public:
  explicit GenerationCache(std::size_t max_entries = 256, std::size_t max_bytes = 8u << 20)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  GenerationCache(const GenerationCache&) = delete;
  GenerationCache& operator=(const GenerationCache&) = delete;

  /// The value kept under `key` when it was built at `generation`, else null.
  std::shared_ptr<const V> Find(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (it->second.generation < generation) {  // never current again
      bytes_ -= it->second.bytes;
      entries_.erase(it);
      return nullptr;
    }
    if (it->second.generation != generation) return nullptr;
    it->second.used = ++clock_;
    return it->second.value;
  }

  /// Whether a value of `bytes` bytes would be kept at all.
  bool Takes(std::size_t bytes) const { return max_entries_ > 0 && bytes <= max_bytes_ / 4; }

  /// Keeps `value` (of about `bytes` bytes) under `key`, built from a read
  /// that started after the store's generation was `generation`. An entry of
  /// a later generation under the same key stays.
  void Keep(const std::string& key, std::uint64_t generation, std::shared_ptr<const V> value,
            std::size_t bytes) {
    if (!Takes(bytes)) return;
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.generation < generation) {
        bytes_ -= it->second.bytes;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (entries_.contains(key)) return;  // of this generation or a later one
    while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + bytes > max_bytes_)) {
      EvictLeastRecentlyUsed();
    }
    bytes_ += bytes;
    entries_[key] = Entry{generation, std::move(value), bytes, ++clock_};
  }

  std::size_t Entries() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  std::size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::shared_ptr<const V> value;
    std::size_t bytes = 0;
    std::uint64_t used = 0;
  };

  void EvictLeastRecentlyUsed() {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace velkor::biz
