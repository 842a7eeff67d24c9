// The adapter's camera controls and settings: the engine's live commands and the wall's settings
// calls reach camera_sim (the real P2P plugin) and a scripted "deck_player" as they should.
#include "adapter_world.h"
#include "scripted_deck_player.h"
#include "sdk_world.h"

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

const QString kCamera = "cam-1";

// Lets a command be checked at both ends: `recorder` lists the calls made to the player plugin,
// and `camera` logs the requests that reached the simulated camera. A test first calls
// bringLive(), then sends commands and compares both logs.
struct AdapterControls : SdkWorld, AdapterUnderTest {
  ScriptedDeckPlayer plugin;
  // ptz() counts up before use, so its first command has id 11, clear of the ids 1 and 2 that
  // bringLive() uses.
  int nextId = 10;

  void SetUp() override {
    // The real media plugin is left out, and the scripted one is installed on the engine's
    // messenger in its place.
    startEngineWith(Plugins::allButMedia);
    plugin.install(toolkit::PluginRegistrar::fromRef(engine->registrarForPlugin("scripted_deck_player"))->messenger());
    attachBridge(recorder.get());
  }
  void TearDown() override {
    release();
    SdkWorld::TearDown();
  }

  std::string owner() { return DeckPlayer::instance().ownerId().toStdString(); }
  // Handle of the newest livePlay call, so after a restart it is that of the new picture. Needs at
  // least one recorded call, which bringLive() waits for.
  int64_t playingHandle() { return handleOf(recorder->calls("livePlay").back()); }

  // camera_sim with `options`, the engine on the 2 x 2 wall, the camera live in slot 0.
  void bringLive(std::vector<std::string> options = {}) {
    // A failed ASSERT leaves only the function it stands in, so callers wrap such helpers in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NO_FATAL_FAILURE(startDirectCamera("pw", options));
    build();
    ASSERT_TRUE(start());
    ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
    ASSERT_EQ(send(assign(2, 0, kCamera, kDirectId, "pw")), ack(2));
    // The ack of the assign does not mean that a picture plays, so this waits up to 60 seconds for
    // the livePlay call.
    ASSERT_TRUE(waitUntil([&] { return !recorder->calls("livePlay").empty(); }, 60000))
        << logs.join("\n").toStdString();
    reportLivePlayOk();
  }
  void reportLivePlayOk() {
    // The phases are counted before the event, so that a "live" left from earlier cannot end the
    // wait; this matters after a restart, when the camera has been live once already.
    const qsizetype before = phases(kCamera).size();
    plugin.sendEvent(EncodableList{i64(playingHandle()), text("LivePlayOK"), i64(2028), i64(0), i32(0), i32(0)});
    ASSERT_TRUE(waitUntil([&] { return phases(kCamera).size() > before && lastPhase(kCamera) == "live"; }))
        << phases(kCamera).join(",").toStdString();
  }
  QString ptz(PtzAction action) { return send(std::make_unique<PtzCmd>(++nextId, kCamera, action)); }
  // The command was acknowledged.
  bool ptzOk(PtzAction action) {
    // ptz() has just raised nextId, so ack(nextId) below belongs to this very command.
    const QString answer = ptz(action);
    EXPECT_EQ(answer, ack(nextId));
    return answer == ack(nextId);
  }
  // The request texts of one CGI that reached the camera, credentials cut off.
  std::vector<std::string> requests(const std::string &cgi) {
    std::vector<std::string> texts;
    for (const auto &r : camera.events("request")) {
      if (r.value("cgi", "") != cgi) continue;
      std::string t = r.value("text", "");
      // "GET /reboot.cgi?loginuse=..." becomes "reboot.cgi?" after this line and the next. Without
      // "loginuse=" find() returns npos and the text stays whole.
      t = t.substr(0, t.find("loginuse="));
      // rfind() from position 0 can match only at the start, so this is a prefix test, and 5 is
      // the length of "GET /".
      texts.push_back(t.rfind("GET /", 0) == 0 ? t.substr(5) : t);
    }
    return texts;
  }
  // Compares the full history in order, so an extra, missing or reordered request makes it time
  // out. It returns at the first match, so a stray request that comes later shows only in a later
  // check.
  bool requestsBecome(const std::string &cgi, const std::vector<std::string> &expected) {
    return waitUntil([&] { return requests(cgi) == expected; }, 10000);
  }
};

std::string motor(int command) { return "decoder_control.cgi?command=" + std::to_string(command) + "&onestep=0&"; }
// The request carries a level and not a direction, so stepping in or out depends on a current
// level being kept between commands.
std::string zoom(int level) { return "decoder_control.cgi?command=84&param=" + std::to_string(level) + "&"; }

TEST_F(AdapterControls, PanTiltAndStop) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  // Each list repeats everything sent since the camera came up, because requests() returns the
  // whole log. Up sends 0 and its stop 1, right sends 6 and its stop 7.
  const struct {
    PtzAction action;
    std::vector<std::string> sent;  // what reached the camera by then
  } steps[] = {
      {PtzAction::up, {motor(0)}},
      {PtzAction::stop, {motor(0), motor(1)}},
      {PtzAction::right, {motor(0), motor(1), motor(6)}},
      // Only the stop of the last direction.
      {PtzAction::stop, {motor(0), motor(1), motor(6), motor(7)}},
      // No pan before it: both axes stop.
      {PtzAction::stop, {motor(0), motor(1), motor(6), motor(7), motor(1), motor(5)}},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.sent.back());
    EXPECT_TRUE(ptzOk(step.action));
    EXPECT_TRUE(requestsBecome("decoder_control.cgi", step.sent)) << requests("decoder_control.cgi").size();
  }
  // No optical zoom on this camera.
  const QString zoomed = ptz(PtzAction::zoomIn);
  EXPECT_TRUE(zoomed.contains(R"("code":"unsupported")")) << zoomed.toStdString();
  EXPECT_TRUE(zoomed.contains("not supported by this camera")) << zoomed.toStdString();
}

TEST_F(AdapterControls, CameraWithoutAMotorIsUnsupported) {
  ASSERT_NO_FATAL_FAILURE(bringLive({"--status", "haveMotor=0"}));
  // Stop is tried as well as a direction, since with no pan before it a stop would otherwise send
  // requests for both axes.
  for (PtzAction action : {PtzAction::left, PtzAction::stop}) {
    const QString answer = ptz(action);
    EXPECT_TRUE(answer.contains(R"("code":"unsupported")")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("not supported by this camera")) << answer.toStdString();
  }
  // An absence cannot be waited for, so a stray request gets 300 ms to arrive before the log is
  // read.
  spinFor(300);
  EXPECT_TRUE(requests("decoder_control.cgi").empty());
}

TEST_F(AdapterControls, ZoomStepsStayWithinTheCamerasRange) {
  ASSERT_NO_FATAL_FAILURE(bringLive({"--status", "MaxZoomMultiple=4"}));
  // At the lowest level a step out is still acknowledged and sends level 1 again.
  EXPECT_TRUE(ptzOk(PtzAction::zoomOut));
  std::vector<std::string> sent = {zoom(1)};
  EXPECT_TRUE(requestsBecome("decoder_control.cgi", sent));
  // With a maximum of 4, the fourth step in repeats level 4. The step out after the loop must then
  // give 3: had the level been counted on to 5, it would give 4.
  for (int level : {2, 3, 4, 4}) {
    EXPECT_TRUE(ptzOk(PtzAction::zoomIn));
    sent.push_back(zoom(level));
    EXPECT_TRUE(requestsBecome("decoder_control.cgi", sent)) << level;
  }
  EXPECT_TRUE(ptzOk(PtzAction::zoomOut));
  sent.push_back(zoom(3));
  EXPECT_TRUE(requestsBecome("decoder_control.cgi", sent));
}

TEST_F(AdapterControls, QualityListenTalkSnapshotAndRecording) {
  ASSERT_NO_FATAL_FAILURE(bringLive({"--status", "support_g711a=1"}));
  // Taken once, as the sound, snapshot and recording calls below must all carry this same handle.
  const int64_t h = playingHandle();
  EXPECT_EQ(send(std::make_unique<SetQualityCmd>(20, kCamera, Quality::high)), ack(20));
  EXPECT_TRUE(requestsBecome("camera_control.cgi", {"camera_control.cgi?param=16&value=1&"}));

  // Calls made up to here are taken off, so the checks hold whether or not coming live has
  // switched the sound.
  const size_t switches = recorder->calls("switchAudio").size();
  const auto talkSwitch = [&](bool on) { return EncodableValue(EncodableList{i64(h), EncodableValue(on)}); };
  EXPECT_EQ(send(std::make_unique<AudioCmd>(21, kCamera, true, false)), ack(21));
  EXPECT_TRUE(requestsBecome("audiostream.cgi", {"audiostream.cgi?streamid=7&"}));
  ASSERT_EQ(recorder->calls("switchAudio").size(), switches + 1);
  EXPECT_EQ(recorder->calls("switchAudio").back().arguments,
            (EncodableValue(EncodableList{i64(h), i32(0), EncodableValue(true), i32(-1), text(owner())})));
  // back() on an empty list is undefined, so the test has to stop here if no call was recorded.
  ASSERT_FALSE(recorder->calls("switchInputAudio").empty());
  EXPECT_EQ(recorder->calls("switchInputAudio").back().arguments, talkSwitch(false));
  // Listening unchanged, talk on: only the media plugin hears of it.
  EXPECT_EQ(send(std::make_unique<AudioCmd>(22, kCamera, true, true)), ack(22));
  EXPECT_EQ(recorder->calls("switchAudio").size(), switches + 1);
  EXPECT_EQ(requests("audiostream.cgi").size(), 1u);
  EXPECT_EQ(recorder->calls("switchInputAudio").back().arguments, talkSwitch(true));
  EXPECT_EQ(send(std::make_unique<AudioCmd>(23, kCamera, false, false)), ack(23));
  // The log still holds the start, streamid=7, from the first audio command; turning listening off
  // adds the stop, streamid=16.
  EXPECT_TRUE(requestsBecome("audiostream.cgi", {"audiostream.cgi?streamid=7&", "audiostream.cgi?streamid=16&"}));
  EXPECT_EQ(recorder->calls("switchInputAudio").back().arguments, talkSwitch(false));

  const QString path = folder.path() + "/shot.jpg";
  EXPECT_EQ(send(std::make_unique<SnapshotCmd>(24, kCamera, path)), ack(24));
  ASSERT_FALSE(recorder->calls("snapshot").empty());
  // The live picture (mode 0, channel 0) at full size, into that file.
  EXPECT_EQ(recorder->calls("snapshot").back().arguments,
            (EncodableValue(EncodableList{i64(h), i32(0), i32(0), text(path.toStdString()), EncodableValue(1.0),
                                          EncodableValue(true)})));

  EXPECT_EQ(send(std::make_unique<RecordCmd>(25, kCamera, true, 60)), ack(25));
  EXPECT_EQ(send(std::make_unique<RecordCmd>(26, kCamera, false, 60)), ack(26));
  const auto records = recorder->calls("switchRecordLive");
  // One call for the start and one for the stop, in that order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(handleOf(records[0]), h);
  expectSixtyFourBitHandles();
}

TEST_F(AdapterControls, ARefusedSoundRequestStillSetsListening) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  // Only the player refuses; the camera still gets its sound request. The command therefore fails,
  // yet listening counts as on, which the rest of the test relies on.
  plugin.answers["switchAudio"] = EncodableValue(false);
  const QString refused = send(std::make_unique<AudioCmd>(30, kCamera, true, false));
  EXPECT_NE(refused, ack(30));
  // The same command again asks the camera nothing: the camera was already asked to send sound.
  send(std::make_unique<AudioCmd>(31, kCamera, true, false));
  EXPECT_EQ(recorder->calls("switchAudio").size(), 1u);
  // Listening off then asks the camera to stop; requests reach it in order, so a second start
  // would show before the stop.
  plugin.answers.erase("switchAudio");
  EXPECT_EQ(send(std::make_unique<AudioCmd>(32, kCamera, false, false)), ack(32));
  // Entry 0 is read just below, so the log must not be empty by then.
  ASSERT_TRUE(waitUntil([&] { return !requests("audiostream.cgi").empty(); }, 10000));
  // The first request is taken as it came and the stop must follow directly: a second start would
  // stand between them and fail the comparison.
  const std::vector<std::string> startThenStop = {requests("audiostream.cgi")[0], "audiostream.cgi?streamid=16&"};
  EXPECT_TRUE(requestsBecome("audiostream.cgi", startThenStop))
      << ::testing::PrintToString(requests("audiostream.cgi"));
  const auto switched = recorder->calls("switchAudio");
  // The refused start and the stop; the repeated command in between added none.
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(
      switched[1].arguments,
      (EncodableValue(EncodableList{i64(playingHandle()), i32(0), EncodableValue(false), i32(-1), text(owner())})));
}

TEST_F(AdapterControls, SettingsAreSetAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  const QString id = kDirectId;
  using Settings = QMap<QString, QString>;
  EXPECT_EQ(runTask(adapter->settingsOf(id)), (Settings{{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}}));
  EXPECT_EQ(runTask(adapter->setFlip(id, 2)), true);
  // A flip of 4 is out of range and answers false without a request, as the log checked below
  // shows only value=2.
  EXPECT_EQ(runTask(adapter->setFlip(id, 4)), false);
  EXPECT_EQ(runTask(adapter->setNight(id, false, false)), true);
  EXPECT_EQ(runTask(adapter->setNight(id, true, false)), false) << "no colour night on this camera";
  EXPECT_EQ(runTask(adapter->setStamp(id, false)), true);
  // Four calls of setFlip and setNight, but two requests: the two that answered false never
  // reached the camera.
  EXPECT_EQ(requests("camera_control.cgi"),
            (std::vector<std::string>{"camera_control.cgi?param=5&value=2&", "camera_control.cgi?param=14&value=2&"}));
  EXPECT_EQ(requests("set_misc.cgi"), std::vector<std::string>{"set_misc.cgi?osdenable=0&"});
  // Reads the new values back, so it shows that the camera took the changes and not only that the
  // requests were sent.
  EXPECT_EQ(runTask(adapter->settingsOf(id)), (Settings{{"flip", "2"}, {"stamp", "0"}, {"night", "infrared"}}));
  EXPECT_EQ(runTask(adapter->formatCard(id)), true);
  EXPECT_EQ(requests("set_formatsd.cgi"), std::vector<std::string>{"set_formatsd.cgi?"});

  // What the panel shows, from the login status, in the panel's order.
  const sdk::ZsdkAdapter::CameraInfoList expected = {{"firmware", "10.1.0.1"}, {"battery", "100"},  {"charging", "0"},
                                                     {"cardTotalMb", "0"},     {"cardFreeMb", "0"}, {"viewers", "1"},
                                                     {"motor", "1"},           {"mic", "1"},        {"speaker", "1"}};
  EXPECT_EQ(adapter->infoOf(id), expected);
  // An unknown camera.
  EXPECT_TRUE(adapter->infoOf("NOPE-00000000-XXXXX").isEmpty());
  // For an unknown camera the task still finishes, with an empty map, whereas restart() answers
  // false.
  EXPECT_TRUE(runTask(adapter->settingsOf("NOPE-00000000-XXXXX"))->isEmpty());
  EXPECT_EQ(runTask(adapter->restart("NOPE-00000000-XXXXX")), false);
}

TEST_F(AdapterControls, FullColourCameraReadsItsNightMode) {
  ASSERT_NO_FATAL_FAILURE(bringLive({"--status", "support_full_color_night_vision_mode=1", "--status",
                                     "MaxZoomMultiple=2", "--status", "batteryRate="}));
  const QString id = kDirectId;
  EXPECT_EQ(runTask(adapter->setNight(id, true, false)), true);
  EXPECT_EQ(requests("camera_control.cgi"), std::vector<std::string>{"camera_control.cgi?param=33&value=1&"});
  // The colourNight entry comes with the full-colour option; the settings read in the test above,
  // without that option, do not have it.
  EXPECT_EQ(runTask(adapter->settingsOf(id)),
            (QMap<QString, QString>{{"flip", "0"}, {"stamp", "1"}, {"night", "colour"}, {"colourNight", "1"}}));
  // The two flags pick the mode together: (true, false) reads back as colour, (false, true) as
  // smart and, in the test above, (false, false) as infrared.
  EXPECT_EQ(runTask(adapter->setNight(id, false, true)), true);
  EXPECT_EQ(runTask(adapter->settingsOf(id))->value("night"), "smart");
  const auto info = adapter->infoOf(id);
  // Guards the back() below, and keeps the loop from passing just because the list is empty.
  ASSERT_FALSE(info.isEmpty());
  // MaxZoomMultiple=2 adds this entry at the end; the list expected in the test above, without
  // that option, ends with the speaker.
  EXPECT_EQ(info.back(), (QPair<QString, QString>("opticalZoom", "1")));
  for (const auto &[key, value] : info) EXPECT_NE(key, "battery") << "an empty value is left out";
}

TEST_F(AdapterControls, RestartedCameraComesBackLive) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  // Counted before the restart, so the wait below needs a new livePlay call and cannot be met by
  // the one from bringLive().
  const size_t plays = recorder->calls("livePlay").size();
  EXPECT_EQ(runTask(adapter->restart(kDirectId)), true);
  EXPECT_EQ(requests("reboot.cgi"), std::vector<std::string>{"reboot.cgi?"});
  // The old link has to drop first; only then does the long wait, up to 90 seconds, cover the
  // reconnect and the new picture.
  ASSERT_TRUE(waitUntil([&] { return !camera.events("disconnect").empty(); }));
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("livePlay").size() > plays; }, 90000))
      << phases(kCamera).join(",").toStdString();
  // Sends the event with the newest handle, so the restarted picture is the one reported as
  // playing.
  ASSERT_NO_FATAL_FAILURE(reportLivePlayOk());
  // One connect from bringLive() and one after the reboot; more are allowed, since coming back may
  // take several tries.
  EXPECT_GE(camera.events("connect").size(), 2u);
}

}  // namespace
