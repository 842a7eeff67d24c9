#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <QApplication>
#include <QPalette>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "allocator.h"
#include "command_line.h"
#include "frame_theme.h"
#include "plugin_registrant.h"
#include "window_place.h"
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
      {"Zo\xeb", ""},            // Latin-1, not UTF-8
      {"\xc3", ""},              // cut short
      {"\xc0\xaf", ""},          // overlong
      {"\xed\xa0\x80", ""},      // a surrogate
      {"\xf4\x90\x80\x80", ""},  // above U+10FFFF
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
            (std::vector<std::string>{"AaaZsdkMainThreadRunnerPluginCApi", "PeerLinkPluginCApi", "DeckPlayerPluginCApi",
                                      "ZrLogPluginCApi", "ZsdkPluginCApi"}));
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

// The first place of the window, (10, 10) and 1280 x 720, stays where the screen holds it; on a
// smaller screen it is fitted in, never cut off at an edge.
TEST(WindowPlace, TheFirstRectangleLiesWithinTheAvailableArea) {
  const QRect wanted(10, 10, 1280, 720);
  struct Case {
    const char* name;
    QRect available;
    QRect expected;
  };
  const Case cases[] = {
      {"large screen", {0, 0, 1920, 1080}, wanted},
      {"just large enough", {0, 0, 1290, 730}, wanted},
      {"as large as the window", {0, 0, 1280, 720}, {0, 0, 1280, 720}},
      {"a panel at the bottom", {0, 0, 1280, 680}, {0, 0, 1280, 680}},
      {"a panel on the left", {48, 0, 1872, 1080}, {48, 10, 1280, 720}},
      {"narrower only", {0, 0, 1024, 768}, {0, 10, 1024, 720}},
      {"smaller both ways", {0, 0, 800, 600}, {0, 0, 800, 600}},
      {"a second screen to the right", {1920, 0, 1280, 720}, {1920, 0, 1280, 720}},
      {"no area known", {}, wanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect fitted = fitWithin(wanted, c.available);
    EXPECT_EQ(fitted, c.expected);
    if (!c.available.isEmpty()) {
      EXPECT_TRUE(c.available.contains(fitted));
    }
  }
}

long residentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A small buffer freed and made again (a frame's packets) reuses the memory it had instead of
// faulting in fresh pages; a picture-sized one goes back to the system when freed, so that a
// camera's pictures do not stay resident in its threads' arenas after it went. On the UI thread's
// heap and on a worker's.
TEST(Allocator, SmallBuffersReuseTheirPagesAndPicturesGoBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  tuneAllocator();
  const auto faults = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  };
  const auto touch = [](size_t bytes) {
    char* p = static_cast<char*>(std::malloc(bytes));
    std::memset(p, 1, bytes);
    asm volatile("" : : "r"(p) : "memory");  // the compiler may not drop the unread buffer
    return p;
  };
  struct Case {
    const char* heap;
    size_t bytes;
    bool givenBack;  // else: made again without faulting its pages in afresh
  };
  const Case cases[] = {{"main thread", 64u << 10, false},
                        {"another thread", 64u << 10, false},
                        {"main thread", size_t(kMapThreshold) - 4096, false},
                        {"main thread", 20u << 20, true},
                        {"another thread", 28u << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.heap) + ", " + std::to_string(c.bytes) + " bytes");
    const auto run = [&] {
      if (c.givenBack) {
        char* p = touch(c.bytes);
        const long held = residentKb();
        std::free(p);
        EXPECT_LT(residentKb(), held - long(c.bytes / 1024) * 3 / 4);
        return;
      }
      std::free(touch(c.bytes));
      const long before = faults();
      std::free(touch(c.bytes));
      EXPECT_LT(faults() - before, long(c.bytes / 4096 / 20) + 1);
    };
    if (std::strcmp(c.heap, "main thread") == 0)
      run();
    else
      std::thread(run).join();
  }
}

// A thread that made and freed many small blocks (a shader compiler's) and then ended leaves
// nothing resident once the heap is trimmed.
TEST(Allocator, SmallBlocksOfAnEndedThreadGoBackAtTheTrim) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  tuneAllocator();
  for (const size_t bytes : {size_t(24), size_t(96), size_t(200)}) {
    SCOPED_TRACE(std::to_string(bytes) + "-byte blocks");
    const size_t count = (24u << 20) / bytes;
    const long before = residentKb();
    std::thread([&] {
      std::vector<char*> blocks(count);
      for (char*& block : blocks) {
        block = static_cast<char*>(std::malloc(bytes));
        std::memset(block, 1, bytes);
      }
      for (char* block : blocks) std::free(block);
    }).join();
    malloc_trim(0);
    EXPECT_LT(residentKb() - before, 4 << 10) << "of " << (count * bytes) / 1024 << " kB made";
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
