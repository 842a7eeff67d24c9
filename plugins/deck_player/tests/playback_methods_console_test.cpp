// The playback and device-control methods of "deck_player" over the plugin console, on clients
// without a camera: owner scope, argument shapes, intents, operations and the owner registry.
// Clients are made through the P2P plugin and never connected; no start reaches a camera.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "deck_console.h"

namespace {

using deck_console::Int;
using deck_console::Int64;
using Json = nlohmann::json;

int64_t NowMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

struct PlaybackMethods : ::testing::Test {
  deck_console::DeckConsole deck;
  std::map<int, int64_t> clients;
  void SetUp() override { ASSERT_TRUE(deck.Start()); }
  void TearDown() override { EXPECT_EQ(deck.console.finish(), 0); }
  // The handle of client number `n` of this case, made on first use.
  int64_t Client(int n) {
    int64_t& handle = clients[n];
    if (handle == 0) handle = deck.NewClient("DECK-" + std::to_string(1000000 + n) + "-TST");
    EXPECT_NE(handle, 0) << n;
    return handle;
  }
  std::string ClientText(int n) { return std::to_string(Client(n)); }
};

TEST_F(PlaybackMethods, OwnerScopeBeforeAnyOwner) {
  // An owner id while none is registered: refused, and no device is made for the client.
  EXPECT_EQ(deck.Result("livePlay", {Client(77), {0}, -1, 0, -1, "X"}), false);
  EXPECT_TRUE(deck.Synthesised(deck.Intent(Client(77), 0, -1)));

  // Five elements, or an integer where the owner id goes, pass: the intent opens on channel 0
  // (the scope) while channel 1 was requested, so the start finds nothing bound and refuses.
  for (const Json& args : {Json{Client(78), {0}, 2, 0, 1}, Json{Client(79), {0}, 2, 0, 1, 5}}) {
    SCOPED_TRACE(args.dump());
    const int64_t client = args[0].get<int64_t>();
    EXPECT_EQ(deck.Result("livePlay", args), false);
    EXPECT_EQ(deck.Intent(client, 0, 0)["playing"], true);
    EXPECT_EQ(deck.Intent(client, 0, 1)["playing"], false);
    EXPECT_TRUE(deck.WaitForLog("start_rejected client=" + std::to_string(client) + " mode=0 revision="));
    auto lines = deck.LogLines("start_rejected client=" + std::to_string(client));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARNING]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("stage=native_result native_result=-1"), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(deck.WaitForLog("[NVR_TRACE][BRIDGE] LivePlay client=" + ClientText(78) + " revision="));
  EXPECT_FALSE(deck.LogLines("requested=0x2 scope=0x1 effective=0x0").empty());
}

TEST_F(PlaybackMethods, StartsOpenTheirIntentOnTheChannelsOfTheirArguments) {
  struct Case {
    const char* name;
    const char* method;
    Json args;
    int mode;
    std::vector<int> playing, idle;  // channels expected playing / not playing
    bool reply;
  };
  // A replay over the camera's channels starts on a client that exists (its reads fail later:
  // the client is not connected); the others refuse. Either way the intent is opened before the
  // worker.
  const std::vector<Case> cases = {
      {"card replay of child 2", "recordPlay", {Client(81), 0, 2, 3, 0, "a.zr"}, 1, {2}, {0, 1, 15}, true},
      {"local child replay, check-head -1: all",
       "recordPlay",
       {Client(82), 0, -1, 4, 0, "a.zr"},
       1,
       {0, 7, 15},
       {},
       false},
      {"card replay of child 20: none", "recordPlay", {Client(83), 0, 20, 3, 0, "a.zr"}, 1, {}, {0, 15}, false},
      {"other record types: all", "recordPlay", {Client(84), 0, 2, 1, 0, "a.zr"}, 1, {0, 2, 15}, {}, true},
      {"cloud replay whose URLs are not a list",
       "cloudReplay",
       {Client(85), 0, 0, "c.zr", "http://x"},
       2,
       {0, 15},
       {},
       false},
      {"play by path", "playFileByPath", {Client(86), "/tmp/none.mp4", true, -1}, 1, {0, 15}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t client = c.args[0].get<int64_t>();
    EXPECT_EQ(deck.Result(c.method, c.args), c.reply);
    for (int channel : c.playing) EXPECT_EQ(deck.Intent(client, c.mode, channel)["playing"], true) << channel;
    for (int channel : c.idle) EXPECT_EQ(deck.Intent(client, c.mode, channel)["playing"], false) << channel;
    EXPECT_FALSE(deck.Synthesised(deck.Intent(client, c.mode, -1)));
  }
  EXPECT_TRUE(deck.WaitForLog("start_rejected client=" + ClientText(83) + " mode=1 revision="));
  EXPECT_NE(
      deck.LogLines("client=" + ClientText(83) + " mode=1 revision=").at(0).find("stage=before_start_token_invalid"),
      std::string::npos);
}

TEST_F(PlaybackMethods, StartsOfTheWrongShapeMakeNoDevice) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"livePlay", Json::array({Client(90)})},
      {"livePlay", {0, {0}}},
      {"livePlay", "90"},
      {"recordPlay", {Client(91), 0, 0, 1, 0}},
      {"recordPlay", {Client(91), 0, 0, 1, 0, 5}},
      {"cloudReplay", {Client(92), 0, 0, 5, {}}},
      {"cloudReplay", {Client(92), 0, 0, "c.zr"}},
      {"playFileByPath", {Client(93), 7, true, -1}},
      {"playFileByPath", {{{"$int64", -Client(93)}}, "/tmp/a.mp4", true, -1}},
  };
  for (const auto& [method, args] : cases) {
    SCOPED_TRACE(std::string(method) + " " + args.dump());
    EXPECT_EQ(deck.Result(method, args), false);
  }
  for (int client : {90, 91, 92, 93})
    for (int mode : {0, 1, 2}) EXPECT_TRUE(deck.Synthesised(deck.Intent(Client(client), mode, -1))) << client;
}

TEST_F(PlaybackMethods, RevisionsComeFromTheProcessClock) {
  const int64_t before = NowMicroseconds();
  EXPECT_EQ(deck.Result("recordPlay", {Client(95), 0, 0, 1, 0, "a.zr", 0}), true);  // reads fail later
  const int64_t taken = Int(deck.Intent(Client(95), 1, 0)["revision"]);
  EXPECT_GE(taken, before);

  const int64_t ahead = NowMicroseconds() + 3'600'000'000LL;  // an hour beyond the wall clock
  EXPECT_EQ(deck.Result("cloudReplay", {Client(96), 0, 0, "c.zr", {}, "", Int64(ahead)}), false);
  EXPECT_EQ(Int(deck.Intent(Client(96), 2, 0)["revision"]), ahead);
  // The clock was raised: the next taken revision follows the given one.
  EXPECT_EQ(deck.Result("playFileByPath", {Client(97), "/tmp/a.mp4", false, -1}), false);
  EXPECT_EQ(Int(deck.Intent(Client(97), 1, 0)["revision"]), ahead + 1);
}

TEST_F(PlaybackMethods, StopsMarkTheirIntentOrPreserveIt) {
  // Channel out of range: refused, no device.
  for (int channel : {16, -2}) {
    EXPECT_EQ(deck.Result("quitLivePlay", {Client(100), channel, 0, 0, false}), false);
    EXPECT_TRUE(deck.Synthesised(deck.Intent(Client(100), 0, -1)));
  }
  // A plain stop without a revision takes the clock's next value and stops at once.
  const int64_t before = NowMicroseconds();
  EXPECT_EQ(deck.Result("quitRecordPlay", {Client(101), -1, false}), true);
  const Json stopped = deck.Intent(Client(101), 1, 3);
  EXPECT_GE(Int(stopped["revision"]), before);
  EXPECT_EQ(stopped["playing"], false);

  // A preserving cloud stop with operation 7 and no revision: revision 7, nothing set on the
  // device and nothing recorded for the owner before the worker; its quit selects the channels
  // playing at or below 7.
  EXPECT_EQ(deck.Result("cloudReplay", {Client(102), 0, 0, "c.zr", {}, "", 5}), false);
  EXPECT_EQ(deck.Result("quitCloudReplay", {Client(102), true, 7}), true);
  const Json kept = deck.Intent(Client(102), 2, -1);
  EXPECT_EQ(Int(kept["revision"]), 5);
  EXPECT_EQ(kept["playing"], true);
  Json owner = deck.Result("replacePlaybackOwner", "first");
  ASSERT_EQ(owner["accepted"], true);
  int kept102 = 0;
  for (const auto& retired : owner["retired"]) {
    EXPECT_NE(Int(retired["clientPtr"]), Client(101)) << "a confirmed stop is no longer listed";
    if (Int(retired["clientPtr"]) != Client(102)) continue;
    EXPECT_EQ(Int(retired["revision"]), 5) << retired;
    ++kept102;
  }
  EXPECT_EQ(kept102, 16);
}

TEST_F(PlaybackMethods, IntentsAndOperations) {
  // setPlaybackIntent: shape and ranges, then the device's answer.
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(110), 0, 500, 1, 3}), false);
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(110), 3, 500, true, 3}), false);
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(110), 0, 0, true, 3}), false);
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(110), 0, 500, true, 16}), false);
  EXPECT_TRUE(deck.Synthesised(deck.Intent(Client(110), 0, -1)));
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(110), 0, 500, true, 3}), true);
  EXPECT_EQ(Int(deck.Intent(Client(110), 0, 3)["revision"]), 500);
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(110), 0, 400, false, 3}), false);  // older than the start

  // queryPlaybackIntent without a device: synthesised.
  EXPECT_EQ(deck.Intent(Client(111), 1, -1), (Json{{"revision", Int64(0)},
                                                   {"playing", false},
                                                   {"stopConfirmed", false},
                                                   {"superseded", false},
                                                   {"confirmedMask", Int64(0xFFFF)},
                                                   {"resourcesStopped", true}}));
  EXPECT_EQ(Int(deck.Intent(Client(111), 1, 4)["confirmedMask"]), 16);
  EXPECT_EQ(deck.Intent(Client(111), 1, 4, 9)["stopConfirmed"], true);
  EXPECT_TRUE(deck.Result("queryPlaybackIntent", {Client(111), 3, -1, 0}).is_null());
  EXPECT_TRUE(deck.Result("queryPlaybackIntent", {Client(111), 0, -1, -1}).is_null());
  EXPECT_TRUE(deck.Result("queryPlaybackIntent", "x").is_null());

  // Operations: id 0 still makes the device but is refused.
  EXPECT_EQ(deck.Result("queryPlaybackState", {Client(112), 0, 0, 0}), false);
  EXPECT_EQ(deck.Result("observePlaybackState", {Client(112)}), false);
  EXPECT_EQ(deck.Result("registerPlaybackOperation", {Client(112), {{"operationId", 0}, {"sessionId", "s"}}}), false);
  EXPECT_FALSE(deck.Synthesised(deck.Intent(Client(112), 0, -1)));
  EXPECT_EQ(deck.Result("registerPlaybackOperation", {Client(112), "no map"}), false);
  const Json identity = {
      {"operationId", 5}, {"sessionId", "s1"}, {"generation", 3}, {"deviceId", "D"}, {"sourceKey", "k"}};
  EXPECT_EQ(deck.Result("registerPlaybackOperation", {Client(112), identity}), true);
  EXPECT_EQ(deck.Result("observePlaybackState", {Client(112)}), true);

  Json state = deck.Result("queryPlaybackState", {Client(112), 1, 2, 5});
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state["sessionId"], "s1");
  EXPECT_EQ(state["deviceId"], "D");
  EXPECT_EQ(state["requestedMode"], 1);
  EXPECT_EQ(state["requestedChannel"], 2);
  Json unknown = deck.Result("queryPlaybackState", {Client(112), -1, -1, 6});
  EXPECT_EQ(unknown["lifecycle"], 5);
  EXPECT_EQ(unknown["errorCode"], -404);
  EXPECT_EQ(unknown["errorMessage"], "playback operation not found");
}

TEST_F(PlaybackMethods, OwnerReplacement) {
  for (const Json& refused : {Json(5), Json(""), Json::array(), Json{7}}) {
    Json reply = deck.Result("replacePlaybackOwner", refused);
    EXPECT_EQ(reply["accepted"], false) << refused;
    EXPECT_EQ(reply["retired"], Json::array());
    EXPECT_TRUE(reply["minimumRevision"].contains("$int64")) << reply;
  }
  // Bindings of a start and a stop, retired by the first owner.
  EXPECT_EQ(deck.Result("recordPlay", {Client(120), 0, 1, 3, 0, "a.zr", 300}), true);  // reads fail later
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(121), 2, 400, false, -1}), true);
  const int64_t before = NowMicroseconds();
  Json first = deck.Result("replacePlaybackOwner", {"A"});
  EXPECT_EQ(first["accepted"], true);
  EXPECT_GE(Int(first["minimumRevision"]), before);
  ASSERT_EQ(first["retired"].size(), 1u + 16u) << first;
  // Listed in slot order: by client handle first.
  const bool recordFirst = Client(120) < Client(121);
  EXPECT_EQ(first["retired"][recordFirst ? 0 : 16],
            (Json{{"clientPtr", Int64(Client(120))}, {"mode", 1}, {"channel", 1}, {"revision", Int64(300)}}));
  EXPECT_EQ(Int(first["retired"][recordFirst ? 1 : 0]["clientPtr"]), Client(121));
  // The record start was stopped by the change.
  EXPECT_EQ(deck.Intent(Client(120), 1, 1)["playing"], false);

  // Owner-scoped calls now need "A".
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(122), 0, 10, true, 0}), false);
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(122), 0, 10, true, 0, "A"}), true);
  // The owner again: pending retirements are listed; a former owner never comes back.
  EXPECT_EQ(deck.Result("replacePlaybackOwner", "A")["accepted"], true);
  EXPECT_EQ(deck.Result("replacePlaybackOwner", "B")["accepted"], true);
  Json back = deck.Result("replacePlaybackOwner", "A");
  EXPECT_EQ(back["accepted"], false);
  EXPECT_EQ(deck.Result("setPlaybackIntent", {Client(123), 0, 10, true, 0, "B"}), true);
}

TEST_F(PlaybackMethods, DeviceControlsWithoutADeviceOrWithBadArguments) {
  struct Case {
    const char* method;
    Json args;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"setPause", "x", true},
      {"setPause", {Client(130), 0, true, -1}, false},
      {"setReplaySpeed", "x", true},
      {"setReplaySpeed", {Client(130), 1, 1.5}, false},
      {"setAudioVolume", "x", true},
      {"setAudioVolume", {Client(130), 0, 50}, false},
      {"switchAudio", "x", true},
      {"switchAudio", {Client(130), 0, true}, false},
      {"setAudioInputVolume", "x", true},
      {"setAudioInputVolume", {Client(130), 80}, false},
      {"switchInputAudio", "x", false},
      {"switchInputAudio", {Client(130), true}, false},
      {"snapshot", {Client(130), 0, 0}, false},
      {"snapshot", {Client(130), 0, 0, "/tmp/a.jpg"}, false},
      {"digitalZoom", {Client(130), 0, 0, 2, 0}, false},
      {"digitalZoom", {Client(130), 0, 0, 2}, false},
      {"getSensorPositionIds", {Client(130)}, nullptr},
      {"getSensorPositionIds", "x", nullptr},
      {"switchRecordLive", "x", true},
      {"switchRecordLive", {Client(130), 1, 60}, false},
      {"updateDeviceInfo", "x", false},
      {"updateDeviceInfo", {{"id", "D"}}, false},  // entries but no client
      {"cacheRecordSource", {Client(130), 0, 0, 1, "a.zr", false}, false},
      {"cancelCacheRecordSource", {Client(130), true}, true},
      {"cancelCacheRecordSource", Json::array(), false},
      {"cancelCacheRecordSource", "x", false},
      {"setModeActive", "x", false},
      {"setModeActive", {0, 1}, false},
      {"setRenderModeActive", {0}, false},
      {"setModeActive", {1, false}, true},
      {"setRenderModeActive", {1, false}, true},
      {"setRenderModeActive", {1, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    const int id = deck.console.call("deck_player", c.method, c.args);
    Json reply = deck.console.reply(id);
    ASSERT_TRUE(reply.contains("result")) << reply;
    EXPECT_EQ(reply["result"], c.reply);
  }
  // None of them made a device; a null reply came exactly once.
  EXPECT_TRUE(deck.Synthesised(deck.Intent(Client(130), 0, -1)));
  int nulls = 0;
  for (const auto& line : deck.console.lines())
    if (line.contains("result") && line["result"].is_null()) ++nulls;
  EXPECT_EQ(nulls, 2);
}

TEST_F(PlaybackMethods, DeviceControlsOnADevice) {
  // updateDeviceInfo makes the device; its values become text (the id is read back in the log).
  struct Info {
    Json id;
    std::string text;
  };
  for (const auto& info : std::vector<Info>{{"CAM-1", "CAM-1"},
                                            {true, "1"},
                                            {42, "42"},
                                            {Int64(1LL << 40), "1099511627776"},
                                            {0.5, "0.500000"},
                                            {Json::array(), ""}}) {
    SCOPED_TRACE(info.id.dump());
    EXPECT_EQ(deck.Result("updateDeviceInfo", {{"clientPtr", Client(140)}, {"isNvr", false}, {"id", info.id}}), true);
    EXPECT_TRUE(deck.WaitForLog("[INFO] [Player] 设备信息已update: DID=" + info.text));
  }
  EXPECT_FALSE(deck.Synthesised(deck.Intent(Client(140), 0, -1)));
  // A key that is not a string.
  EXPECT_EQ(deck.Result("updateDeviceInfo", {{"$map", {{"clientPtr", Client(140)}, {7, "x"}}}}), false);
  EXPECT_TRUE(deck.WaitForLog("[ERROR] [Player] 处理用设备息时出错: "));

  struct Case {
    const char* method;
    Json args;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"setPause", {Client(140), 0, true, -1}, true},
      {"setPause", {Client(140), 0, 1, -1}, false},
      {"setReplaySpeed", {Client(140), 1, 1.5}, true},
      {"setReplaySpeed", {Client(140), 1, 2}, false},
      {"setAudioVolume", {Client(140), 0, 50, Int64(3)}, true},
      {"switchAudio", {Client(140), 0, true, -1}, true},
      {"setAudioInputVolume", {Client(140), 80}, true},
      {"snapshot", {Client(140), 0, 0, (deck.folder / "none.jpg").string()}, false},  // nothing shown
      {"snapshot", {Client(140), 0, 0, "/tmp/a.jpg", 1}, false},
      {"digitalZoom", {Client(140), 0, 0, 2}, false},  // no source at the slot
      {"getSensorPositionIds", {Client(140)}, Json{{"$int32", Json::array()}}},
      {"cancelCacheRecordSource", {Client(140), true}, false},  // nothing being cached
      {"cacheRecordSource", {Client(140), Int64(10), 0, 1, "a.zr", true, "/tmp/out"}, false},
      {"switchRecordLive", {Client(140), 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(deck.Result(c.method, c.args), c.reply);
  }
  // Live recording runs as a pool task between its two lines.
  EXPECT_EQ(deck.Result("switchRecordLive", {Client(140), Int64(1), 60}), true);
  EXPECT_FALSE(deck.LogLines("[WARNING] [Player] SwitchRecordLive worker start client=" + ClientText(140) +
                             " on_off=1 max_duration=60")
                   .empty());
  EXPECT_FALSE(
      deck.LogLines("[WARNING] [Player] SwitchRecordLive worker complete client=" + ClientText(140) + " on_off=1")
          .empty());
}

}  // namespace
