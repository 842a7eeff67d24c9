#pragma once
// Reading the arguments of "deck_player" calls. The lenient readers never fail: a missing element
// or one of another kind gives the default. The strict reads (`Required`) take an element only
// when it exists with exactly the stated kind.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/encodable_value.h"

namespace deck_player {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

inline const EncodableList* AsList(const EncodableValue& value) { return value.getIf<EncodableList>(); }
inline const EncodableMap* AsMap(const EncodableValue& value) { return value.getIf<EncodableMap>(); }

// The element at `index` when it exists with exactly the kind T, else null.
template <typename T>
const T* Required(const EncodableList& list, size_t index) {
  return index < list.size() ? list[index].getIf<T>() : nullptr;
}

// A 32-bit integer (sign-extended) or a 64-bit integer, else `fallback`.
int64_t ListIntAt(const EncodableList& list, size_t index, int64_t fallback);
bool ListBoolAt(const EncodableList& list, size_t index, bool fallback);
// A positive integer raises the revision clock and is returned; anything else is replaced by
// `fallback`, and zero takes the clock's next value.
uint64_t ListRevisionAt(const EncodableList& list, size_t index, uint64_t fallback);
// The integers of a 32-bit list, a 64-bit list (low 32 bits) or a list (other elements skipped).
std::vector<int32_t> ListIntVectorAt(const EncodableValue& value);

std::string MapStringAt(const EncodableMap& map, const std::string& key);
std::optional<std::string> MapOptionalStringAt(const EncodableMap& map, const std::string& key);
std::optional<int64_t> MapIntAt(const EncodableMap& map, const std::string& key);
int64_t MapPositiveIntAt(const EncodableMap& map, const std::string& key);

// 0xFFFF for a negative channel, 0 above 15, else the channel's bit.
constexpr uint64_t ChannelMask(int channel) {
  if (channel < 0) return 0xFFFF;
  if (channel > 15) return 0;
  return uint64_t{1} << channel;
}

}  // namespace deck_player

namespace deck_player {

// Device and user information as text: bools "1"/"0", integers in decimal, doubles with six
// decimals, strings unchanged; other kinds are left out. Throws std::invalid_argument for a key
// that is not a string.
std::map<std::string, std::string> ToStringMap(const EncodableMap& map);

}  // namespace deck_player
