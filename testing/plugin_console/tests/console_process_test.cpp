// The console as a program: lines in, lines out, and a clean end after the linger time.
#include "plugin_console_process.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Json = nlohmann::json;

TEST(PluginConsole, AnswersEachCallAndSkipsBadLinesThenExitsZero) {
  PluginConsoleProcess console;
  ASSERT_TRUE(console.start(TVV_BUILD_DIR "/plugin_console", {"--linger-ms", "100"}));
  console.send(Json("not an object"));
  console.send({{"sleep_ms", 20}});
  console.send({{"id", "a"}, {"channel", "nobody_here"}, {"method", "x"}, {"args", {1, {{"$bytes", "AA=="}}}}});
  console.send({{"id", 2}, {"channel", "peer_link_channel"}, {"method", "getPlatformVersion"}});
  EXPECT_EQ(console.reply(2)["result"].get<std::string>().rfind("Linux ", 0), 0u);
  EXPECT_EQ(console.finish(), 0);

  // Only the console's own lines reach stdout; the native log goes to stderr.
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(console.reply(0, 0), Json());
  EXPECT_NE(std::find(lines.begin(), lines.end(), Json{{"id", "a"}, {"notImplemented", true}}), lines.end());
}

TEST(PluginConsole, RefusesUnknownOptions) {
  PluginConsoleProcess console;
  ASSERT_TRUE(console.start(TVV_BUILD_DIR "/plugin_console", {"--linger", "5"}));
  EXPECT_EQ(console.finish(), 2);
}

}  // namespace
