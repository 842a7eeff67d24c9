// Live view as the application starts and stops it: the plugin console with the P2P plugin and
// "deck_player", camera_sim's engine form and the rendezvous servers, all in a network namespace
// of this test's own. The wall texture is read as a view would copy it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_sim_colours.h"
#include "deck_console.h"
#include "engine_sims.h"
#include "p2p/qv_p2p/qv_config.h"
#include "sound_fixture.h"

namespace {

using deck_console::Eventually;
using deck_console::Int;
using deck_console::Int64;
using Json = nlohmann::json;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const char* const kDevice = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
const char* const kLive = "app_live_player_eChannel";

// Layout type 1 is the 2 x 2 wall: cell 0 is the top-left quarter of the 1920 x 1080 texture.
constexpr int kCellWidth = 960;
constexpr int kCellHeight = 540;

std::string EngineInitString() {
  qv::EngineConfig cfg;
  std::string error;
  EXPECT_TRUE(qv::loadConfig(kConfig, cfg, error)) << error;
  return cfg.engineInitString;
}

struct LivePlayConsole : ::testing::Test {
  engine_sims::SimProcess server2, server3, camera;
  deck_console::DeckConsole deck;
  int64_t h = 0;
  int64_t texture = 0;

  void SetUp() override { ASSERT_TRUE(engine_sims::enterPrivateNetwork()); }

  // Servers, one camera, the console with the camera logged in, the compositor started, owner
  // "A", the wall page registered and the device's information given.
  // `cameraArgs` and `env` go to camera_sim and the console beside the standard ones.
  void StartLoggedIn(std::vector<std::string> cameraArgs = {}, std::vector<std::string> env = {}) {
    ASSERT_TRUE(engine_sims::startServer(server2, TVV_BUILD_DIR "/p2p_server_sim", kConfig, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3, TVV_BUILD_DIR "/p2p_server_sim", kConfig, "127.0.0.3"));
    cameraArgs.insert(cameraArgs.begin(), "--no-lan");
    ASSERT_TRUE(
        engine_sims::startCamera(camera, TVV_BUILD_DIR "/camera_sim", kConfig, {{kDevice, kPassword}}, cameraArgs));
    ASSERT_TRUE(Eventually([&] { return !server2.events("register").empty(); }, 5000));
    std::ofstream(deck.folder / "p2p_units.conf") << "engine_prefixes = TEST\nfallback_user = admin\n";
    env.push_back("TWK_P2P_UNITS_CONFIG=" + (deck.folder / "p2p_units.conf").string());
    env.push_back(std::string(qv::kConfigEnv) + "=" + kConfig);
    ASSERT_TRUE(deck.Start(env));
    deck.console.send({{"listen", kLive}, {"args", "create_live_palyer_event"}});

    Json created = deck.Peer("client_create", {kDevice, nullptr});
    ASSERT_FALSE(created.is_null());
    h = Int(created);
    ASSERT_EQ(deck.Peer("client_connect", {Int64(h), true, EngineInitString(), 126, 0}, 40000), 3);
    ASSERT_EQ(deck.Peer("client_login", {Int64(h), "admin&userId=0", kPassword}), true);
    // The camera streams once asked, as the station's SDK asks it before "livePlay".
    ASSERT_EQ(deck.Peer("client_write_cig", {Int64(h), "livestream.cgi?streamid=10&substream=2&", 5000}), true);

    ASSERT_EQ(deck.Result("initialOBS", {TVV_BUILD_DIR, 1.0, "", "", 64, 1, 1}, 30000), true);
    Json owner = deck.Result("replacePlaybackOwner", "A");
    ASSERT_EQ(owner["accepted"], true);
    EXPECT_EQ(owner["retired"], Json::array());
    texture = Int(deck.Result("renderRegisterScene2", {0, 1, 0, 0}));
    ASSERT_GT(texture, 2026);
    ASSERT_EQ(deck.Result("updateDeviceInfo", {{"clientPtr", Int64(h)}, {"id", kDevice}}), true);
    EXPECT_TRUE(deck.WaitForLog(std::string("设备信息已update: DID=") + kDevice));
  }

  // Every "LivePlayOK" of the client seen so far.
  std::vector<Json> PlayOks() {
    std::vector<Json> found;
    for (const auto& line : deck.console.lines())
      if (line.value("event", "") == kLive && line["data"].is_array() && line["data"].size() > 1 &&
          line["data"][1] == "LivePlayOK" && Int(line["data"][0]) == h)
        found.push_back(line["data"]);
    return found;
  }

  // Pixels of the wall texture at the points, as a view would copy them (empty when no frame).
  std::vector<Json> Pixels(const std::vector<std::pair<int, int>>& at) {
    Json points = Json::array();
    for (auto [x, y] : at) points.push_back({x, y});
    const int id = 9000 + int(deck.console.lines().size());
    deck.console.send({{"id", id}, {"texture", texture}, {"at", points}});
    Json reply = deck.console.reply(id);
    if (!reply.contains("result") || !reply["result"].is_object()) return {};
    return reply["result"]["pixels"].get<std::vector<Json>>();
  }

  // The picture number camera_sim draws as 16 black and white blocks along the top of the picture.
  int64_t CellFrameNumber() {
    std::vector<std::pair<int, int>> at;
    for (int b = 0; b < 16; ++b) at.push_back({b * kCellWidth / 16 + kCellWidth / 32, 6});
    auto pixels = Pixels(at);
    if (pixels.size() != 16) return -1;
    int64_t number = 0;
    for (const auto& p : pixels) {
      const int luma = (p[0].get<int>() + p[1].get<int>() + p[2].get<int>()) / 3;
      number = number * 2 + (luma > 128 ? 1 : 0);
    }
    return number;
  }

  // The middle of cell 0.
  Json CellCentre() {
    auto pixels = Pixels({{kCellWidth / 2, kCellHeight / 2}});
    return pixels.empty() ? Json() : pixels[0];
  }

  // The middle of cell 0 shows the colour camera_sim paints behind this device's picture.
  bool CellShowsCameraColour() {
    const camera_sim::Rgb c = camera_sim::deviceColour(kDevice);
    const Json p = CellCentre();
    return p.is_array() && p.size() >= 3 && std::abs(p[0].get<int>() - c.r) < 40 &&
           std::abs(p[1].get<int>() - c.g) < 40 && std::abs(p[2].get<int>() - c.b) < 40;
  }

  bool CellIsPlaceholder() {
    // The camera's colour leaves the cell, then the picture number stands still: a placeholder
    // has no moving blocks. The wall is drawn when its pictures change, by a compositor that may
    // lag on a loaded machine: a live picture decoded before the stop may still be drawn once
    // after it, so the cell is looked at again until it settles.
    return Eventually(
        [&] {
          if (CellShowsCameraColour()) return false;
          const int64_t first = CellFrameNumber();
          bool moved = false;
          Eventually([&] { return (moved = CellFrameNumber() != first); }, 1500);
          return !moved && !CellShowsCameraColour();
        },
        8000);
  }

  // "livePlay" of the whole camera at wall position 0 by owner "A"; the reply and the start's revision.
  Json LivePlay(int64_t revision = 0) {
    return deck.Result("livePlay", {Int64(h), {0}, -1, Int64(revision), -1, "A"}, 30000);
  }

  bool CellPlays() {
    const int64_t first = CellFrameNumber();
    return Eventually(
        [&] {
          const int64_t now = CellFrameNumber();
          return now > first && now >= 0;
        },
        15000);
  }
};

TEST_F(LivePlayConsole, LivePlayUnderAnOwnerAndItsRevocation) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  const int64_t revision = deck_console::Int(deck.Intent(h, 0, -1)["revision"]);  // nothing yet
  EXPECT_EQ(revision, 0);

  ASSERT_EQ(LivePlay(), true);
  ASSERT_TRUE(Eventually([&] { return !PlayOks().empty(); }, 15000)) << "no LivePlayOK";
  const Json ok = PlayOks().front();
  ASSERT_EQ(ok.size(), 7u) << ok;
  EXPECT_EQ(ok[4], 0);       // channel 0
  EXPECT_EQ(Int(ok[3]), 0);  // wall position 0
  ASSERT_TRUE(ok[6].is_object()) << ok;
  for (const char* key : {"intentId", "layoutRevision", "bindingSerial"}) EXPECT_TRUE(ok[6].contains(key)) << key;
  const int64_t started = Int(deck.Intent(h, 0, 0)["revision"]);
  EXPECT_EQ(Int(ok[6]["intentId"]), started);
  EXPECT_TRUE(CellPlays()) << "cell 0 does not show the camera's rising picture number";
  EXPECT_TRUE(Eventually([&] { return CellShowsCameraColour(); })) << CellCentre();

  Json state = deck.Result("queryPlaybackState", {Int64(h), 0, 0, 0});
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state["requestedMode"], 0);
  EXPECT_EQ(state["requestedChannel"], 0);

  // Started again within 3 s: the device answers "already running" and the bound channels are
  // refreshed with a new "LivePlayOK".
  const size_t oks = PlayOks().size();
  ASSERT_EQ(LivePlay(), true);
  EXPECT_TRUE(Eventually([&] { return PlayOks().size() > oks; }, 10000));

  // A new owner while the camera is live: the 16 live bindings of the start are retired and
  // stopped through the executor; the cell shows a placeholder again.
  const int64_t latest = Int(deck.Intent(h, 0, 0)["revision"]);
  Json owner = deck.Result("replacePlaybackOwner", "B");
  ASSERT_EQ(owner["accepted"], true);
  ASSERT_EQ(owner["retired"].size(), 16u) << owner;
  for (int channel = 0; channel < 16; ++channel)
    EXPECT_EQ(owner["retired"][channel],
              (Json{{"clientPtr", Int64(h)}, {"mode", 0}, {"channel", channel}, {"revision", Int64(latest)}}));
  EXPECT_TRUE(Eventually([&] { return deck.Intent(h, 0, -1, latest)["resourcesStopped"] == true; }));
  EXPECT_TRUE(CellIsPlaceholder());

  EXPECT_EQ(LivePlay(), false);  // "A" is no longer the owner
  EXPECT_EQ(deck.Result("replacePlaybackOwner", "A")["accepted"], false);
  EXPECT_EQ(deck.Result("replacePlaybackOwner", "B")["retired"], Json::array());
  EXPECT_EQ(deck.console.finish(), 0);
}

TEST_F(LivePlayConsole, StopAndDeviceControlsOnALiveCamera) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  ASSERT_EQ(LivePlay(), true);
  ASSERT_TRUE(CellPlays());

  // A snapshot of the camera's picture.
  const std::string jpeg = (deck.folder / "snap.jpg").string();
  EXPECT_EQ(deck.Result("snapshot", {Int64(h), 0, 0, jpeg}), true);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(jpeg); })) << jpeg;
  std::ifstream in(jpeg, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");

  // Sound and talk answer what the device's entry points answer.
  EXPECT_TRUE(deck.Result("switchInputAudio", {Int64(h), true}).is_boolean());
  EXPECT_EQ(deck.Result("switchAudio", {Int64(h), 0, true, -1, "A"}), true);
  EXPECT_EQ(deck.Result("switchRecordLive", {Int64(h), 1, 60}), true);
  EXPECT_FALSE(
      deck.LogLines("SwitchRecordLive worker start client=" + std::to_string(h) + " on_off=1 max_duration=60").empty());
  EXPECT_FALSE(deck.LogLines("SwitchRecordLive worker complete client=" + std::to_string(h) + " on_off=1").empty());
  EXPECT_EQ(deck.Result("switchRecordLive", {Int64(h), 0, 60}), true);

  // The owner's stop: answered true, the cell returns to a placeholder, and once its resources
  // are stopped an owner change no longer lists it.
  EXPECT_EQ(deck.Result("quitLivePlay", {Int64(h), -1, 0, 0, false, "A"}, 20000), true);
  const int64_t stopped = Int(deck.Intent(h, 0, -1)["revision"]);
  EXPECT_EQ(deck.Intent(h, 0, -1, stopped)["resourcesStopped"], true);
  EXPECT_TRUE(CellIsPlaceholder());
  Json owner = deck.Result("replacePlaybackOwner", "B");
  EXPECT_EQ(owner["accepted"], true);
  EXPECT_EQ(owner["retired"], Json::array());
  EXPECT_EQ(deck.console.finish(), 0);
}

// The application destroys the client of a camera while it plays (sign-out, a reconnect): the
// device stops and goes with its client, and the handle is refused from then on.
TEST_F(LivePlayConsole, DestroyingThePlayingClientTakesItsDeviceAway) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  ASSERT_EQ(LivePlay(), true);
  ASSERT_TRUE(CellPlays());
  ASSERT_EQ(deck.DeviceCount(), 1);
  ASSERT_TRUE(deck.DestroyClient(h));
  EXPECT_TRUE(Eventually([&] { return deck.DeviceCount() == 0; }, 20000)) << deck.DeviceCount();
  EXPECT_TRUE(CellIsPlaceholder());
  EXPECT_EQ(LivePlay(), false);
  EXPECT_EQ(deck.Result("quitLivePlay", {Int64(h), -1, 0, 0, false, "A"}), false);
  EXPECT_EQ(deck.DeviceCount(), 0);
  EXPECT_EQ(deck.console.finish(), 0);
}

// Talk, listening and recording as the application asks for them, with a PulseAudio server of the
// test's own: a 440 Hz microphone, and a null sink whose monitor hears the camera's tone.
TEST_F(LivePlayConsole, TalkListenAndRecordOnALiveCamera) {
  const std::string base = (deck.folder / "sound").string();
  sound_fixture::PulseServer pulse(base, true);
  ASSERT_TRUE(pulse.Ready()) << "pulseaudio did not start";
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--talk-wav", base + "/talk.wav"},
                                        {"HOME=" + base + "/home", "XDG_RUNTIME_DIR=" + base + "/run"}));
  ASSERT_EQ(deck.Peer("client_write_cig", {Int64(h), "audiostream.cgi?streamid=7&", 5000}), true);
  // The per-user folder (recordings go under it).
  EXPECT_EQ(deck.Result("updateUserInfo", Json{{"id", "op"}}), true);
  ASSERT_EQ(LivePlay(), true);
  ASSERT_TRUE(CellPlays());

  // Talk: the answer on the live channel, talk records at the camera.
  EXPECT_EQ(deck.Result("switchInputAudio", {Int64(h), true}, 20000), true);
  auto answered = [&](const std::string& text) {
    for (const auto& line : deck.console.lines())
      if (line.value("event", "") == kLive && line["data"].is_array() && line["data"].size() == 3 &&
          line["data"][1] == text && Int(line["data"][0]) == h)
        return Int(line["data"][2]);
    return int64_t(0);
  };
  EXPECT_TRUE(Eventually([&] { return answered("AudioInputOK") == 1; }, 10000));
  EXPECT_TRUE(Eventually([&] { return camera.events("talk").size() >= 5; }, 15000)) << "no talk records";
  EXPECT_EQ(deck.Result("switchInputAudio", {Int64(h), false}, 20000), true);
  EXPECT_TRUE(Eventually([&] { return answered("CloseAudioInputOK") == 1; }, 10000));

  // Listening: the tone on the null sink.
  const std::string monitor = base + "/monitor.raw";
  pulse.StartRecording(monitor, 8000);
  EXPECT_EQ(deck.Result("switchAudio", {Int64(h), 0, true, -1, "A"}), true);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto pcm = sound_fixture::ReadPcm(monitor);
        if (pcm.size() < 2000) return false;
        const std::vector<int16_t> last(pcm.end() - 2000, pcm.end());
        return sound_fixture::Rms(last) > 300 && sound_fixture::PeaksAt(last, 1000, 8000);
      },
      20000))
      << "the tone never reached the null sink";
  pulse.StopRecording();

  // Recording: a file under the user folder's "RecordPlayVideos/<device id>/<day>/".
  EXPECT_EQ(deck.Result("switchRecordLive", {Int64(h), 1, 60}), true);
  auto recordings = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(deck.folder / "config", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (it->is_regular_file() && path.find(std::string("/RecordPlayVideos/") + kDevice + "/") != std::string::npos)
        found.push_back(path);
    }
    return found;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        const auto files = recordings();
        return files.size() == 1 && std::filesystem::file_size(files[0]) > 20000;
      },
      20000))
      << "no recording file";
  EXPECT_EQ(deck.Result("switchRecordLive", {Int64(h), 0, 60}), true);
  EXPECT_TRUE(Eventually([&] { return !deck.LogLines("Live recording finalized, reason=manual_stop").empty(); }));
  EXPECT_EQ(deck.Result("quitLivePlay", {Int64(h), -1, 0, 0, false, "A"}, 20000), true);
  EXPECT_EQ(deck.console.finish(), 0);
}

// A memory-card recording as the application replays it: "recordPlay" of type 0, camera_sim's
// card replay on channel 4, the record events on their channel, the cache under the user folder,
// and "quitRecordPlay".
TEST_F(LivePlayConsole, ACardRecordingThroughRecordPlay) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  const char* const record = "app_record_player_eChannel";
  deck.console.send({{"listen", record}, {"args", "create_record_palyer_event"}});
  EXPECT_EQ(deck.Result("updateUserInfo", Json{{"id", "op"}}), true);
  const std::string clip = (deck.folder / "card.zr").string();
  const std::string make = std::string(TVV_BUILD_DIR "/camera_sim --make-clip ") + clip +
                           " --video-codec h264 --size 160x96 --fps 25 --seconds 2 --audio-type 7 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const int64_t size = int64_t(std::filesystem::file_size(clip));
  const std::string file = "20240102_120000.avi";
  EXPECT_EQ(deck.Result("recordPlay", {Int64(h), Int64(size), 1, 0, 0, file, 0, "A"}, 20000), true);

  // The camera answers once the request reached it; sent again until a stream took it.
  ASSERT_TRUE(Eventually(
      [&] {
        const size_t before = camera.events("command").size();
        camera.command(std::string("card ") + kDevice + " " + clip);
        Eventually([&] { return camera.events("command").size() > before; }, 5000);
        return camera.events("command").back().value("streams", -1) > 0;
      },
      20000));
  auto recordEvents = [&](const std::string& name) {
    std::vector<Json> found;
    for (const auto& line : deck.console.lines())
      if (line.value("event", "") == record && line["data"].is_array() && line["data"].size() > 1 &&
          line["data"][1] == name)
        found.push_back(line["data"]);
    return found;
  };
  EXPECT_TRUE(Eventually([&] { return !recordEvents("RecordPlayOK").empty(); }, 20000));
  EXPECT_TRUE(Eventually([&] { return !recordEvents("RecordFileLoadDone_" + file).empty(); }, 20000));
  EXPECT_TRUE(Eventually([&] { return !recordEvents("RecordFilePlayEnd_" + file).empty(); }, 20000));
  bool cached = false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(deck.folder / "config", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    cached = cached ||
             it->path().string().ends_with(std::string("/RecordPlayVideos/") + kDevice + "/20240102/" + file + ".zr");
  EXPECT_TRUE(cached) << "no cache file";
  EXPECT_EQ(deck.Result("quitRecordPlay", {Int64(h), -1, false, 0, 0, -1, "A"}, 20000), true);
}

}  // namespace
