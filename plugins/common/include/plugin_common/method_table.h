#pragma once
// A channel's methods in one table, found by the hash of their names (method_hash.h). `Entry` is
// the channel's own row (what a method takes and how it runs) with `name` and `hash` members.
// Methods are told apart by hash alone, so each table checks at compile time that its hashes
// differ: static_assert(kMethods.hashesDistinct()).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace plugin_common {

template <class Entry, size_t N>
class MethodTable {
 public:
  constexpr explicit MethodTable(const std::array<Entry, N>& entries) : entries_(entries) {}

  // Null when no method has this hash.
  constexpr const Entry* find(uint32_t hash) const {
    for (const Entry& entry : entries_)
      if (entry.hash == hash) return &entry;
    return nullptr;
  }
  constexpr std::span<const Entry> all() const { return entries_; }
  static constexpr size_t size() { return N; }

  constexpr bool hashesDistinct() const {
    for (size_t i = 0; i < N; ++i)
      for (size_t j = i + 1; j < N; ++j)
        if (entries_[i].hash == entries_[j].hash) return false;
    return true;
  }

 private:
  std::array<Entry, N> entries_;
};

}  // namespace plugin_common
