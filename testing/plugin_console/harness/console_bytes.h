/*
 * Converts raw bytes to the console's JSON byte object and back, using padded base64 with one
 * alphabet shared by both directions.
 */
#pragma once
// Byte lists as the plugin console writes them: {"$bytes": "<base64>"}.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace console_bytes {

inline const char *alphabet() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; }

inline nlohmann::json bytesJson(const std::string &bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += alphabet()[(v >> 18) & 63];
    out += alphabet()[(v >> 12) & 63];
    // Padding stands in for absent input bytes: the single byte 0x41 gives the indexes 16 and 16,
    // hence "QQ==".
    out += i + 1 < bytes.size() ? alphabet()[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet()[v & 63] : '=';
  }
  return {{"$bytes", out}};
}

inline std::vector<uint8_t> bytesOf(const nlohmann::json &value) {
  const std::string table = alphabet();
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : value.at("$bytes").get<std::string>()) {
    if (c == '=') break;
    bits = bits << 6 | uint32_t(table.find(c));
    // Emits a byte once eight bits are waiting. For "QQ==" count goes 6, 12, then 4, and 1040 >> 4
    // gives 0x41; the four bits left over are dropped.
    if ((count += 6) >= 8) out.push_back(uint8_t(bits >> (count -= 8)));
  }
  return out;
}

}  // namespace console_bytes
