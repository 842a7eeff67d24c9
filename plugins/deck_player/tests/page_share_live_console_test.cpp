// A wall page shared over WebRTC with a live camera on it, as the application drives it: the
// plugin console with the P2P plugin and "deck_player", camera_sim's engine form, the rendezvous
// servers and webrtc_peer, all in a network namespace of this test's own. The wall page reaches the
// peer, the camera's sound reaches the peer, the peer's sound reaches the camera's talk channel,
// and the microphone takes the talk path back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera_sim_colours.h"
#include "deck_console.h"
#include "engine_sims.h"
#include "p2p/qv_p2p/qv_config.h"
#include "sound_fixture.h"
#include "webrtc_peer_process.h"

namespace {

using deck_console::Eventually;
using deck_console::Int;
using deck_console::Int64;
using Json = nlohmann::json;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const char* const kDevice = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
const char* const kShare = "app_page_share_native_webrtc_eChannel";
constexpr int kPeerTone = 600;

struct PageShareLive : ::testing::Test {
  engine_sims::SimProcess server2, server3, camera;
  deck_console::DeckConsole deck;
  WebRtcPeerProcess peer;
  int64_t h = 0;
  int64_t texture = 0;

  void SetUp() override { ASSERT_TRUE(engine_sims::enterPrivateNetwork()); }

  // Servers, the camera streaming picture and sound to a logged-in client, the wall page with the
  // camera playing on it, and a listener on the page-share channel.
  void StartLive(const std::string& talkWav, std::vector<std::string> env) {
    ASSERT_TRUE(engine_sims::startServer(server2, TVV_BUILD_DIR "/p2p_server_sim", kConfig, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3, TVV_BUILD_DIR "/p2p_server_sim", kConfig, "127.0.0.3"));
    ASSERT_TRUE(engine_sims::startCamera(camera, TVV_BUILD_DIR "/camera_sim", kConfig, {{kDevice, kPassword}},
                                         {"--no-lan", "--talk-wav", talkWav}));
    ASSERT_TRUE(Eventually([&] { return !server2.events("register").empty(); }, 5000));
    std::ofstream(deck.folder / "p2p_units.conf") << "engine_prefixes = TEST\nfallback_user = admin\n";
    env.push_back("TWK_P2P_UNITS_CONFIG=" + (deck.folder / "p2p_units.conf").string());
    env.push_back(std::string(qv::kConfigEnv) + "=" + kConfig);
    env.push_back("TVV_WEBRTC_LOOPBACK_ICE=1");
    ASSERT_TRUE(deck.Start(env));
    deck.console.send({{"listen", kShare}, {"args", "page_share_native_webrtc"}});

    Json created = deck.Peer("client_create", {kDevice, nullptr});
    ASSERT_FALSE(created.is_null());
    h = Int(created);
    ASSERT_EQ(deck.Peer("client_connect", {Int64(h), true, engineInit(), 126, 0}, 40000), 3);
    ASSERT_EQ(deck.Peer("client_login", {Int64(h), "admin&userId=0", kPassword}), true);
    ASSERT_EQ(deck.Peer("client_write_cig", {Int64(h), "livestream.cgi?streamid=10&substream=2&", 5000}), true);
    ASSERT_EQ(deck.Peer("client_write_cig", {Int64(h), "audiostream.cgi?streamid=7&", 5000}), true);
    ASSERT_EQ(deck.Result("initialOBS", {TVV_BUILD_DIR, 1.0, "", "", 64, 1, 1}, 30000), true);
    ASSERT_EQ(deck.Result("replacePlaybackOwner", "A")["accepted"], true);
    texture = Int(deck.Result("renderRegisterScene2", {0, 1, 0, 0}));
    ASSERT_GT(texture, 2026);
    ASSERT_EQ(deck.Result("updateDeviceInfo", {{"clientPtr", Int64(h)}, {"id", kDevice}}), true);
    ASSERT_EQ(deck.Result("livePlay", {Int64(h), {0}, -1, Int64(0), -1, "A"}, 30000), true);
  }

  static std::string engineInit() {
    qv::EngineConfig cfg;
    std::string error;
    EXPECT_TRUE(qv::loadConfig(kConfig, cfg, error)) << error;
    return cfg.engineInitString;
  }

  // Pixels of the wall texture at the points, as a view would copy them.
  Json WallPixels(const std::vector<std::pair<int, int>>& at) {
    Json points = Json::array();
    for (auto [x, y] : at) points.push_back({x, y});
    const int id = 9000 + int(deck.console.lines().size());
    deck.console.send({{"id", id}, {"texture", texture}, {"at", points}});
    Json reply = deck.console.reply(id);
    return reply.contains("result") && reply["result"].is_object() ? reply["result"]["pixels"] : Json();
  }

  // Page-share events of session "p1" of a type, in order.
  std::vector<Json> Events(const std::string& type) {
    std::vector<Json> found;
    for (const Json& line : deck.console.lines())
      if (line.value("event", "") == kShare && line.contains("data") && line["data"].value("type", "") == type &&
          line["data"].value("sessionId", "") == "p1")
        found.push_back(line["data"]);
    return found;
  }
  Json WaitEvent(const std::string& type, int timeoutMs = 20000) {
    Json found;
    Eventually(
        [&] {
          auto all = Events(type);
          if (!all.empty()) found = all.front();
          return !all.empty();
        },
        timeoutMs);
    return found;
  }

  // Offer, answer and candidates between the plugin and the peer until the connection is up.
  bool Connect() {
    const Json offer = WaitEvent("offer");
    if (offer.is_null()) return false;
    peer.send({{"type", "offer"}, {"sdp", offer["sdp"]}});
    auto answer = peer.waitFor([](const Json& l) { return l.value("type", "") == "answer"; });
    if (!answer) return false;
    size_t peerSeen = 0, oursSeen = 0;
    auto relay = [&] {
      const auto lines = peer.lines();
      for (; peerSeen < lines.size(); ++peerSeen)
        if (lines[peerSeen].value("type", "") == "candidate")
          deck.Result("addPageShareNativeWebRtcCandidate", Json{{"sessionId", "p1"},
                                                                {"candidate", lines[peerSeen]["candidate"]},
                                                                {"sdpMid", lines[peerSeen]["sdpMid"]},
                                                                {"sdpMLineIndex", lines[peerSeen]["sdpMLineIndex"]}});
      const auto ours = Events("candidate");
      for (; oursSeen < ours.size(); ++oursSeen)
        peer.send({{"type", "candidate"},
                   {"candidate", ours[oursSeen]["candidate"]},
                   {"sdpMid", ours[oursSeen]["sdpMid"]},
                   {"sdpMLineIndex", ours[oursSeen].value("sdpMLineIndex", 0)}});
    };
    relay();
    if (deck.Result("setPageShareNativeWebRtcAnswer", Json{{"sessionId", "p1"}, {"sdp", (*answer)["sdp"]}}) != true)
      return false;
    if (WaitEvent("answerApplied").is_null()) return false;
    return Eventually(
        [&] {
          relay();
          for (const Json& e : Events("connectionState"))
            if (e["state"] == "connected") return true;
          return false;
        },
        30000);
  }
};

TEST_F(PageShareLive, TheWallPageListeningAndTalkOfALiveCameraThroughTheShare) {
  const std::string base = (deck.folder / "sound").string();
  sound_fixture::PulseServer pulse(base, true);
  ASSERT_TRUE(pulse.Ready()) << "pulseaudio did not start";
  const std::string talkWav = base + "/talk.wav";
  ASSERT_NO_FATAL_FAILURE(StartLive(talkWav, {"HOME=" + base + "/home", "XDG_RUNTIME_DIR=" + base + "/run"}));
  ASSERT_TRUE(peer.start(TVV_BUILD_DIR "/webrtc_peer", {"--tone", std::to_string(kPeerTone)}));

  ASSERT_EQ(deck.Result("startPageShareNativeWebRtc", Json{{"sessionId", "p1"},
                                                           {"textureId", Int64(texture)},
                                                           {"width", 1280},
                                                           {"height", 720},
                                                           {"framesPerSecond", 15},
                                                           {"bitrate", 2000000}}),
            true);
  ASSERT_TRUE(Connect());

  // The page arrives at the share's size, each cell of the 2 x 2 wall as the wall shows it, once
  // the camera's picture is on the wall (until then both show the first cell dark alike).
  const std::vector<std::pair<int, int>> cells{{480, 270}, {1440, 270}, {480, 810}, {1440, 810}};
  Json at = Json::array();
  for (auto [x, y] : cells) at.push_back({x * 1280 / 1920, y * 720 / 1080});
  const camera_sim::Rgb colour = camera_sim::deviceColour(kDevice);
  const auto showsCamera = [&](const Json& p) {
    return p.is_array() && std::abs(p[0].get<int>() - colour.r) <= 40 && std::abs(p[1].get<int>() - colour.g) <= 40 &&
           std::abs(p[2].get<int>() - colour.b) <= 40;
  };
  Json stats, wall;
  const bool matches = Eventually(
      [&] {
        stats = peer.stats(at);
        if (stats.is_null() || stats["frames"].get<int>() < 10 || stats["width"] != 1280 || stats["height"] != 720)
          return false;
        wall = WallPixels(cells);
        if (!wall.is_array() || wall.size() != cells.size() || !showsCamera(wall[0])) return false;
        for (size_t i = 0; i < cells.size(); ++i) {
          const Json& p = stats["pixels"][i];
          if (!p.is_array()) return false;
          for (int c = 0; c < 3; ++c)
            if (std::abs(p[c].get<int>() - wall[i][c].get<int>()) > 30) return false;
        }
        return true;
      },
      30000);
  EXPECT_TRUE(matches) << "peer " << stats.dump() << " wall " << wall.dump();
  if (matches) {
    EXPECT_NEAR(stats["pixels"][0][0].get<int>(), colour.r, 40);
    EXPECT_NEAR(stats["pixels"][0][1].get<int>(), colour.g, 40);
    EXPECT_NEAR(stats["pixels"][0][2].get<int>(), colour.b, 40);
  }
  // A second "connected" would start no second frame source: one start line in the log.
  EXPECT_EQ(deck.LogLines("submitted I420 frames session=p1 count=1 ").size(), 1u);

  // Listening: camera_sim's 1 kHz tone reaches the peer.
  EXPECT_EQ(deck.Result("setPageShareNativeListeningTarget",
                        Json{{"sessionId", "p1"}, {"enabled", true}, {"clientPtr", Int64(h)}, {"channel", -1}}),
            true);
  EXPECT_TRUE(Eventually(
      [&] {
        stats = peer.stats();
        return !stats.is_null() && std::abs(stats["audioPeakHz"].get<int>() - 1000) <= 20;
      },
      30000))
      << stats.dump();

  // Talk: the peer's tone reaches the camera's talk channel.
  EXPECT_EQ(deck.Result("setPageShareNativeTalkTarget",
                        Json{{"sessionId", "p1"}, {"enabled", true}, {"clientPtr", Int64(h)}}),
            true);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto pcm = sound_fixture::ReadPcm(talkWav, 44);
        if (pcm.size() < 4000) return false;
        const std::vector<int16_t> last(pcm.end() - 2000, pcm.end());
        return sound_fixture::Rms(last) > 200 && sound_fixture::PeaksAt(last, kPeerTone, 8000);
      },
      30000))
      << "the peer's tone never reached the camera";

  // The microphone (PulseAudio's sine source) takes the talk path back.
  EXPECT_EQ(deck.Result("switchInputAudio", {Int64(h), true}, 20000), true);
  EXPECT_FALSE(WaitEvent("talkPreempted").is_null());
  EXPECT_EQ(deck.Result("switchInputAudio", {Int64(h), false}, 20000), true);

  // The preempted target was cleared: the same device takes the talk path again, and asking once
  // more changes nothing; talk records flow again until the target is switched off.
  const Json talkOn{{"sessionId", "p1"}, {"enabled", true}, {"clientPtr", Int64(h)}};
  EXPECT_EQ(deck.Result("setPageShareNativeTalkTarget", talkOn), true);
  EXPECT_EQ(deck.Result("setPageShareNativeTalkTarget", talkOn), true);
  const size_t talkRecords = camera.events("talk").size();
  EXPECT_TRUE(Eventually([&] { return camera.events("talk").size() > talkRecords + 5; }, 20000));
  EXPECT_EQ(deck.Result("setPageShareNativeTalkTarget", Json{{"sessionId", "p1"}, {"enabled", false}}), true);

  for (const Json& e : Events("error")) ADD_FAILURE() << e.dump();
  EXPECT_EQ(deck.Result("stopPageShareNativeWebRtc", Json{{"sessionId", ""}}), true);
  EXPECT_EQ(deck.Result("quitLivePlay", {Int64(h), -1, 0, 0, false, "A"}, 20000), true);
  peer.stop();
  EXPECT_EQ(deck.console.finish(), 0);
}

}  // namespace
