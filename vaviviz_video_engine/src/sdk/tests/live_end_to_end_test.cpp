// Live video end to end: the engine over the SDK adapter, a headless toolkit engine with every
// plugin of the host in the host's order, camera_sim's engine form and two p2p_server_sim in a
// network namespace of this test's own.
#include "adapter_world.h"
#include "sdk_world.h"

#include "camera_sim_colours.h"
#include "engine_sims.h"
#include "p2p/qv_p2p/qv_config.h"
#include "toolkit/app_host.h"

#include "sound_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// The station's name for the camera, which the cameraState events carry; the device itself goes by
// kEngineId.
const QString kCamera = "cam-engine";

// EXPECT_TRUE is used because gtest's fatal ASSERT macros need a void function. After a failed
// load the function still returns, with whatever `cfg` then holds, and the test is marked failed.
std::string engineInitString() {
  qv::EngineConfig cfg;
  std::string error;
  EXPECT_TRUE(qv::loadConfig(kDeployment, cfg, error)) << error;
  return cfg.engineInitString;
}

// gtest makes a new fixture for each test, so the sims, the event and log lists and the textures
// start empty every time. SdkWorld brings the headless host and the recorder, AdapterUnderTest the
// engine over the adapter.
struct LiveEndToEnd : SdkWorld, AdapterUnderTest {
  engine_sims::SimProcess server2, server3, engineCamera;

  void SetUp() override {
    // Comes before any process is started: a child process inherits the network namespace of its
    // parent, so the sims and this process share one private loopback.
    ASSERT_TRUE(engine_sims::enterPrivateNetwork());
    ASSERT_TRUE(engine_sims::startServer(server2, TVV_BUILD_DIR "/p2p_server_sim", kDeployment, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3, TVV_BUILD_DIR "/p2p_server_sim", kDeployment, "127.0.0.3"));
    ASSERT_TRUE(startCamera());
    mapPrefix("TEST", engineInitString());
    startEngine();
    // Points the bridge at the recorder and drops the previous DeckPlayer, so owner() and the
    // recorded calls belong to this test's instance.
    attachBridge(recorder.get());
  }
  void TearDown() override {
    // Goes first because letting the cameras go and disposing the adapter still send plugin calls,
    // which need the host that SdkWorld tears down next. It returns at once when build() never
    // ran, for instance after a failed SetUp.
    release();
    SdkWorld::TearDown();
  }
  bool startCamera() {
    // True needs both a started process and a "register" event in server2's log; server3's log is
    // not looked at.
    return engine_sims::startCamera(engineCamera, TVV_BUILD_DIR "/camera_sim", kDeployment, {{kEngineId, "pw"}}) &&
           waitUntil([&] { return !server2.events("register").empty(); });
  }
  std::string owner() { return DeckPlayer::instance().ownerId().toStdString(); }
  // Matches `names` as a subsequence, so other calls may lie between them. For {"quitLivePlay",
  // "client_destroy"} and the calls quitLivePlay, livePlay, client_destroy, `next` goes 1, 1, 2
  // and the answer is true. No names at all also give true.
  bool inOrder(size_t from, const std::vector<std::string> &names) {
    const auto all = recorder->calls();
    size_t next = 0;
    for (size_t i = from; i < all.size() && next < names.size(); ++i)
      if (all[i].method == names[next]) ++next;
    return next == names.size();
  }
  // Text for failure messages; gtest evaluates what is streamed into an assertion only when that
  // assertion fails.
  std::string liveEvents() {
    std::string out;
    for (const auto &e : recorder->events("app_live_player_eChannel")) out += e.data.toDebugString() + "\n";
    return out;
  }
  std::string methodsFrom(size_t from) {
    std::string out;
    const auto all = recorder->calls();
    for (size_t i = from; i < all.size(); ++i) out += all[i].method + " ";
    return out;
  }
  // The "LivePlayOK" events of the live event channel.
  size_t livePlayOks() {
    size_t n = 0;
    for (const auto &e : recorder->events("app_live_player_eChannel")) {
      // An event is a list with the client handle first and the event name second. Anything that
      // is no list, or is too short, counts as 0.
      const auto *list = e.data.getIf<EncodableList>();
      n += list && list->size() > 1 && (*list)[1] == text("LivePlayOK");
    }
    return n;
  }
  // Cell 0 of the 2 x 2 wall texture, saved for a look.
  QImage cellZero(int64_t texture, const QString &name) {
    // The 1280 x 720 frame is cut to its upper left quarter, 640 x 360. A null frame is handed
    // back as it is, which showsCameraPicture() answers with false, so a polling caller simply
    // tries again.
    const QImage frame = engine->textures()->frame(texture, 1280, 720);
    QDir().mkpath(TVV_BUILD_DIR "/artifacts");
    // Written on every poll under the same name, so the file left behind is the last frame looked
    // at.
    frame.save(QStringLiteral(TVV_BUILD_DIR "/artifacts/") + name + ".png");
    return frame.isNull() ? frame : frame.copy(0, 0, frame.width() / 2, frame.height() / 2);
  }
  // camera_sim's picture: its top edge carries the picture number as black and white blocks, in
  // front of the colour camera_sim paints for this device.
  static bool showsCameraPicture(const QImage &cell) {
    if (cell.isNull()) return false;
    const camera_sim::Rgb colour = camera_sim::deviceColour(kEngineId);
    // Each channel of the middle pixel must lie less than 40 from the expected colour: for 200,
    // the values 161 to 239 pass.
    const QColor middle = cell.pixelColor(cell.width() / 2, cell.height() / 2);
    if (std::abs(middle.red() - colour.r) >= 40 || std::abs(middle.green() - colour.g) >= 40 ||
        std::abs(middle.blue() - colour.b) >= 40)
      return false;
    int dark = 0, light = 0;
    // A row just below the top edge, inside the block strip: for a cell 360 high, 360 / 90 + 1 =
    // 5.
    const int y = cell.height() / 90 + 1;
    for (int x = 0; x < cell.width(); x += 4) {
      const int g = qGray(cell.pixel(x, y));
      // Greys from 60 to 190 count for neither side. Both a dark and a light sample are required,
      // so a flat area of the right colour alone does not pass.
      dark += g < 60;
      light += g > 190;
    }
    return dark > 0 && light > 0;
  }
};

// The stages build on each other: start and layout, then live, then the lost link, then live
// again. `h` and `before` carry the old client's handle and the position in the call record from
// one stage to the next.
TEST_F(LiveEndToEnd, AssignedCameraGoesLiveLosesItsLinkAndComesBack) {
  build();
  ASSERT_TRUE(start()) << logs.join("\n").toStdString() << "\n" << methodsFrom(0) << "\n" << liveEvents();
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
  const std::string o = owner();
  const std::vector<std::pair<std::string, EncodableValue>> expected = {
      {"initialOBS", EncodableList{text(QCoreApplication::applicationDirPath().toStdString()), EncodableValue(1.0),
                                   text(""), text(""), i32(64), i32(1), i32(1)}},
      {"replacePlaybackOwner", text(o)},
      {"updateUserInfo", EncodableMap{{text("company_name"), text("Tarnwick")},
                                      {text("id"), text("tarnwick-station-video-engine")},
                                      {text("product_name"), text("Vaviviz")}}},
      {"updateCurrMode", EncodableList{i32(0)}},
      {"setLayoutType", EncodableList{i32(0), i32(0)}},
      {"renderRegisterScene2", EncodableList{i32(0), i32(0), i32(0), i32(0)}},
      {"setLayoutType", EncodableList{i32(0), i32(1)}},
      {"renderRegisterScene2", EncodableList{i32(0), i32(1), i32(0), i32(0)}},
      // Again, now that the page exists: the first layout's page stops being rendered.
      {"renderRegisterScene2", EncodableList{i32(0), i32(1), i32(0), i32(0)}},
  };
  const auto calls = recorder->callsOn("deck_player");
  // An exact count, so an additional media plugin call fails too, and the loop below cannot index
  // past the end.
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].arguments, expected[i].second) << calls[i].arguments.toDebugString();
  }
  // One texture came from the layout set at the start and one from the 2 x 2 layout; the last one
  // reported is the wall being shown.
  ASSERT_EQ(textures.size(), 2u);
  const int wall = textures.back();
  EXPECT_GT(wall, 2026);

  ASSERT_EQ(send(assign(2, 0, kCamera, kEngineId, "pw")), ack(2));
  // The ack only answers the command. Going live takes the connection, the login and the first
  // playback, hence the long wait on the state events.
  ASSERT_TRUE(waitUntil([&] { return lastPhase(kCamera) == "live"; }, 90000)) << events.join("\n").toStdString() << "\n"
                                                                              << logs.join("\n").toStdString() << "\n"
                                                                              << methodsFrom(0) << "\n"
                                                                              << liveEvents();
  // The closing "&" keeps a longer number such as substream=20 from matching.
  EXPECT_TRUE(waitUntil([&] { return requestsWith(engineCamera, "livestream.cgi?streamid=10&substream=2&") == 1; }));
  const auto plays = recorder->calls("livePlay");
  ASSERT_EQ(plays.size(), 1u);
  const int64_t h = handleOf(plays[0]);
  const auto &play = *plays[0].arguments.getIf<EncodableList>();
  // The second entry lists the slot played in. The fourth is taken from the call itself, so its
  // value is left open while all the others are fixed.
  EXPECT_EQ(plays[0].arguments, (EncodableValue(EncodableList{i64(h), EncodableList{i32(0)}, i32(-1),
                                                              i64(play[3].toInt64()), i32(-1), text(o)})));
  const auto infos = recorder->calls("updateDeviceInfo");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].arguments,
            (EncodableValue(EncodableMap{{text("clientPtr"), i64(h)}, {text("id"), text(kEngineId)}})));
  EXPECT_GE(livePlayOks(), 1u);
  ASSERT_TRUE(waitUntil([&] { return showsCameraPicture(cellZero(wall, "live_end_to_end_cell0")); }, 30000))
      << "the wall texture shows no camera picture in cell 0";

  // The camera goes away: one move to reconnecting, the teardown in order, a new client after the
  // old one is destroyed.
  const size_t before = recorder->calls().size();
  engineCamera.terminate();
  // The first creation belongs to the assignment, so a second one means that a retry has begun.
  // More may follow before the poll looks, hence >=.
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_create").size() >= 2; }, 90000))
      << phases(kCamera).join(",").toStdString();
  const QStringList all = phases(kCamera);
  // The camera is still away, so the last "live" is the one before the loss.
  const qsizetype live = all.lastIndexOf("live");
  ASSERT_GE(live, 0);
  ASSERT_GT(all.size(), live + 1);
  EXPECT_EQ(all[live + 1], "reconnecting");
  // The following phase may not have been reported yet. If it has, a second "reconnecting" in a
  // row would mean the loss was counted twice.
  if (all.size() > live + 2) {
    EXPECT_NE(all[live + 2], "reconnecting") << all.join(",").toStdString();
  }
  QJsonObject reconnecting;
  for (const auto &s : states(kCamera))
    if (s.value("state") == "reconnecting") reconnecting = s;
  EXPECT_EQ(reconnecting.value("retryInMs").toInt(), 1000);
  // Searching from `before` keeps the client_create of the first assignment from matching.
  EXPECT_TRUE(inOrder(
      before, {"quitLivePlay", "releaseVideoSourceAtPosition", "client_disconnect", "client_destroy", "client_create"}))
      << methodsFrom(before);
  EXPECT_EQ(recorder->calls("releaseVideoSourceAtPosition").back().arguments,
            (EncodableValue(EncodableList{i32(0), i32(0), i32(0), text(""), text(o)})));

  // Back again: live by itself.
  ASSERT_TRUE(startCamera());
  // The first livePlay is still in the record, so the count shows that a second was sent and the
  // phase shows that it took effect.
  ASSERT_TRUE(
      waitUntil([&] { return recorder->calls("livePlay").size() >= 2 && lastPhase(kCamera) == "live"; }, 120000))
      << phases(kCamera).join(",").toStdString();
  // It plays on the client made after the old one was destroyed (the first handle the calls after
  // that creation name; an address may come back, so the handle itself may be the old one's).
  const auto sequence = recorder->calls();
  // The size stands for "not found". With 90 calls, a client_create at 44 is passed over since 90
  // < 44 is false; the destroy of `h` at 47 sets `destroyed`, and a client_create at 50 then sets
  // `created`.
  size_t created = sequence.size(), destroyed = sequence.size();
  for (size_t i = before; i < sequence.size(); ++i) {
    if (sequence[i].method == "client_destroy" && handleOf(sequence[i]) == h && destroyed == sequence.size())
      destroyed = i;
    if (sequence[i].method == "client_create" && destroyed < i) {
      created = i;
      break;
    }
  }
  ASSERT_LT(created, sequence.size()) << methodsFrom(before);
  // Zero means no handle found yet; the search runs on through the peer link calls until one names
  // a client.
  int64_t fresh = 0;
  for (size_t i = created + 1; i < sequence.size() && fresh == 0; ++i)
    if (sequence[i].channel == "peer_link_channel") fresh = handleOf(sequence[i]);
  ASSERT_NE(fresh, 0) << methodsFrom(created);
  EXPECT_EQ(handleOf(recorder->calls("livePlay").back()), fresh);
  // Saved under another name, so the picture from before the loss is kept beside it.
  ASSERT_TRUE(waitUntil([&] { return showsCameraPicture(cellZero(wall, "live_end_to_end_cell0_again")); }, 30000));
  expectSixtyFourBitHandles();
}

// Listening, a snapshot and a live recording through the whole host: the camera's tone on a
// PulseAudio null sink of the test's own, the JPEG the device writes, and the recording file under
// the user folder's "RecordPlayVideos".
struct LiveEndToEndMedia : LiveEndToEnd {
  std::unique_ptr<sound_fixture::PulseServer> pulse;
  void SetUp() override {
    // Before any plugin starts PortAudio: the ALSA configuration is read once.
    pulse = std::make_unique<sound_fixture::PulseServer>(folder.path().toStdString() + "/pulse", false);
    // A failure here returns before the host is started; TearDown still runs and finds nothing to
    // release.
    ASSERT_TRUE(pulse->Ready()) << "pulseaudio did not start";
    LiveEndToEnd::SetUp();
  }
  void TearDown() override {
    LiveEndToEnd::TearDown();
    // The sound server goes last, after the engine and the adapter that may still be playing to
    // it.
    pulse.reset();
  }
  // The live recording files of the camera anywhere under the test's folders (which may nest).
  static std::vector<std::string> recordings(const std::vector<std::string> &roots) {
    // Holds canonical paths, so a file reached through two nested roots counts once: with /t and
    // /t/home as roots, a recording below /t/home is met twice and kept once.
    std::set<std::string> found;
    for (const auto &root : roots) {
      // Fresh for each root: one that is missing, or empty because its variable is unset, ends its
      // own walk without throwing and does not stop the next.
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        // 11 is the length of "_000.mp4.zr"; the size check comes first so that the subtraction
        // cannot wrap around.
        if (it->is_regular_file() &&
            path.find(std::string("/RecordPlayVideos/") + kEngineId + "/") != std::string::npos && path.size() > 11 &&
            path.compare(path.size() - 11, 11, "_000.mp4.zr") == 0)
          found.insert(std::filesystem::weakly_canonical(it->path()).string());
      }
    }
    return {found.begin(), found.end()};
  }
};

TEST_F(LiveEndToEndMedia, ListeningSnapshotAndRecordingReachTheMediaPlugin) {
  build();
  ASSERT_TRUE(start()) << logs.join("\n").toStdString();
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
  ASSERT_EQ(send(assign(2, 0, kCamera, kEngineId, "pw")), ack(2));
  ASSERT_TRUE(waitUntil([&] { return lastPhase(kCamera) == "live" && livePlayOks() >= 1; }, 90000))
      << events.join("\n").toStdString();

  // Listening: the camera's 1 kHz tone on the null sink's monitor.
  const std::string monitor = folder.path().toStdString() + "/monitor.raw";
  // Recording starts before listening is switched on, so the tone falls into a capture already
  // running.
  pulse->StartRecording(monitor, 8000);
  ASSERT_EQ(send(std::make_unique<AudioCmd>(3, kCamera, true, false)), ack(3));
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto pcm = sound_fixture::ReadPcm(monitor);
        if (pcm.size() < 2000) return false;
        // Only the newest 2000 samples are judged, a quarter of a second at 8000 a second, so the
        // silence before the tone does not weigh in. The level check keeps a faint peak in near
        // silence from passing.
        const std::vector<int16_t> last(pcm.end() - 2000, pcm.end());
        return sound_fixture::Rms(last) > 300 && sound_fixture::PeaksAt(last, 1000, 8000);
      },
      30000))
      << "the camera's tone never reached the null sink";
  pulse->StopRecording();

  // The device's snapshot JPEG.
  const QString shot = folder.path() + "/shot.jpg";
  ASSERT_EQ(send(std::make_unique<SnapshotCmd>(4, kCamera, shot)), ack(4));
  // A missing file has size 0, and each poll makes a new QFileInfo, so no cached size is seen.
  ASSERT_TRUE(waitUntil([&] { return QFileInfo(shot).size() > 1000; }, 30000)) << "no snapshot file";
  // Naming the format makes the load fail for a file that is not a JPEG.
  QImage picture(shot, "JPG");
  ASSERT_FALSE(picture.isNull());
  EXPECT_GT(picture.width(), 0);

  // A live recording under "RecordPlayVideos/<device id>/<day>/<stamp>_000.mp4.zr".
  const std::vector<std::string> roots = {folder.path().toStdString(), qEnvironmentVariable("HOME").toStdString(),
                                          qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()};
  ASSERT_EQ(send(std::make_unique<RecordCmd>(5, kCamera, true, 60)), ack(5));
  ASSERT_TRUE(waitUntil(
      [&] {
        // The count is tested before files[0] is touched. Waiting for more than 20000 bytes lets
        // the recording gather content before it is stopped.
        const auto files = recordings(roots);
        return files.size() == 1 && std::filesystem::file_size(files[0]) > 20000;
      },
      30000))
      << "no recording file";
  ASSERT_EQ(send(std::make_unique<RecordCmd>(6, kCamera, false, 60)), ack(6));
  // Listed again after the stop: ending the recording must not leave a second file.
  const auto files = recordings(roots);
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  // Unsigned, so that 0xAA compares as 170; in a signed char it would be negative and never equal.
  // The read fails if the file has fewer than 32 bytes.
  unsigned char head[32] = {};
  ASSERT_TRUE(in.read(reinterpret_cast<char *>(head), sizeof head));
  EXPECT_EQ(head[0], 0x55);
  EXPECT_EQ(head[1], 0xAA);
  EXPECT_EQ(head[4], 0) << "the file starts with a key frame";
}

}  // namespace
