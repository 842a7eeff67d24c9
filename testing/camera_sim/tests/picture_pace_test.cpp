// camera_sim's pictures over the engine's links: the devices of one process share one picture
// clock, and a stream that has to wait (a record held back, a full link) waits alone: the other
// devices' pictures go on meanwhile, and the waiting stream comes back with every picture in order.
#include "p2p/qv_p2p/tests/session_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace qvtest;
using Json = nlohmann::json;

const char *const kHeld = "TEST-10000001-PRKBR";
const char *const kOther = "TEST-10000002-BBDNB";
const char *const kHeldPassword = "pw-Held1";
const char *const kOtherPassword = "pw-Other2";

std::vector<Json> logLines(const engine_sims::SimProcess &camera) {
  std::vector<Json> lines;
  std::ifstream in(camera.logPath());
  for (std::string line; std::getline(in, line);) {
    Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_discarded()) lines.push_back(std::move(entry));
  }
  return lines;
}

bool isEvent(const Json &entry, const char *event, const char *device) {
  return entry.value("event", "") == event && entry.value("device", "") == device;
}

int count(const std::vector<Json> &lines, const char *event, const char *device) {
  int n = 0;
  for (const Json &entry : lines) n += isEvent(entry, event, device);
  return n;
}

class PicturePace : public EngineWorld {};

TEST_F(PicturePace, ARecordHeldOnOneDeviceHoldsBackNoOtherDevicesPictures) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  ASSERT_TRUE(engine_sims::startCamera(camera, kCameraExe, testConfigPath(),
                                       {{kHeld, kHeldPassword}, {kOther, kOtherPassword}},
                                       {"--video-size", "640x360", "--video-fps", "15"}));
  ASSERT_NO_FATAL_FAILURE(awaitRegistered());

  const std::map<std::string, std::string> passwords = {{kHeld, kHeldPassword}, {kOther, kOtherPassword}};
  std::vector<int> sessions;
  for (const auto &[device, password] : passwords) {
    const int session = QVP2P_ConnectByServer(device.c_str(), kModeDefault, nullptr, init().c_str());
    ASSERT_GT(session, 0) << device;
    sessions.push_back(session);
    ASSERT_GT(writeText(session, "GET /livestream.cgi?streamid=10&loginuse=admin&loginpas=" + password + "&"), 0);
  }
  ASSERT_TRUE(waitFor(
      [&] {
        const auto lines = logLines(camera);
        return count(lines, "video_frame", kHeld) > 0 && count(lines, "video_frame", kOther) > 0;
      },
      30000))
      << "both devices stream";

  // The held device's next picture goes out in two halves 3 s apart.
  ASSERT_TRUE(camera.command(std::string("hold ") + kHeld + " 1 3000"));
  ASSERT_TRUE(waitFor([&] { return count(logLines(camera), "hold_second", kHeld) == 1; }, 30000));
  // And it streams on after it.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto lines = logLines(camera);
        size_t at = 0;
        while (at < lines.size() && !isEvent(lines[at], "hold_second", kHeld)) ++at;
        int after = 0;
        for (size_t i = at; i < lines.size(); ++i) after += isEvent(lines[i], "video_frame", kHeld);
        return after >= 5;
      },
      30000))
      << "the held device streams on after the held record";

  const auto lines = logLines(camera);
  int otherWhileHeld = 0;
  bool held = false;
  std::map<std::string, int64_t> nextNumber = {{kHeld, 0}, {kOther, 0}};
  for (const Json &entry : lines) {
    if (isEvent(entry, "hold_first", kHeld))
      held = true;
    else if (isEvent(entry, "hold_second", kHeld))
      held = false;
    else if (entry.value("event", "") == "video_frame") {
      const std::string device = entry.value("device", "");
      otherWhileHeld += held && device == kOther;
      ASSERT_EQ(entry.value("frame_no", int64_t(-1)), nextNumber[device]++)
          << device << ": every picture sent once, in order";
    }
  }
  // 3 s at 15 fps is 45 pictures; a few show that the other device did not wait.
  EXPECT_GE(otherWhileHeld, 5) << "the other device's pictures waited for the held one";
  for (int session : sessions) EXPECT_EQ(QVP2P_Close(session), 0);
}

}  // namespace
