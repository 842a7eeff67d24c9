// The engine over the SDK adapter with the host's plugins but the media plugin: the real P2P
// plugin and camera_sim as the camera, a scripted "deck_player" with its live event channel.
// Covers what the media plugin itself cannot be made to do.
#include <algorithm>
#include "adapter_world.h"
#include "scripted_deck_player.h"
#include "sdk_world.h"
#include "wakeup_sim_process.h"

#include "zsdk/camera_device/camera_device.h"
#include "zsdk/device_wakeup_server.h"

#include <QCoreApplication>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

const QString kCamera = "cam-1";

struct ScriptedAdapter : SdkWorld, AdapterUnderTest {
  ScriptedDeckPlayer plugin;

  void SetUp() override {
    startEngineWith(Plugins::allButMedia);
    plugin.install(toolkit::PluginRegistrar::fromRef(engine->registrarForPlugin("scripted_deck_player"))->messenger());
    attachBridge(recorder.get());
    ASSERT_NO_FATAL_FAILURE(startDirectCamera("pw"));
  }
  void TearDown() override {
    release();
    SdkWorld::TearDown();
  }

  std::string owner() { return DeckPlayer::instance().ownerId().toStdString(); }
  std::vector<RecordingMessenger::Call> deckCalls() { return recorder->callsOn("deck_player"); }
  static const EncodableList &listOf(const RecordingMessenger::Call &call) {
    return *call.arguments.getIf<EncodableList>();
  }
  // The client handle of the newest livePlay.
  int64_t playingHandle() { return handleOf(recorder->calls("livePlay").back()); }

  // Starts the engine on the 2 x 2 wall and brings the camera live in `slot`.
  void bringLive(int slot = 0, bool seamless = false) {
    build(seamless);
    ASSERT_TRUE(start());
    ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
    const size_t plays = recorder->calls("livePlay").size();
    ASSERT_EQ(send(assign(2, slot, kCamera, kDirectId, "pw")), ack(2));
    ASSERT_TRUE(waitUntil([&] { return recorder->calls("livePlay").size() > plays; }, 60000))
        << logs.join("\n").toStdString();
    reportLivePlayOk();
  }
  // The media plugin calls from index `from` on, without the state polls.
  std::vector<std::string> deckMethodsFrom(size_t from) {
    std::vector<std::string> out;
    const auto all = deckCalls();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].method != "queryPlaybackState") out.push_back(all[i].method);
    return out;
  }
  std::string methodsFrom(size_t from) {
    std::string out;
    const auto all = recorder->calls();
    for (size_t i = from; i < all.size(); ++i) out += all[i].method + " ";
    return out;
  }
  // True when `names` occur in this order among the calls from index `from` on.
  bool inOrder(size_t from, const std::vector<std::string> &names) {
    const auto all = recorder->calls();
    size_t next = 0;
    for (size_t i = from; i < all.size() && next < names.size(); ++i)
      if (all[i].method == names[next]) ++next;
    return next == names.size();
  }
  void reportLivePlayOk() {
    const qsizetype before = phases(kCamera).size();
    plugin.sendEvent(EncodableList{i64(playingHandle()), text("LivePlayOK"), i64(2028), i64(0), i32(0), i32(0)});
    ASSERT_TRUE(waitUntil([&] { return phases(kCamera).size() > before && lastPhase(kCamera) == "live"; }))
        << phases(kCamera).join(",").toStdString();
  }
  QList<QJsonObject> statesIn(const QString &phase) {
    QList<QJsonObject> found;
    for (const auto &o : states(kCamera))
      if (o.value("state") == phase) found.append(o);
    return found;
  }
};

TEST_F(ScriptedAdapter, StartAndLayoutSendTheirCallsInOrder) {
  build();
  ASSERT_TRUE(start());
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
  const auto calls = deckCalls();
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].arguments, expected[i].second) << calls[i].arguments.toDebugString();
  }
  EXPECT_EQ(textures, (std::vector<int>{2027, 2028}));
  EXPECT_EQ(plugin.listenArguments, std::vector<EncodableValue>{text("create_live_palyer_event")});

  // A layout set again keeps its scene: registered again only to become the page shown, the
  // same texture reported again.
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(3, Layout::g2x2)), ack(3));
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(4, Layout::g1x1)), ack(4));
  const auto registrations = recorder->calls("renderRegisterScene2");
  ASSERT_EQ(registrations.size(), 5u);
  EXPECT_EQ(registrations[3].arguments, (EncodableValue(EncodableList{i32(0), i32(1), i32(0), i32(0)})));
  EXPECT_EQ(registrations[4].arguments, (EncodableValue(EncodableList{i32(0), i32(0), i32(0), i32(0)})));
  EXPECT_EQ(textures, (std::vector<int>{2027, 2028, 2028, 2027}));
}

// A wall that is gone (signed out) leaves nothing for the compositor to draw or keep: disposing
// the adapter unregisters each scene it registered, once, and then has the compositor let go of
// its scenes.
TEST_F(ScriptedAdapter, DisposeUnregistersEverySceneItRegisteredThenReleasesTheScenes) {
  build();
  ASSERT_TRUE(start());
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(2, Layout::g1x1)), ack(2));
  EXPECT_TRUE(recorder->calls("unRenderRegisterScene").empty());
  EXPECT_TRUE(recorder->calls("releaseScenes").empty());
  const size_t before = recorder->calls().size();
  release();
  std::vector<EncodableValue> unregistered;
  for (const auto &call : recorder->calls("unRenderRegisterScene")) unregistered.push_back(call.arguments);
  EXPECT_EQ(unregistered, (std::vector<EncodableValue>{EncodableList{i64(2027)}, EncodableList{i64(2028)}}));
  ASSERT_EQ(recorder->calls("releaseScenes").size(), 1u);
  EXPECT_TRUE(inOrder(before, {"unRenderRegisterScene", "unRenderRegisterScene", "releaseScenes"}))
      << methodsFrom(before);
}

// A plugin without the release (an older one) keeps its scenes: the sign-out still ends.
TEST_F(ScriptedAdapter, DisposeEndsWhenThePluginCannotReleaseItsScenes) {
  plugin.missing.insert("releaseScenes");
  build();
  ASSERT_TRUE(start());
  ASSERT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
  release();
  EXPECT_EQ(recorder->calls("releaseScenes").size(), 1u);
  EXPECT_TRUE(logs.join("\n").contains("releaseScenes failed")) << logs.join("\n").toStdString();
}

TEST_F(ScriptedAdapter, ConnectOutcomesAndDeviceLife) {
  struct Case {
    const char *name;
    const char *password;
    std::vector<std::string> cameraOptions;
    ConnectOutcome outcome;
  } cases[] = {
      {"logged in", "pw", {}, ConnectOutcome::loggedIn},
      {"wrong password", "not-pw", {}, ConnectOutcome::loginRejected},
      {"illegal device", "pw", {"--status", "result=-4"}, ConnectOutcome::illegalDevice},
  };
  build();
  ASSERT_TRUE(start());
  int key = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cameraOptions.empty()) {
      camera.kill();
      ASSERT_NO_FATAL_FAILURE(startDirectCamera("pw", c.cameraOptions));
    }
    ++key;
    ASSERT_TRUE(runTask(adapter->createDevice(key, kDirectId, Secret(c.password))));
    int logins = 0;
    EXPECT_EQ(runTask(adapter->connect(key, [&] { ++logins; })), c.outcome);
    EXPECT_TRUE(waitUntil([&] { return logins == 1; })) << "the login began once";
    // Never playing: stopping sends nothing to the media plugin.
    const size_t before = deckCalls().size();
    ASSERT_TRUE(runTask(adapter->quitLivePlay(key)));
    EXPECT_EQ(deckCalls().size(), before);
    const size_t destroys = recorder->calls("client_destroy").size();
    ASSERT_TRUE(runTask(adapter->disconnect(key)));
    ASSERT_TRUE(runTask(adapter->destroyDevice(key)));
    EXPECT_TRUE(waitUntil([&] { return recorder->calls("client_destroy").size() == destroys + 1; }));
  }
  // A key without a device.
  EXPECT_EQ(runTask(adapter->connect(99, {})), ConnectOutcome::p2pTimeout);
  EXPECT_EQ(runTask(adapter->startLive(99, 0, Quality::general)), false);
  EXPECT_EQ(runTask(adapter->move(99, 0, 1)), false);
}

// Letting a camera go (sign-out, exit) closes its link on purpose: the camera is neither
// connected nor woken again on the way out. Every wake-up asks the wake-up masters for the
// camera's node first, over one connection per master, so asks for another id bracket what the
// station sent meanwhile.
TEST_F(ScriptedAdapter, ACameraLetGoIsNeitherConnectedNorWokenAgain) {
  const char *const accessKey = "Ak3f9QxZ81mLp0Tr";
  const char *const signKey = "Sg7Hq2Wn5Vb0Xc4K";
  const QString marker = QStringLiteral("WAKE-00000077-MARKR");
  WakeupSimProcess wakeServers;
  ASSERT_TRUE(wakeServers.start(TVV_BUILD_DIR "/wakeup_sim", accessKey, signKey,
                                {"--no-node", kDirectId, "--no-node", marker.toStdString()}));
  const std::pair<const char *, QByteArray> settings[] = {
      {"TWK_VAVIVIZ_SDK_WAKEUP_MASTER_HOST", "127.0.0.1"},
      {"TWK_VAVIVIZ_SDK_WAKEUP_WIFI_PORT", QByteArray::number(wakeServers.wifiPort)},
      {"TWK_VAVIVIZ_SDK_WAKEUP_MOBILE_PORT", QByteArray::number(wakeServers.mobilePort)},
      {"TWK_VAVIVIZ_SDK_WAKEUP_ACCESS_KEY", accessKey},
      {"TWK_VAVIVIZ_SDK_WAKEUP_SIGN_KEY", signKey},
  };
  for (const auto &[name, value] : settings) qputenv(name, value);
  DeviceWakeUpServer::resetInstance();
  struct Unset {
    const std::pair<const char *, QByteArray> (&settings)[5];
    ~Unset() {
      for (const auto &[name, value] : settings) qunsetenv(name);
      DeviceWakeUpServer::resetInstance();
    }
  } unset{settings};

  // How often the Wi-Fi master was asked about `id`, and the asks in order.
  auto asked = [&] {
    std::vector<std::string> ids;
    for (const auto &m : wakeServers.messages("wifi_master", "getDeviceInfo")) ids.push_back(m.value("did", ""));
    return ids;
  };
  auto asks = [&](const std::string &id) {
    const std::vector<std::string> ids = asked();
    return std::count(ids.begin(), ids.end(), id);
  };

  build();
  ASSERT_TRUE(start());
  ASSERT_TRUE(runTask(adapter->createDevice(1, kDirectId, Secret("pw"))));
  ASSERT_EQ(runTask(adapter->connect(1, {})), ConnectOutcome::loggedIn);
  ASSERT_TRUE(waitUntil([&] { return asks(kDirectId) > 0; })) << "the connect woke the camera";
  // No node for it: its wake-status polling asks nothing more.
  ASSERT_TRUE(waitUntil([&] { return DeviceWakeUpServer::getInstance().checkNotNode(kDirectId); }));

  const size_t connects = recorder->calls("client_connect").size();
  const size_t destroys = recorder->calls("client_destroy").size();
  // The first marker goes once the disconnect has begun (the task runs up to its first wait).
  QCoro::Task<> disconnecting = adapter->disconnect(1);
  DeviceWakeUpServer::getInstance().wakeup(marker);
  ASSERT_TRUE(runTask(std::move(disconnecting)));
  ASSERT_TRUE(runTask(adapter->destroyDevice(1)));
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_destroy").size() == destroys + 1; }));
  DeviceWakeUpServer::getInstance().wakeup(marker);
  ASSERT_TRUE(waitUntil([&] { return asks(marker.toStdString()) == 2; }));

  const std::vector<std::string> ids = asked();
  const auto first = std::find(ids.begin(), ids.end(), marker.toStdString());
  const auto second = std::find(first + 1, ids.end(), marker.toStdString());
  EXPECT_EQ(std::count(first, second, kDirectId), 0) << "the camera was woken while it was let go";
  EXPECT_EQ(recorder->calls("client_connect").size(), connects) << methodsFrom(0);
}

TEST_F(ScriptedAdapter, ARefusedStartFailsTheEngineStart) {
  plugin.answers["initialOBS"] = EncodableValue(false);
  build();
  EXPECT_FALSE(start());
  EXPECT_EQ(deckCalls().size(), 1u) << "nothing after a refused initialOBS";
}

TEST_F(ScriptedAdapter, AssignedCameraPlaysAndGoesLiveOnLivePlayOk) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  ASSERT_TRUE(waitUntil([&] { return requestsWith(camera, "livestream.cgi?streamid=10&substream=2&") == 1; }))
      << camera.log().size();
  const int64_t h = playingHandle();
  const auto calls = deckCalls();
  ASSERT_GE(calls.size(), 2u);
  const auto &info = calls[calls.size() - 2];
  EXPECT_EQ(info.method, "updateDeviceInfo");
  EXPECT_EQ(info.arguments, (EncodableValue(EncodableMap{{text("clientPtr"), i64(h)}, {text("id"), text(kDirectId)}})));
  const auto &play = calls.back();
  EXPECT_EQ(play.method, "livePlay");
  EXPECT_EQ(play.arguments, (EncodableValue(EncodableList{i64(h), EncodableList{i32(0)}, i32(-1),
                                                          i64(listOf(play)[3].toInt64()), i32(-1), text(owner())})));
  EXPECT_TRUE(listOf(play)[3].is<int64_t>());
  EXPECT_EQ(statesIn("live").size(), 1u);
  // An event of a handle the adapter does not know changes nothing.
  plugin.sendEvent(EncodableList{i64(h + 1), text("livePlayBreakDown"), i64(0), i64(0), i32(0), i32(0)});
  spinFor(200);
  EXPECT_EQ(lastPhase(kCamera), "live");
}

TEST_F(ScriptedAdapter, ACameraLetGoLeavesNothingOfItsClientInTheBridge) {
  // Each assignment plays over a client of its own: the bridge keeps nothing of one let go.
  const size_t kept = DeckPlayer::instance().clientsKept();
  ASSERT_NO_FATAL_FAILURE(bringLive());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(DeckPlayer::instance().clientsKept(), kept + 1);
    const size_t destroys = recorder->calls("client_destroy").size();
    const int unassign = 10 + 2 * round, again = unassign + 1;
    ASSERT_EQ(send(std::make_unique<UnassignCmd>(unassign, 0)), ack(unassign));
    ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_destroy").size() > destroys; }, 30000));
    EXPECT_EQ(DeckPlayer::instance().clientsKept(), kept);
    const size_t plays = recorder->calls("livePlay").size();
    ASSERT_EQ(send(assign(again, 0, kCamera, kDirectId, "pw")), ack(again));
    ASSERT_TRUE(waitUntil([&] { return recorder->calls("livePlay").size() > plays; }, 60000));
  }
}

TEST_F(ScriptedAdapter, SixteenBreakDownsMoveTheCameraOnceToReconnecting) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  const int64_t h = playingHandle();
  for (int channel = 0; channel < 16; ++channel)
    plugin.sendEvent(EncodableList{i64(h), text("livePlayBreakDown"), i64(2028), i64(0), i32(channel), i32(0)});
  ASSERT_TRUE(waitUntil([&] { return !statesIn("reconnecting").isEmpty(); }));
  spinFor(300);
  const auto reconnecting = statesIn("reconnecting");
  ASSERT_EQ(reconnecting.size(), 1u);
  EXPECT_EQ(reconnecting[0].value("reason").toString(), "playBreakDown");
  EXPECT_EQ(reconnecting[0].value("retryInMs").toInt(), 1000);
}

TEST_F(ScriptedAdapter, AFailingEventChannelSendsEveryAssignedCameraToError) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  plugin.failEvents("-1", "sink broke");
  ASSERT_TRUE(waitUntil([&] { return lastPhase(kCamera) == "error"; })) << phases(kCamera).join(",").toStdString();
  EXPECT_EQ(states(kCamera).last().value("reason").toString(), "sdkFatal");
  EXPECT_TRUE(logs.contains("player event channel failed: DeckPlayerError")) << logs.join("\n").toStdString();
}

TEST_F(ScriptedAdapter, SeamlessMovesFollowTheSwapAnswer) {
  struct Case {
    const char *name;
    std::optional<EncodableValue> swapAnswer;  // none: the plugin lacks the method
    bool inPlace;
    const char *log;
  } cases[] = {
      {"refused", EncodableValue(EncodableMap{{text("success"), EncodableValue(false)}}), false,
       "swap 0>3 refused; moving the slow way"},
      {"layoutRevision only", EncodableValue(EncodableMap{{text("layoutRevision"), i64(5)}}), true,
       R"(swap 0>3 answered {"layoutRevision":5})"},
      {"without the method", std::nullopt, true, "swap 0>3 answered nothing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.swapAnswer) {
      plugin.missing.erase("swapPlaybackSlots");
      plugin.answers["swapPlaybackSlots"] = *c.swapAnswer;
    } else {
      plugin.missing.insert("swapPlaybackSlots");
    }
    ASSERT_NO_FATAL_FAILURE(bringLive(0, true));
    const int64_t h = playingHandle();
    const size_t before = deckCalls().size();
    ASSERT_EQ(send(std::make_unique<MoveCmd>(9, kCamera, 3)), ack(9));
    ASSERT_TRUE(waitUntil([&] { return logs.contains(c.log); })) << logs.join("\n").toStdString();
    if (c.inPlace) {
      std::vector<std::string> expected = {"swapPlaybackSlots"};
      if (!c.swapAnswer) expected.push_back("switchPosition");
      EXPECT_EQ(deckMethodsFrom(before), expected);
    } else {
      const std::vector<std::string> slow = {"swapPlaybackSlots", "quitLivePlay", "releaseVideoSourceAtPosition",
                                             "livePlay"};
      ASSERT_TRUE(waitUntil([&] { return deckMethodsFrom(before).size() == slow.size(); }));
      EXPECT_EQ(deckMethodsFrom(before), slow);
      const auto play = recorder->calls("livePlay").back();
      EXPECT_EQ(listOf(play)[1], (EncodableValue(EncodableList{i32(3)})));
      EXPECT_EQ(handleOf(play), h);
      EXPECT_EQ(recorder->calls("releaseVideoSourceAtPosition").back().arguments,
                (EncodableValue(EncodableList{i32(0), i32(0), i32(0), text(""), text(owner())})));
    }
    EXPECT_EQ(lastPhase(kCamera), "live");
    release();
    attachBridge(recorder.get());
    events.clear();
    logs.clear();
  }
}

TEST_F(ScriptedAdapter, StatisticsNeedAllFourValues) {
  struct Case {
    const char *name;
    EncodableMap state;
    std::optional<std::array<double, 4>> stats;
  } cases[] = {
      {"all four",
       {{text("fps"), EncodableValue(15.0)},
        {text("kbps"), i32(800)},
        {text("width"), i32(1280)},
        {text("height"), i32(720)}},
       std::array<double, 4>{15, 800, 1280, 720}},
      {"their other keys",
       {{text("frameRate"), i32(25)},
        {text("velocity"), EncodableValue(96.5)},
        {text("videoWidth"), i64(640)},
        {text("videoHeight"), EncodableValue(360.0)}},
       std::array<double, 4>{25, 96.5, 640, 360}},
      {"no height",
       {{text("fps"), EncodableValue(15.0)}, {text("kbps"), i32(800)}, {text("width"), i32(1280)}},
       std::nullopt},
      {"a value that is no number",
       {{text("fps"), text("15")}, {text("bitrate"), i32(800)}, {text("width"), i32(1280)}, {text("height"), i32(720)}},
       std::nullopt},
      {"this media plugin's answer",
       {{text("operationId"), i64(1)}, {text("lifecycle"), i32(2)}, {text("hasVideoFrame"), EncodableValue(true)}},
       std::nullopt},
  };
  ASSERT_NO_FATAL_FAILURE(bringLive());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    plugin.answers["queryPlaybackState"] = EncodableValue(c.state);
    // Answers come at once: from the first poll sent after the change on, every one sees it.
    const size_t polls = recorder->calls("queryPlaybackState").size();
    ASSERT_TRUE(waitUntil([&] { return recorder->calls("queryPlaybackState").size() > polls; }));
    spinFor(20);
    events.clear();
    if (!c.stats) {
      ASSERT_TRUE(waitUntil([&] { return recorder->calls("queryPlaybackState").size() > polls + 1; }));
      spinFor(20);
      EXPECT_TRUE(stats().isEmpty());
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return !stats().isEmpty(); }, 10000));
    const auto stats = this->stats();
    EXPECT_EQ(stats[0].value("cameraId").toString(), kCamera);
    EXPECT_EQ(stats[0].value("fps").toDouble(), (*c.stats)[0]);
    EXPECT_EQ(stats[0].value("kbps").toDouble(), (*c.stats)[1]);
    EXPECT_EQ(stats[0].value("width").toInt(), int((*c.stats)[2]));
    EXPECT_EQ(stats[0].value("height").toInt(), int((*c.stats)[3]));
  }
  EXPECT_EQ(recorder->calls("queryPlaybackState").back().arguments,
            (EncodableValue(EncodableList{i64(playingHandle()), i32(0), i32(-1), i32(0)})));
}

TEST_F(ScriptedAdapter, AFailedStateQueryIsLoggedAndPollingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  plugin.handlers["queryPlaybackState"] = [](const EncodableValue &, std::unique_ptr<toolkit::MethodResult> &result) {
    result->error("-1", "no device");
  };
  ASSERT_TRUE(waitUntil([&] { return logs.contains("stats query failed: DeckPlayerError"); }));
  const size_t polls = recorder->calls("queryPlaybackState").size();
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("queryPlaybackState").size() > polls; }));
  EXPECT_EQ(lastPhase(kCamera), "live");
}

TEST_F(ScriptedAdapter, EndingTheCameraTearsDownThenRetriesWithANewClient) {
  ASSERT_NO_FATAL_FAILURE(bringLive());
  const int64_t h = playingHandle();
  const size_t before = recorder->calls().size();
  const uint16_t port = camera.port();
  camera.kill();
  ASSERT_TRUE(waitUntil([&] { return !statesIn("reconnecting").isEmpty(); }, 60000))
      << phases(kCamera).join(",").toStdString();
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_create").size() >= 2; }, 60000));
  EXPECT_EQ(statesIn("reconnecting")[0].value("retryInMs").toInt(), 1000);

  // One move to reconnecting, then quitLivePlay, releaseVideoSourceAtPosition, client_disconnect
  // and client_destroy, and only then the new client.
  const QStringList all = phases(kCamera);
  const qsizetype live = all.lastIndexOf("live");
  ASSERT_GE(live, 0);
  ASSERT_GT(all.size(), live + 1);
  EXPECT_EQ(all[live + 1], "reconnecting");
  if (all.size() > live + 2) {
    EXPECT_NE(all[live + 2], "reconnecting") << all.join(",").toStdString();
  }
  EXPECT_TRUE(inOrder(
      before, {"quitLivePlay", "releaseVideoSourceAtPosition", "client_disconnect", "client_destroy", "client_create"}))
      << methodsFrom(before);
  EXPECT_EQ(recorder->calls("releaseVideoSourceAtPosition").back().arguments,
            (EncodableValue(EncodableList{i32(0), i32(0), i32(0), text(""), text(owner())})));
  // The first client let go after the loss is the one that played; by now a retry to the dead
  // camera may have made and destroyed a client of its own.
  {
    const auto all = recorder->calls();
    auto destroyed =
        std::find_if(all.begin() + long(before), all.end(), [](const auto &c) { return c.method == "client_destroy"; });
    ASSERT_NE(destroyed, all.end()) << methodsFrom(before);
    EXPECT_EQ(handleOf(*destroyed), h);
  }

  // The camera back on its address: live again by itself.
  ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", "pw", {"--direct-port", std::to_string(port)}));
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("livePlay").size() >= 2; }, 90000))
      << phases(kCamera).join(",").toStdString();
  // Played over a client made after the old one was destroyed (the handle itself may be the same
  // number: handles are addresses, and the allocator may hand the old one out again).
  EXPECT_TRUE(inOrder(before, {"client_destroy", "client_create", "livePlay"})) << methodsFrom(before);
  ASSERT_NO_FATAL_FAILURE(reportLivePlayOk());
  expectSixtyFourBitHandles();
}

// A camera that drops its link is played again over a new device: the old one, its reconnect
// and its timers go with it, and signing out leaves no device at all.
TEST_F(ScriptedAdapter, DevicesLetGoAfterALinkLossAndAtReleaseAreGone) {
  const int before = CameraDevice::liveCount();
  ASSERT_NO_FATAL_FAILURE(bringLive());
  EXPECT_EQ(CameraDevice::liveCount(), before + 1);
  const uint16_t port = camera.port();
  camera.kill();
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_create").size() >= 2; }, 60000));
  ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", "pw", {"--direct-port", std::to_string(port)}));
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("livePlay").size() >= 2; }, 90000))
      << phases(kCamera).join(",").toStdString();
  EXPECT_TRUE(waitUntil([&] { return CameraDevice::liveCount() == before + 1; }, 60000))
      << CameraDevice::liveCount() - before << " devices for one camera";
  release();
  EXPECT_TRUE(waitUntil([&] { return CameraDevice::liveCount() <= before; }, 60000))
      << CameraDevice::liveCount() - before << " devices after the release";
}

}  // namespace
