#pragma once
// The dispatch key of the plugins' method channels: over the name's bytes from the last to the
// first, value = value * 33 xor c (c a signed byte widened), starting at 3481, modulo 2^32. A name
// counts up to its first zero byte. Methods are told apart by this hash only, so every table
// checks at compile time that its names hash apart.
#include <cstdint>
#include <string_view>

namespace plugin_common {

constexpr uint32_t methodHash(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  uint32_t value = 3481;
  for (size_t i = name.size(); i-- > 0;)
    value = (value * 33u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[i])));
  return value;
}

}  // namespace plugin_common
