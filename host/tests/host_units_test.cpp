#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QApplication>
#include <QPalette>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "allocator.h"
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

// A frame-sized buffer freed and made again (a tile's frames as the wall changes) reuses the
// memory it had instead of faulting in fresh pages, on the UI thread's heap and on a worker's.
TEST(Allocator, ABufferMadeAgainReusesItsFreedPages) {
  tuneAllocator();
  const auto faults = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  };
  // The second make's faults: a fresh block faults in every page.
  const auto remade = [&](size_t bytes) {
    for (int i = 0;; ++i) {
      const long before = faults();
      char* p = static_cast<char*>(std::malloc(bytes));
      std::memset(p, 1, bytes);
      asm volatile("" : : "r"(p) : "memory");  // the compiler may not drop the unread buffer
      std::free(p);
      if (i == 1) return faults() - before;
    }
  };
  struct Case {
    const char* heap;
    size_t bytes;  // each case larger than the ones before
  };
  for (const Case c : {Case{"main thread", 20u << 20}, Case{"another thread", 28u << 20}}) {
    SCOPED_TRACE(c.heap);
    long refaulted = -1;
    if (std::strcmp(c.heap, "main thread") == 0) refaulted = remade(c.bytes);
    else std::thread([&] { refaulted = remade(c.bytes); }).join();
    EXPECT_LT(refaulted, long(c.bytes / 4096 / 20));
  }
}

}  // namespace
}  // namespace host

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
