// The real station (tarnwick_vaviviz with data/app.so) against the fake cloud under a virtual X
// server: one close request, by the window manager or by the window's own close button, ends the
// program with exit code 0, on the login screen and signed in; so does its window destroyed by
// another X client.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "child_process.h"
#include "fake_cloud_process.h"
#include "station_folders.h"
#include "x_display.h"
#include "x_server.h"

namespace {

using namespace std::chrono_literals;
const std::string kProgram = TVV_BUILD_DIR "/tarnwick_vaviviz";

QJsonObject seed() {
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK0001"}, {"name", "Gate"}, {"site", "s1"}}}},
  };
}

// Polls a condition on another process (the fake cloud's request log) until the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool signedInRequestSeen(const FakeCloudProcess& cloud) {
  for (const QJsonValue& r : cloud.requests("GET", "/v2/devices"))
    if (r.toObject()["headers"].toObject()["authorization"].toString().startsWith("Bearer ")) return true;
  return false;
}

enum class Screen { login, signedIn };
enum class Request { windowManager, closeButton, destroyed };
struct CloseCase {
  Screen screen;
  Request request;
};

const char* requestName(Request r) {
  switch (r) {
    case Request::windowManager:
      return "_WmDelete";
    case Request::closeButton:
      return "_CloseButton";
    case Request::destroyed:
      return "_DestroyedFromOutside";
  }
  return "";
}

void PrintTo(const CloseCase& c, std::ostream* out) {
  *out << (c.screen == Screen::login ? "LoginScreen" : "SignedIn") << requestName(c.request);
}

class StationClose : public ::testing::TestWithParam<CloseCase> {};

}  // namespace

TEST_P(StationClose, OneRequestEndsTheProgramWithZero) {
  const CloseCase c = GetParam();
  ScopedStationFolders folders;
  FakeCloudProcess cloud(seed());
  // A display of its own: no other test's window can cover the close button.
  host_test::XServer server({"-screen", "0", "1920x1080x24"});
  ASSERT_TRUE(server.ok()) << "no X server of its own";
  const std::string display = server.display();
  host_test::XDisplay x(display.c_str());
  ASSERT_TRUE(x.ok()) << "cannot reach " << display;
  host_test::ChildProcess station(
      kProgram, {},
      {"DISPLAY=" + display, "TWK_VAVIVIZ_API_ORIGIN=" + cloud.origin().toStdString(), "QT_QPA_PLATFORM"});
  auto window = x.waitForViewableWindow(station.pid(), 30s);
  ASSERT_TRUE(window) << station.errors();
  // The login screen asks for a station code as soon as it shows.
  ASSERT_TRUE(eventually([&] { return !cloud.requests("GET", "/v2/auth/vaviviz/session").isEmpty(); }, 20s))
      << station.errors();
  if (c.screen == Screen::signedIn) {
    cloud.approveQr("op@example.test");
    ASSERT_TRUE(eventually([&] { return signedInRequestSeen(cloud); }, 20s)) << station.errors();
  }

  if (c.request == Request::windowManager) {
    x.requestClose(window->id);
  } else if (c.request == Request::destroyed) {
    x.destroy(window->id);
  } else {
    // The close button is the rightmost of the caption buttons (44 x 48) in the top right corner.
    window = x.viewableWindowOf(station.pid());
    ASSERT_TRUE(window);
    const std::string at = std::to_string(window->x + window->width - 22) + " " + std::to_string(window->y + 24);
    ASSERT_EQ(std::system(("DISPLAY=" + display + " xdotool mousemove " + at + " click 1").c_str()), 0);
  }
  // The user's close: the window goes.
  EXPECT_TRUE(eventually([&] { return !x.viewableWindowOf(station.pid()); }, 10s))
      << "the window stays after one close request; stderr: " << station.errors();
  // Then the process ends. Its last thread to leave gives the address space back, and that is
  // often a graphics library's worker of the lowest priority (the shader cache's), which on a
  // busy machine waits seconds for a core: its share of one shrinks with the load.
  const std::optional<int> code = station.waitForExit(60s);
  ASSERT_TRUE(code) << "still running after one close request; stderr: " << station.errors();
  EXPECT_EQ(*code, 0) << station.errors();
}

INSTANTIATE_TEST_SUITE_P(, StationClose,
                         ::testing::Values(CloseCase{Screen::login, Request::windowManager},
                                           CloseCase{Screen::login, Request::closeButton},
                                           CloseCase{Screen::login, Request::destroyed},
                                           CloseCase{Screen::signedIn, Request::windowManager},
                                           CloseCase{Screen::signedIn, Request::closeButton},
                                           CloseCase{Screen::signedIn, Request::destroyed}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return std::string(info.param.screen == Screen::login ? "LoginScreen" : "SignedIn") +
                                  requestName(info.param.request);
                         });

// An extra screen started by a station reads the station's pipe on its standard input: the pipe's
// end (the station gone, however it went) ends the screen with 0; until then it runs.
TEST(ExtraScreen, EndsWhenItsStationsPipeEnds) {
  ScopedStationFolders folders;
  FakeCloudProcess cloud(seed());
  host_test::XServer server({"-screen", "0", "1920x1080x24"});
  ASSERT_TRUE(server.ok()) << "no X server of its own";
  const std::string display = server.display();
  host_test::XDisplay x(display.c_str());
  ASSERT_TRUE(x.ok()) << "cannot reach " << display;
  host_test::ChildProcess screen(kProgram, {"--screen", "--site=s1", "--from=0", "--layout=4", "--display=0"},
                                 {"DISPLAY=" + display, "TWK_VAVIVIZ_API_ORIGIN=" + cloud.origin().toStdString(),
                                  "QT_QPA_PLATFORM", "TWK_VAVIVIZ_STATION_PIPE=0"});
  ASSERT_TRUE(x.waitForViewableWindow(screen.pid(), 30s)) << screen.errors();
  EXPECT_FALSE(screen.waitForExit(500ms)) << "ended with its station still there: " << screen.errors();
  screen.closeInput();
  const std::optional<int> code = screen.waitForExit(10s);
  ASSERT_TRUE(code) << "still running after its station's pipe ended; stderr: " << screen.errors();
  EXPECT_EQ(*code, 0) << screen.errors();
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the fake cloud's process handle
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
