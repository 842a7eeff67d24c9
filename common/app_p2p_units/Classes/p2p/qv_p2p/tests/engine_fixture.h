/*
 * Collects what the engine reports while a test runs: the hook functions append log lines and
 * connect results to static vectors, both under the one mutex of LogCapture. SetUp names the
 * configuration file and installs the hooks first, then a test calls start(), and TearDown stops
 * an engine that is still running. The engine's threads report at their own pace, so tests poll
 * with eventually for results that arrive later.
 */
#pragma once
// A started engine over the test deployment, with its log lines captured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/tests/test_config.h"

namespace qvtest {

struct LogCapture {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void hook(int, const char* text) {
    std::lock_guard lock(mu());
    lines().emplace_back(text);
  }
  static bool has(const std::string& part) {
    std::lock_guard lock(mu());
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static int count(const std::string& part) {
    std::lock_guard lock(mu());
    int n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  static void clear() {
    std::lock_guard lock(mu());
    lines().clear();
  }
};

// Polls a condition every 10 ms for up to timeoutMs (for work the engine's threads do).
template <typename F>
bool eventually(F f, int timeoutMs = 3000) {
  // The bound is inclusive: the default 3000 ms gives up to 301 tries, and a timeout of 0 still
  // tests the condition once.
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (f()) return true;
    qv_sleep_ms(10);
  }
  return false;
}

class QvEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(qv::kConfigEnv, testConfigPath().c_str(), 1);
    LogCapture::clear();
    qv_p2p_hooks hooks{};
    hooks.log = LogCapture::hook;
    hooks.connect_result = &QvEngine::onConnect;
    ASSERT_EQ(QVP2P_SetHooks(&hooks), 0);
    connects().clear();
  }
  void TearDown() override {
    qv_rand_override_for_tests_reset();
    // A test may have stopped the engine itself, and a second stop returns -1.
    if (qv_eng().initialized) QVP2P_DeInitialize();
  }
  void start() { ASSERT_EQ(QVP2P_Initialize(testConfig().engineInitString.c_str()), 0); }

  struct ConnectReport {
    int session, status, socket;
    void* token;
  };
  static std::vector<ConnectReport>& connects() {
    static std::vector<ConnectReport> v;
    return v;
  }
  static void onConnect(int session, int status, int socket, void* token) {
    std::lock_guard lock(LogCapture::mu());
    connects().push_back({session, status, socket, token});
  }
  static size_t connectCount() {
    std::lock_guard lock(LogCapture::mu());
    return connects().size();
  }
  // Declared only; a program linking this fixture needs exactly one definition.
  static void qv_rand_override_for_tests_reset();
};

}  // namespace qvtest
