/*
 * Checks the two loggers by capturing finished lines in a local vector and comparing their text.
 * The capturing tests install a sink or hook that refers to that vector, so each puts an empty one
 * back before the vector goes out of scope. The plugin tests run code through the registration
 * from registerPlugin() and read the plugin name in each line to see whose code was running. The
 * last test does this across coroutine suspensions that it drives by hand.
 */
#include "zsdk/zr_log/plugin_zr_log.h"
#include "zsdk/zr_log/zr_log.h"

#include <gtest/gtest.h>

#include <coroutine>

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
  // The second argument fills a six-digit fraction, so 42 has to become 000042; without the zeros
  // it would read as 42 hundredths.
  EXPECT_EQ(ZRLog::dateString(t, 42), "2026-01-02 09:05:03.000042");
  EXPECT_EQ(ZRLog::dateString(t, 4), "2026-01-02 09:05:03.000004");
  EXPECT_EQ(ZRLog::dateString(t, 4120), "2026-01-02 09:05:03.004120");
  // tm_year counts from 1900, so this is -901 and stands for the year 999, which must gain a
  // leading zero to keep the stamp's width.
  t.tm_year = 999 - 1900;
  EXPECT_EQ(ZRLog::dateString(t, 999999).substr(0, 5), "0999-");
}

TEST(ZRLog, LineNamesTheCallersFileLineAndMethod) {
  std::vector<std::string> lines;
  ZRLog::setSink([&lines](const std::string &line) { lines.push_back(line); });
  // The logging call must stay on the very next line: the expected number is this line's plus one,
  // so nothing may be put between them.
  const int line = __LINE__ + 1;
  ZRLog::file(QStringLiteral("hello"));
  ZRLog::setSink({});
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = " [ FILE] [zr_log_test.cpp:" + std::to_string(line) + "] TestBody :[P2P] hello";
  // The stamp is 26 characters long (10 for the date, a space, 8 for the time, a dot and 6
  // digits), so the text that can be predicted starts at index 26.
  EXPECT_EQ(lines[0].substr(26), expected) << lines[0];
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][19], '.');
}

TEST(ZRLog, FunctionNamesOfSignatures) {
  // The name is what stands before the argument list, without return type, template arguments or
  // scope; an empty signature gives Unknown.
  const struct {
    const char *signature;
    const char *name;
  } cases[] = {
      {"QCoro::Task<CameraConnectState> CameraDevice::connect()", "connect"},
      {"void zsdk::detail::run(int, char**)", "run"},
      {"int main(int, char**)", "main"},
      {"", "Unknown"},
  };
  for (const auto &c : cases) EXPECT_EQ(ZRLog::functionName(c.signature), c.name) << c.signature;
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
  // Switched back on because the setting would carry over into the next test, which expects
  // deck_player lines.
  PluginZRLog::setEnabled("deck_player", true);
  PluginZRLog::setWriteHook({});
  PluginZRLog::file(QStringLiteral("no hook"));
  // Only "inside" and "outside" arrive: one message was logged while its plugin was disabled, the
  // other after the hook was taken away.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[APP_DEVICES_SDK][plugin=deck_player] [zr_log_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" :[player] inside"), std::string::npos);
  EXPECT_NE(lines[1].find("[plugin=app_devices_sdk]"), std::string::npos) << lines[1];
}

// Code run through a registration keeps its plugin name after each await, whoever resumes it,
// and gives the name back while it waits; code around it logs under the default name.
TEST(PluginZRLog, TheRegistrationsNameHoldsAfterAnAwait) {
  // An awaitable that is never ready: it suspends the coroutine that awaits it and keeps the
  // handle, so the test decides when to resume.
  struct Gate {
    std::coroutine_handle<> waiting;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiting = handle; }
    void await_resume() const noexcept {}
  };
  std::vector<std::string> lines;
  PluginZRLog::setWriteHook([&lines](const std::string &line) { lines.push_back(line); });
  ZRLogRegistration &deck = PluginZRLog::registerPlugin();
  Gate first, second;
  auto inner = [&second]() -> ZRLogTask<int> {
    co_await second;
    PluginZRLog::file(QStringLiteral("inner after its await"));
    co_return 2;
  };
  // Named: the coroutine reads its captures after the call that started it.
  auto body = [&]() -> ZRLogTask<int> {
    PluginZRLog::file(QStringLiteral("before"));
    co_await first;
    PluginZRLog::file(QStringLiteral("after"));
    const int two = co_await inner();
    PluginZRLog::file(QStringLiteral("after the inner one"));
    co_return 40 + two;
  };
  // Runs body at once as far as its wait on first, so "before" is logged ahead of the line below.
  ZRLogTask<int> task = deck.run(body);
  PluginZRLog::file(QStringLiteral("while it waits"));
  first.waiting.resume();  // from outside any registration, as the event loop would
  PluginZRLog::file(QStringLiteral("while the inner one waits"));
  EXPECT_FALSE(task.isReady());
  // Finishes inner, whose end resumes body within this same call, so the task is ready on return.
  second.waiting.resume();
  PluginZRLog::file(QStringLiteral("done"));
  ASSERT_TRUE(task.isReady());
  std::optional<int> result;
  // The task and the result come in as parameters, not captures, because this unnamed lambda is
  // gone once the statement ends. The task is already finished, so result is set by the time it is
  // checked below.
  [](ZRLogTask<int> &t, std::optional<int> &out) -> ZRLogTask<> { out = co_await t; }(task, result);
  EXPECT_EQ(result, 42);
  PluginZRLog::setWriteHook({});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"before", "deck_player"},
      {"while it waits", "app_devices_sdk"},
      {"after", "deck_player"},
      {"while the inner one waits", "app_devices_sdk"},
      {"inner after its await", "deck_player"},
      {"after the inner one", "deck_player"},
      {"done", "app_devices_sdk"},
  };
  // Stops here on a wrong count, as the loop indexes lines by the positions of want.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(lines[i].find("[plugin=" + want[i].second + "]"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(":[player] " + want[i].first), std::string::npos) << lines[i];
  }
  EXPECT_EQ(PluginZRLog::currentPlugin(), PluginZRLog::defaultName);
}

}  // namespace
