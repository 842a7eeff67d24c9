/*
 * Turns loosely typed call arguments into plain C++ values. The list and map readers test the
 * stored kind and fall back instead of failing, and the narrower readers build on the general
 * ones. Only the conversion to a string map throws, and only over a key.
 */
#include "method_args.h"

#include <cstdio>
#include <stdexcept>

#include "playback_revision.h"

namespace deck_player {

namespace {

// The buffer holds any double: the largest needs 309 digits, a point, six decimals and perhaps a
// sign, 317 characters in all.
std::string FixedSix(double value) {
  char text[512];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

}  // namespace

int64_t ListIntAt(const EncodableList& list, size_t index, int64_t fallback) {
  if (index >= list.size()) return fallback;
  if (const auto* v = list[index].getIf<int32_t>()) return *v;
  if (const auto* v = list[index].getIf<int64_t>()) return *v;
  return fallback;
}

bool ListBoolAt(const EncodableList& list, size_t index, bool fallback) {
  const bool* v = Required<bool>(list, index);
  return v ? *v : fallback;
}

// The inner default of 0 makes a missing element, another kind, zero and a negative number all
// take the fallback, which then passes through the clock like a given value.
uint64_t ListRevisionAt(const EncodableList& list, size_t index, uint64_t fallback) {
  const int64_t value = ListIntAt(list, index, 0);
  return NextPlaybackRevision(value > 0 ? static_cast<uint64_t>(value) : fallback);
}

// A value of any other kind gives an empty vector, the same as an empty list.
std::vector<int32_t> ListIntVectorAt(const EncodableValue& value) {
  if (const auto* v = value.getIf<std::vector<int32_t>>()) return *v;
  std::vector<int32_t> out;
  if (const auto* v = value.getIf<std::vector<int64_t>>()) {
    // Keeps the low 32 bits, so 4294967297 becomes 1.
    for (int64_t item : *v) out.push_back(static_cast<int32_t>(item));
  } else if (const auto* v = value.getIf<EncodableList>()) {
    // Skipped elements leave no gap: 1, "a", 3 gives 1, 3, so indexes may shift.
    for (const EncodableValue& item : *v) {
      if (const auto* i = item.getIf<int32_t>())
        out.push_back(*i);
      else if (const auto* l = item.getIf<int64_t>())
        out.push_back(static_cast<int32_t>(*l));
    }
  }
  return out;
}

// A missing key, another kind and an empty string look the same here; the optional reader tells
// the last one apart.
std::string MapStringAt(const EncodableMap& map, const std::string& key) {
  return MapOptionalStringAt(map, key).value_or(std::string());
}

std::optional<std::string> MapOptionalStringAt(const EncodableMap& map, const std::string& key) {
  auto it = map.find(EncodableValue(key));
  if (it == map.end()) return std::nullopt;
  if (const auto* text = it->second.getIf<std::string>()) return *text;
  return std::nullopt;
}

std::optional<int64_t> MapIntAt(const EncodableMap& map, const std::string& key) {
  auto it = map.find(EncodableValue(key));
  if (it == map.end()) return std::nullopt;
  if (const auto* v = it->second.getIf<int32_t>()) return *v;
  if (const auto* v = it->second.getIf<int64_t>()) return *v;
  return std::nullopt;
}

// Zero stands for missing, wrong kind, zero and negative alike.
int64_t MapPositiveIntAt(const EncodableMap& map, const std::string& key) {
  const std::optional<int64_t> value = MapIntAt(map, key);
  return value && *value > 0 ? *value : 0;
}

}  // namespace deck_player

namespace deck_player {

std::map<std::string, std::string> ToStringMap(const EncodableMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : map) {
    const auto* name = key.getIf<std::string>();
    // One bad key discards the whole result, while a value of an unsupported kind merely leaves
    // its key out.
    if (!name) throw std::invalid_argument("a key is not a string: " + key.toDebugString());
    if (const auto* v = value.getIf<bool>())
      out[*name] = *v ? "1" : "0";
    else if (const auto* v = value.getIf<int32_t>())
      out[*name] = std::to_string(*v);
    else if (const auto* v = value.getIf<int64_t>())
      out[*name] = std::to_string(*v);
    else if (const auto* v = value.getIf<double>())
      out[*name] = FixedSix(*v);
    else if (const auto* v = value.getIf<std::string>())
      out[*name] = *v;
  }
  return out;
}

}  // namespace deck_player
