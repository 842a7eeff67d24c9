#include "zsdk/zr_log/plugin_zr_log.h"
#include "zsdk/zr_log/zr_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ZRLog, StampHasASixDigitFractionAndAFourDigitYear) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(ZRLog::dateString(t, 42), "2026-01-02 09:05:03.000042");
  EXPECT_EQ(ZRLog::dateString(t, 4), "2026-01-02 09:05:03.000004");
  EXPECT_EQ(ZRLog::dateString(t, 4120), "2026-01-02 09:05:03.004120");
  t.tm_year = 999 - 1900;
  EXPECT_EQ(ZRLog::dateString(t, 999999).substr(0, 5), "0999-");
}

TEST(ZRLog, LineNamesTheCallersFileLineAndMethod) {
  std::vector<std::string> lines;
  ZRLog::setSink([&lines](const std::string &line) { lines.push_back(line); });
  const int line = __LINE__ + 1;
  ZRLog::file(QStringLiteral("hello"));
  ZRLog::setSink({});
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected =
      " [ FILE] [zr_log_test.cpp:" + std::to_string(line) + "] TestBody :[P2P] hello";
  EXPECT_EQ(lines[0].substr(26), expected) << lines[0];
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][19], '.');
}

TEST(ZRLog, FunctionNamesOfSignatures) {
  const struct {
    const char *signature;
    const char *name;
  } cases[] = {
      {"QCoro::Task<CameraConnectState> CameraDevice::connect()", "connect"},
      {"void zsdk::detail::run(int, char**)", "run"},
      {"int main(int, char**)", "main"},
      {"", "Unknown"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ZRLog::functionName(c.signature), c.name) << c.signature;
  EXPECT_EQ(ZRLog::fileName("/a/b/camera_device.cpp"), "camera_device.cpp");
}

TEST(PluginZRLog, RegistrationNamesThePluginAndDefaultsWriteNothing) {
  std::vector<std::string> lines;
  PluginZRLog::setWriteHook([&lines](const std::string &line) { lines.push_back(line); });
  ZRLogRegistration &deck = PluginZRLog::registerPlugin();
  EXPECT_EQ(&deck, &PluginZRLog::registerPlugin()) << "made once";
  deck.run([] { PluginZRLog::file(QStringLiteral("inside")); });
  PluginZRLog::file(QStringLiteral("outside"));
  PluginZRLog::setEnabled("deck_player", false);
  deck.run([] { PluginZRLog::file(QStringLiteral("disabled")); });
  PluginZRLog::setEnabled("deck_player", true);
  PluginZRLog::setWriteHook({});
  PluginZRLog::file(QStringLiteral("no hook"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[APP_DEVICES_SDK][plugin=deck_player] [zr_log_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" :[player] inside"), std::string::npos);
  EXPECT_NE(lines[1].find("[plugin=app_devices_sdk]"), std::string::npos) << lines[1];
}

}  // namespace
