// The program as a user starts it, under the test X server, with a small test application as
// its data/app.so.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "child_process.h"
#include "x_display.h"
#include "x_server.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTestProgram = TVV_BUILD_DIR "/host_test/tarnwick_vaviviz";
// On X the program needs the xcb platform whatever the test environment picks.
const std::vector<std::string> kXcb = {"QT_QPA_PLATFORM=xcb"};

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(HostProgram, ShowsItsWindowAfterTheFirstFrameAndExitsZeroOnClose) {
  XDisplay display;
  ASSERT_TRUE(display.ok()) << "needs the test X server (scripts/test runs under xvfb-run)";
  // Qt options and non-ASCII text reach the application as they are; invalid UTF-8 becomes ""
  // in its place.
  const std::vector<std::string> arguments = {"Zoë", "\xff", "--screen", "-style", "fusion", "--display=1"};
  ChildProcess program(kTestProgram, arguments, kXcb);

  ASSERT_EQ(program.readLine(20s), "args 6") << program.errors();
  const std::vector<std::string> expected = {"Zoë", "", "--screen", "-style", "fusion", "--display=1"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(program.readLine(5s), "arg " + std::to_string(i) + " " + hex(expected[i]));
  }
  EXPECT_EQ(program.readLine(20s), "first-paint visible=0") << "the first frame is drawn before the window shows";

  const auto window = display.waitForViewableWindow(program.pid(), 20s);
  ASSERT_TRUE(window) << program.errors();
  EXPECT_EQ(window->title, "Tarnwick™ Vaviviz");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 720);
  EXPECT_EQ(window->x, 10);
  EXPECT_EQ(window->y, 10);
  // The frame follows Qt's palette, light by default on the bare test server.
  EXPECT_EQ(display.textProperty(window->id, "_GTK_THEME_VARIANT"), "light");

  display.requestClose(window->id);
  EXPECT_EQ(program.waitForExit(20s), 0) << program.errors();
}

// With no window manager nobody else places the window: on a screen too small for its first
// place it shows fitted in, its edges on the screen.
TEST(HostProgram, ItsWindowFitsASmallScreen) {
  struct Case {
    const char* screen;
    int x, y, width, height;
  };
  const Case cases[] = {{"1280x720x24", 0, 0, 1280, 720}, {"1024x768x24", 0, 10, 1024, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    XServer server({"-screen", "0", c.screen});
    ASSERT_TRUE(server.ok()) << "needs Xvfb";
    XDisplay display(server.display().c_str());
    ASSERT_TRUE(display.ok());
    ChildProcess program(kTestProgram, {}, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + server.display()});
    const auto window = display.waitForViewableWindow(program.pid(), 20s);
    ASSERT_TRUE(window) << program.errors();
    EXPECT_EQ(window->x, c.x);
    EXPECT_EQ(window->y, c.y);
    EXPECT_EQ(window->width, c.width);
    EXPECT_EQ(window->height, c.height);
    display.requestClose(window->id);
    EXPECT_EQ(program.waitForExit(20s), 0) << program.errors();
  }
}

TEST(HostProgram, FailedStartsExitOneWithAReason) {
  // The program alone, without data/app.so beside it.
  const fs::path lonely = fs::temp_directory_path() / ("tvv_host_" + std::to_string(getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(lonely);
  fs::copy_file(kTestProgram, lonely / "tarnwick_vaviviz", fs::copy_options::overwrite_existing);

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> environment;
    std::string reason;
  };
  const Case cases[] = {
      {"no data/app.so",
       (lonely / "tarnwick_vaviviz").string(),
       {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=" TVV_BUILD_DIR},
       "data/app.so is missing"},
      {"the application's entry fails",
       kTestProgram,
       {"QT_QPA_PLATFORM=xcb", "TVV_TEST_APP_EXIT_CODE=3"},
       "entry point failed with code 3"},
      {"no display", kTestProgram, {"QT_QPA_PLATFORM=xcb", "DISPLAY=:32767"}, "cannot open the window"},
  };
  for (const auto& c : cases) {
    ChildProcess program(c.program, {}, c.environment);
    EXPECT_EQ(program.waitForExit(20s), 1) << c.name << ": " << program.errors();
    EXPECT_NE(program.errors().find("tarnwick_vaviviz: cannot"), std::string::npos)
        << c.name << ": " << program.errors();
    EXPECT_NE(program.errors().find(c.reason), std::string::npos) << c.name << ": " << program.errors();
  }
  fs::remove_all(lonely);
}

// A native library's log line (the P2P units' FILE lines, for instance) is not written on the
// terminal the program was started from: it is a debug line of the program's own log, shown when
// the logging rules ask for it.
TEST(HostProgram, NativeLogLinesAreDebugLinesOfItsLog) {
  XDisplay display;
  ASSERT_TRUE(display.ok()) << "needs the test X server (scripts/test runs under xvfb-run)";
  const std::string line = "[plugin=peer_link] [peer_link_plugin:1044] clientCommandRead :[P2P] clientPtr:12";
  struct Case {
    const char* rules;
    bool shown;
  };
  for (const Case& c : {Case{"QT_LOGGING_RULES", false}, Case{"QT_LOGGING_RULES=station.native.debug=true", true}}) {
    SCOPED_TRACE(c.rules);
    ChildProcess program(kTestProgram, {}, {"QT_QPA_PLATFORM=xcb", "TVV_TEST_APP_NATIVE_LINE=1", c.rules});
    std::optional<std::string> read;
    while ((read = program.readLine(20s)) && *read != "native-line-sent") {
    }
    ASSERT_TRUE(read) << program.output() << program.errors();
    const auto window = display.waitForViewableWindow(program.pid(), 20s);
    ASSERT_TRUE(window) << program.errors();
    display.requestClose(window->id);
    EXPECT_EQ(program.waitForExit(20s), 0) << program.errors();
    EXPECT_EQ(program.output().find(line), std::string::npos) << program.output();
    EXPECT_EQ(program.errors().find(line) != std::string::npos, c.shown) << program.errors();
  }
}

TEST(HostProgram, BindsEveryPluginLibraryAtLoadTime) {
  FILE* pipe = popen("readelf -d " TVV_BUILD_DIR "/tarnwick_vaviviz", "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) dynamic.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* library : {"libaaa_zsdk_main_thread_runner_plugin.so", "libpeer_link_plugin.so",
                              "libdeck_player_plugin.so", "libzr_log_plugin.so", "libzsdk_plugin.so"}) {
    EXPECT_NE(dynamic.find(std::string("Shared library: [") + library + "]"), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace host_test
