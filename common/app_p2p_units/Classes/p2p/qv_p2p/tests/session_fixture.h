#pragma once
// The engine in this test process, in a network namespace of its own, with simulated rendezvous
// servers and engine cameras as child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine_sims.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/tests/engine_fixture.h"

namespace qvtest {

inline const char* const kDevice = "TEST-12345678-ASFNP";
inline const char* const kPassword = "pw-Camera1";
inline const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
inline const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  struct Report {
    int session, status, socket;
    void* token;
  };
  std::vector<Report> reports;
  std::vector<std::pair<std::string, std::string>> addresses;

  bool has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
    reports.clear();
    addresses.clear();
  }
};

inline Captured& captured() {
  static Captured c;
  return c;
}

// Polls a condition every 10 ms (for work of the engine's threads and the child processes).
template <typename F>
bool waitFor(F f, int timeoutMs = 5000) {
  return eventually(f, timeoutMs);
}

// A field of session `id` as the engine's threads left it (read under the session lock), or -1 once
// the session is gone: the tests move the engine's clock on once a pass has done its work.
template <typename F>
int sessionField(int id, F field) {
  qv_session* s = _se_get(id);
  if (!s) return -1;
  int value;
  {
    std::lock_guard lock(s->lock);
    value = int(field(s));
  }
  _se_put(s);
  return value;
}

class EngineWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
    setenv(qv::kConfigEnv, testConfigPath().c_str(), 1);
    captured().clear();
    qv_p2p_hooks hooks{};
    hooks.log = [](int, const char* text) {
      std::lock_guard lock(captured().mu);
      captured().lines.emplace_back(text);
    };
    hooks.connect_result = [](int session, int status, int socket, void* token) {
      std::lock_guard lock(captured().mu);
      captured().reports.push_back({session, status, socket, token});
    };
    hooks.server_addresses = [](const char* did, const char* ips) {
      std::lock_guard lock(captured().mu);
      captured().addresses.emplace_back(did, ips);
    };
    ASSERT_EQ(QVP2P_SetHooks(&hooks), 0);
    ASSERT_EQ(QVP2P_Initialize(testConfig().engineInitString.c_str()), 0);
  }
  void TearDown() override {
    if (qv_eng().initialized) QVP2P_DeInitialize();
  }

  const std::string& init() { return testConfig().engineInitString; }

  // Both rendezvous servers of the test deployment (127.0.0.2 and 127.0.0.3).
  // Callers wrap these in ASSERT_NO_FATAL_FAILURE.
  void startServers() {
    ASSERT_TRUE(engine_sims::startServer(server2, kServerExe, testConfigPath(), "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3, kServerExe, testConfigPath(), "127.0.0.3"));
  }
  void startCamera(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(engine_sims::startCamera(camera, kCameraExe, testConfigPath(), {{kDevice, kPassword}}, extra));
  }
  // The servers know the camera (it registers once a second).
  void awaitRegistered() {
    ASSERT_TRUE(waitFor([&] { return !server2.events("register").empty() && !server3.events("register").empty(); }));
  }

  engine_sims::SimProcess server2, server3, camera;
};

// Connect modes by the application's connect types: 126 -> 0, 63 -> 1 (LAN only), 123 -> 4.
inline constexpr int kModeDefault = 0, kModeLan = 1, kModeServers = 4;

// The 8-byte command header and a CGI text, as the client units write channel 0.
inline std::string cgiRequest(const std::string& text) {
  std::string out(8, '\0');
  out[0] = 0x01;
  out[1] = 0x0A;
  out[4] = char(text.size() & 0xFF);
  out[5] = char(text.size() >> 8);
  return out + text;
}

}  // namespace qvtest
