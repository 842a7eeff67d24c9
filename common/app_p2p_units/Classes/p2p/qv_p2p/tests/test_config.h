/*
 * Loads the deployment file named by testConfigPath() and derives the key material from it, each
 * once per process: testKeys() calls testConfig(), so a file that does not load surfaces as a
 * runtime_error from whichever of the two is called first.
 */
#pragma once
// The project's fixed test deployment (loopback only); golden vectors are built with it.
#include <string>

#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"

namespace qvtest {

inline std::string testConfigPath() { return std::string(TVV_SOURCE_DIR) + "/testing/p2p_cfg/test_deployment.conf"; }

inline const qv::EngineConfig& testConfig() {
  static const qv::EngineConfig cfg = [] {
    qv::EngineConfig c;
    std::string error;
    if (!qv::loadConfig(testConfigPath(), c, error)) throw std::runtime_error(error);
    return c;
  }();
  return cfg;
}

inline const qv_key_material& testKeys() {
  // A throw leaves the static unset, so the next call tries again.
  static const qv_key_material km = [] {
    qv_key_material k{};
    if (!qv_key_material_build(testConfig(), k)) throw std::runtime_error("bad test keys");
    return k;
  }();
  return km;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace qvtest
