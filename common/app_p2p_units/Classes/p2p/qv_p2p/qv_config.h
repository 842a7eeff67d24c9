#pragma once
// The engine's deployment configuration: key material, init-string form, device-id letters and the
// network settings that must never be built into the program. One "key = value" text file; see
// testing/README.md (section "p2p_cfg") for the format and the default location.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Environment variable naming the configuration file; it wins over the default location.
inline constexpr const char* kConfigEnv = "TWK_QV_P2P_CONFIG";
// File name of the default configuration, looked up beside the library that holds the engine.
inline constexpr const char* kConfigFileName = "qv_p2p.conf";

struct EngineConfig {
  std::array<std::string, 5> k0Pieces;  // hexadecimal texts; their digest makes the init-string key
  std::array<std::string, 5> ivPieces;  // hexadecimal texts; their digest makes IV, salt and marker
  std::string initPrefix;               // 4 characters that open every init string
  std::string initTag;                  // 3 letters, field 1 of an init string
  std::string checkText;                // 5 characters closing the check-value digest
  std::string initKey;                  // key part appended to init strings (0..16 characters)
  uint32_t appNumber = 0;               // written into init strings by the generator
  std::string letterTable;              // 19 letters of the device-id check code
  std::string engineInitString;         // built-in init string of the own-engine backend
  std::string broadcastAddress = "255.255.255.255";
  std::vector<std::string> resolvers;  // DNS resolvers, at most 10 IPv4 addresses
  std::string accessPointAddress;      // device address used for access-point prefixes
  std::string accessPointPrefix;       // 4 characters, or empty for none
};

// Parses the text form; on failure returns false with one sentence in `error`.
bool parseConfig(std::string_view text, EngineConfig& out, std::string& error);
bool loadConfig(const std::string& path, EngineConfig& out, std::string& error);
std::string formatConfig(const EngineConfig& cfg);

// The file the engine reads: $TWK_QV_P2P_CONFIG when set, else qv_p2p.conf beside the library.
std::string configPath();

bool isIpv4Text(std::string_view text);

}  // namespace qv
