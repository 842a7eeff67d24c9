// Client handles as "deck_player" takes them over the plugin console: only a handle naming a live
// client of the P2P plugin reaches a device. A handle never made, or made and destroyed, gets the
// method's refusal and makes nothing; a destroyed client's device goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "deck_console.h"

namespace {

using deck_console::Eventually;
using deck_console::Int64;
using Json = nlohmann::json;

struct ClientHandles : ::testing::Test {
  deck_console::DeckConsole deck;
  void SetUp() override { ASSERT_TRUE(deck.Start()); }
  void TearDown() override { EXPECT_EQ(deck.console.finish(), 0); }

  bool DeviceCountIs(int64_t n) {
    return Eventually([&] { return deck.DeviceCount() == n && !deck.LogLines("deck_player devices: ").empty(); });
  }
};

// Every family of methods that takes a client handle, with arguments that a live client's device
// would accept, and the refusal.
struct Refusal {
  const char* method;
  std::function<Json(int64_t)> args;
  Json reply;
};

std::vector<Refusal> Refusals() {
  const Json identity = {{"operationId", 5}, {"sessionId", "s1"}};
  return {
      {"livePlay",
       [](int64_t h) {
         return Json{Int64(h), {0}};
       },
       false},
      {"recordPlay", [](int64_t h) { return Json{Int64(h), 0, 2, 3, 0, "a.zr"}; }, false},
      {"cloudReplay",
       [](int64_t h) {
         return Json{Int64(h), 0, 0, "c.zr", Json::array()};
       },
       false},
      {"playFileByPath",
       [](int64_t h) {
         return Json{Int64(h), "/tmp/none.mp4", true, -1};
       },
       false},
      {"quitLivePlay",
       [](int64_t h) {
         return Json{Int64(h), -1, 0, 0, false};
       },
       false},
      {"quitRecordPlay",
       [](int64_t h) {
         return Json{Int64(h), -1, false};
       },
       false},
      {"quitCloudReplay",
       [](int64_t h) {
         return Json{Int64(h), false};
       },
       false},
      {"setPlaybackIntent",
       [](int64_t h) {
         return Json{Int64(h), 0, 500, true, 3};
       },
       false},
      {"queryPlaybackIntent",
       [](int64_t h) {
         return Json{Int64(h), 0, -1, 0};
       },
       nullptr},
      {"registerPlaybackOperation",
       [identity](int64_t h) {
         return Json{Int64(h), identity};
       },
       false},
      {"queryPlaybackState",
       [](int64_t h) {
         return Json{Int64(h), 0, 0, 5};
       },
       false},
      {"observePlaybackState", [](int64_t h) { return Json::array({Int64(h)}); }, false},
      {"setPause",
       [](int64_t h) {
         return Json{Int64(h), 0, true, -1};
       },
       false},
      {"setReplaySpeed",
       [](int64_t h) {
         return Json{Int64(h), 1, 1.5};
       },
       false},
      {"setAudioVolume",
       [](int64_t h) {
         return Json{Int64(h), 0, 50};
       },
       false},
      {"switchAudio",
       [](int64_t h) {
         return Json{Int64(h), 0, true};
       },
       false},
      {"setAudioInputVolume",
       [](int64_t h) {
         return Json{Int64(h), 80};
       },
       false},
      {"switchInputAudio",
       [](int64_t h) {
         return Json{Int64(h), true};
       },
       false},
      {"snapshot",
       [](int64_t h) {
         return Json{Int64(h), 0, 0, "/tmp/none.jpg"};
       },
       false},
      {"digitalZoom",
       [](int64_t h) {
         return Json{Int64(h), 0, 0, 2};
       },
       false},
      {"getSensorPositionIds", [](int64_t h) { return Json::array({Int64(h)}); }, nullptr},
      {"switchRecordLive",
       [](int64_t h) {
         return Json{Int64(h), 1, 60};
       },
       false},
      {"updateDeviceInfo",
       [](int64_t h) {
         return Json{{"clientPtr", Int64(h)}, {"id", "D"}};
       },
       false},
      {"cacheRecordSource", [](int64_t h) { return Json{Int64(h), Int64(10), 0, 1, "a.zr", false, "/tmp/out"}; },
       false},
      {"cancelCacheRecordSource",
       [](int64_t h) {
         return Json{Int64(h), true};
       },
       false},
      {"claimExternalChannels",
       [](int64_t h) {
         return Json{Int64(h), 7};
       },
       false},
      {"releaseExternalChannels",
       [](int64_t h) {
         return Json{Int64(h), 7};
       },
       false},
  };
}

TEST_F(ClientHandles, HandlesOfNoLiveClientAreRefusedByEveryMethodAndMakeNothing) {
  // Made and destroyed before anything used it; and made, used and destroyed (its device had
  // state: it must not be found again).
  const int64_t unused = deck.NewClient("DECK-0000301-TST");
  ASSERT_NE(unused, 0);
  ASSERT_TRUE(deck.DestroyClient(unused));
  const int64_t used = deck.NewClient("DECK-0000302-TST");
  ASSERT_NE(used, 0);
  ASSERT_EQ(deck.Result("updateDeviceInfo", {{"clientPtr", Int64(used)}, {"id", "USED"}}), true);
  ASSERT_EQ(deck.Result("setPlaybackIntent", {Int64(used), 0, 400, true, 3}), true);
  ASSERT_TRUE(DeviceCountIs(1));
  ASSERT_TRUE(deck.DestroyClient(used));
  ASSERT_TRUE(DeviceCountIs(0));

  const struct {
    const char* what;
    int64_t handle;
  } handles[] = {
      {"never made", 0x5eed0},
      {"never made, near a live client's", used + 8},
      {"destroyed unused", unused},
      {"destroyed after use", used},
  };
  for (const auto& h : handles) {
    for (const Refusal& r : Refusals()) {
      SCOPED_TRACE(std::string(h.what) + " " + r.method);
      const Json reply = deck.Call(r.method, r.args(h.handle));
      ASSERT_TRUE(reply.contains("result")) << reply;
      EXPECT_EQ(reply["result"], r.reply);
    }
  }
  // Nothing was made by any of them, and the plugin still answers.
  EXPECT_EQ(deck.DeviceCount(), 0);
  EXPECT_FALSE(deck.LogLines("is not a live P2P client: refused").empty());
  EXPECT_EQ(deck.Result("checkAvailable", nullptr), true);
}

TEST_F(ClientHandles, DevicesGoWithTheirClients) {
  std::vector<int64_t> clients;
  for (int n = 0; n < 3; ++n) {
    clients.push_back(deck.NewClient("DECK-000031" + std::to_string(n) + "-TST"));
    ASSERT_NE(clients.back(), 0);
    ASSERT_EQ(deck.Result("updateDeviceInfo", {{"clientPtr", Int64(clients.back())}, {"id", "CAM"}}), true);
    ASSERT_EQ(deck.Result("setPlaybackIntent", {Int64(clients.back()), 1, 100 + n, true, -1}), true);
  }
  ASSERT_TRUE(DeviceCountIs(3));
  // A client destroyed while its device is in use: the device goes once the use ends.
  EXPECT_EQ(deck.Result("quitRecordPlay", {Int64(clients[0]), -1, false}), true);
  for (int64_t h : clients) ASSERT_TRUE(deck.DestroyClient(h));
  EXPECT_TRUE(DeviceCountIs(0)) << deck.DeviceCount();
  // A live client made afterwards gets a new device of its own.
  const int64_t again = deck.NewClient("DECK-0000319-TST");
  EXPECT_TRUE(deck.Synthesised(deck.Intent(again, 1, -1)));
  ASSERT_EQ(deck.Result("setPlaybackIntent", {Int64(again), 1, 200, true, -1}), true);
  EXPECT_TRUE(DeviceCountIs(1));
}

}  // namespace
