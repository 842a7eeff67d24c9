#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include "command_line.h"
#include "frame_theme.h"
#include "plugin_registrant.h"
#include "toolkit/engine.h"

namespace host {
namespace {

TEST(CommandLine, InvalidUtf8BecomesEmptyInItsPlace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Zoë", "Zoë"},
      {"日本", "日本"},
      {"😀", "😀"},
      {"\xff", ""},
      {"Zo\xeb", ""},                // Latin-1, not UTF-8
      {"\xc3", ""},                  // cut short
      {"\xc0\xaf", ""},              // overlong
      {"\xed\xa0\x80", ""},          // a surrogate
      {"\xf4\x90\x80\x80", ""},      // above U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf8(c.in), c.out) << c.in;

  char program[] = "tarnwick_vaviviz";
  char a[] = "--screen";
  char b[] = "\xff";
  char c[] = "--site=x";
  char* argv[] = {program, a, b, c, nullptr};
  EXPECT_EQ(commandLineAsUtf8(4, argv), (std::vector<std::string>{"--screen", "", "--site=x"}));
  EXPECT_TRUE(commandLineAsUtf8(1, argv).empty());
}

TEST(PluginRegistrant, RegistersInTheFixedOrderRunnerFirst) {
  toolkit::Engine engine(toolkit::Project{}, nullptr, 0, 0);
  RegisterAllPlugins(&engine);
  EXPECT_EQ(engine.registrationOrder(),
            (std::vector<std::string>{"AaaZsdkMainThreadRunnerPluginCApi", "PeerLinkPluginCApi",
                                      "DeckPlayerPluginCApi", "ZrLogPluginCApi",
                                      "ZsdkPluginCApi"}));
}

TEST(FrameTheme, DarkWhenTheWindowIsDarkerThanItsText) {
  QPalette light(Qt::black, QColor(240, 240, 240));
  light.setColor(QPalette::WindowText, Qt::black);
  light.setColor(QPalette::Window, QColor(240, 240, 240));
  EXPECT_FALSE(isDarkPalette(light));
  QPalette dark = light;
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  EXPECT_TRUE(isDarkPalette(dark));
}

}  // namespace
}  // namespace host

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
