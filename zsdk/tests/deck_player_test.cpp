// The media plugin bridge against a scripted "deck_player" channel (an engine without the media
// plugin): the gate, the owner registration with its time limit, operation ids, retirements and
// the exact argument lists of every call.
#include "scripted_deck_player.h"
#include "sdk_world.h"

#include "zsdk/deck_player/deck_player.h"
#include "zsdk/deck_player/method_channel_deck_player.h"
#include "zsdk/zr_log/plugin_zr_log.h"

#include <QRegularExpression>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// The handle needs more than 32 bits. Cut to 32 it would be 1, so a call that narrows it fails the
// comparison.
constexpr int64_t kClient = 0x7f00000001;

// The code of the DeckPlayerError the task fails with; empty when it does not fail.
template <typename T>
std::string failureOf(QCoro::Task<T> task) {
  // The task is a parameter and not a capture, so it moves into the coroutine and lives as long as
  // it is awaited.
  auto caught = [](QCoro::Task<T> task) -> QCoro::Task<std::string> {
    try {
      co_await task;
    } catch (const DeckPlayerError &e) {
      co_return e.code();
    } catch (...) {
      co_return "another failure";
    }
    co_return "";
  }(std::move(task));
  // Three outcomes stay apart: a code for a DeckPlayerError, an empty string for a task that ended
  // well, and "no answer" for one that gave no result.
  return runTask(std::move(caught)).value_or("no answer");
}

// Builds one retirement entry in the plugin's form: handle and revision as 64-bit numbers, mode
// and channel as 32-bit ones. The tests also use it with values that must be rejected.
EncodableValue retired(int64_t client, int32_t mode, int32_t channel, int64_t revision) {
  return EncodableValue(EncodableMap{{text("clientPtr"), i64(client)},
                                     {text("mode"), i32(mode)},
                                     {text("channel"), i32(channel)},
                                     {text("revision"), i64(revision)}});
}

// Calls go from DeckPlayer through MethodChannelDeckPlayer and the recorder to the scripted
// plugin, which replies as its answers, handlers, silent and missing members tell it. DeckPlayer,
// its platform, the log hook and the clock are shared by the process, so SetUp installs a new
// player and TearDown takes back the hook and the clock.
struct DeckPlayerBridge : SdkWorld {
  ScriptedDeckPlayer plugin;
  std::vector<std::string> logLines;

  void SetUp() override {
    startEngine(false);
    plugin.install(toolkit::PluginRegistrar::fromRef(engine->registrarForPlugin("scripted_deck_player"))->messenger());
    DeckPlayerPlatform::setInstance(std::make_unique<MethodChannelDeckPlayer>(recorder.get()));
    DeckPlayer::resetInstance();
    PluginZRLog::setWriteHook([this](const std::string &line) { logLines.push_back(line); });
  }
  void TearDown() override {
    // The hook holds this fixture's pointer and must be gone before the fixture is.
    PluginZRLog::setWriteHook({});
    // Returns to the default clock; a fixed one set by a test would otherwise give the ids of
    // later tests.
    DeckPlayer::setMicrosClock({});
    SdkWorld::TearDown();
  }
  DeckPlayer &player() { return DeckPlayer::instance(); }
  std::vector<RecordingMessenger::Call> deckCalls() { return recorder->callsOn("deck_player"); }
  // The gate has three answers: true, false and none. Only a task that does not finish is turned
  // into false here; a none from the plugin stays none.
  std::optional<bool> open() { return runTask(player().initialOBS("/opt/station", 1.0, 64)).value_or(false); }
  // Operation id (list element 3) of a livePlay or quitLivePlay call.
  static int64_t operationOf(const RecordingMessenger::Call &call) {
    return (*call.arguments.getIf<EncodableList>())[3].toInt64();
  }
};

TEST_F(DeckPlayerBridge, BeforeTheGateOpensOnlyStopsReachThePlugin) {
  // The outer optional belongs to runTask, the inner one to the call. Comparing with both layers
  // demands a finished task that answered false, not a missing answer.
  EXPECT_EQ(runTask(player().livePlay(kClient, {0})), std::optional<std::optional<bool>>(false));
  EXPECT_EQ(runTask(player().switchAudio(kClient, 0, true)), std::optional<std::optional<bool>>(false));
  // A closed gate gives -1; an open gate whose plugin returns no texture id gives -2, as a later
  // test shows.
  EXPECT_EQ(runTask(player().renderRegisterScene2(0, 1)), -1);
  EXPECT_EQ(runTask(player().swapPlaybackSlots(0, 0, 3)).value(), std::nullopt);
  EXPECT_EQ(runTask(player().queryPlaybackState(kClient, 0)).value(), std::nullopt);
  EXPECT_EQ(runTask(player().updateCurrMode(0)), false);
  EXPECT_TRUE(deckCalls().empty());

  // A stop passes even a closed gate.
  EXPECT_EQ(runTask(player().quitLivePlay(kClient)).value(), true);
  const auto calls = deckCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "quitLivePlay");
  const auto &args = *calls[0].arguments.getIf<EncodableList>();
  // The operation id cannot be known beforehand, so it is read back from the call. This comparison
  // covers every other element; the id's value is checked in the operation id test below.
  EXPECT_EQ(calls[0].arguments, (EncodableValue(EncodableList{i64(kClient), i32(-1), i32(0), i64(operationOf(calls[0])),
                                                              EncodableValue(false), text("")})))
      << "the owner id is empty before registration";
  EXPECT_TRUE(args[3].is<int64_t>());
}

TEST_F(DeckPlayerBridge, InitialisingRegistersTheOwnerAndOpensTheGate) {
  EXPECT_EQ(open(), true);
  const QString owner = player().ownerId();
  // The hex groups are not padded, so each may have 1 to 8 digits.
  EXPECT_TRUE(QRegularExpression("^\\d+-\\d{16}-[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}$")
                  .match(owner)
                  .hasMatch())
      << owner.toStdString();
  auto calls = deckCalls();
  // The order matters: initialOBS must be answered first, and the gate opens only once the
  // registration that follows it is accepted.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "initialOBS");
  EXPECT_EQ(calls[0].arguments, (EncodableValue(EncodableList{text("/opt/station"), EncodableValue(1.0), text(""),
                                                              text(""), i32(64), i32(1), i32(1)})));
  EXPECT_EQ(calls[1].method, "replacePlaybackOwner");
  EXPECT_EQ(calls[1].arguments, text(owner.toStdString())) << "the owner id as plain text";
  // A later initialisation does not register again.
  EXPECT_EQ(open(), true);
  EXPECT_EQ(recorder->calls("replacePlaybackOwner").size(), 1u);
}

TEST_F(DeckPlayerBridge, EveryCallSendsItsFixedArgumentList) {
  ASSERT_EQ(open(), true);
  const std::string owner = player().ownerId().toStdString();
  // Opening already sent two calls; only what follows them is compared.
  const size_t before = deckCalls().size();
  const QVariantMap user{{"id", "tarnwick-station-video-engine"}, {"company_name", "Tarnwick"}};
  runTask(player().updateUserInfo(user));
  runTask(player().updateCurrMode(0));
  runTask(player().setLayoutType(0, 1));
  EXPECT_EQ(runTask(player().renderRegisterScene2(0, 1)), 2028);
  runTask(player().updateDeviceInfo(kClient, {{"id", "DSKT-00000001-SIMUL"}}));
  runTask(player().livePlay(kClient, {5}));
  runTask(player().quitLivePlay(kClient));
  runTask(player().releaseVideoSourceAtPosition(0, 3));
  runTask(player().switchAudio(kClient, 0, true));
  runTask(player().switchInputAudio(kClient, true));
  runTask(player().snapshot(kClient, 0, "/tmp/shot.jpg"));
  runTask(player().switchRecordLive(kClient, true, 3600));
  runTask(player().switchPosition(0, 0, 3));
  runTask(player().swapPlaybackSlots(0, 0, 3));
  runTask(player().queryPlaybackState(kClient, 0));
  runTask(player().unRenderRegisterScene(2028));
  runTask(player().releaseScenes());

  const auto all = deckCalls();
  // Each of the 17 calls above must send exactly one message. The ASSERT also protects the
  // indexing below, which takes calls and expectations in the same order.
  ASSERT_EQ(all.size(), before + 17);
  const std::vector<RecordingMessenger::Call> calls(all.begin() + long(before), all.end());
  // Positions 5 and 6 are livePlay and quitLivePlay in the list above. A call added before them
  // shifts both numbers.
  const int64_t start = operationOf(calls[5]), stop = operationOf(calls[6]);
  EXPECT_GT(stop, start);
  // Number widths are part of the check: handles, operation ids and the scene id to unregister are
  // 64-bit, while modes, channels and positions are 32-bit. The on/off of switchRecordLive goes
  // out as the number 1, that of the audio switches as a bool.
  const std::vector<std::pair<std::string, EncodableValue>> expected = {
      {"updateUserInfo",
       EncodableMap{{text("company_name"), text("Tarnwick")}, {text("id"), text("tarnwick-station-video-engine")}}},
      {"updateCurrMode", EncodableList{i32(0)}},
      {"setLayoutType", EncodableList{i32(0), i32(1)}},
      {"renderRegisterScene2", EncodableList{i32(0), i32(1), i32(0), i32(0)}},
      {"updateDeviceInfo", EncodableMap{{text("clientPtr"), i64(kClient)}, {text("id"), text("DSKT-00000001-SIMUL")}}},
      {"livePlay", EncodableList{i64(kClient), EncodableList{i32(5)}, i32(-1), i64(start), i32(-1), text(owner)}},
      {"quitLivePlay", EncodableList{i64(kClient), i32(-1), i32(0), i64(stop), EncodableValue(false), text(owner)}},
      {"releaseVideoSourceAtPosition", EncodableList{i32(0), i32(3), i32(0), text(""), text(owner)}},
      {"switchAudio", EncodableList{i64(kClient), i32(0), EncodableValue(true), i32(-1), text(owner)}},
      {"switchInputAudio", EncodableList{i64(kClient), EncodableValue(true)}},
      {"snapshot",
       EncodableList{i64(kClient), i32(0), i32(0), text("/tmp/shot.jpg"), EncodableValue(1.0), EncodableValue(true)}},
      {"switchRecordLive", EncodableList{i64(kClient), i32(1), i32(3600)}},
      {"switchPosition", EncodableList{i32(0), i32(0), i32(3)}},
      {"swapPlaybackSlots", EncodableList{i32(0), i32(0), i32(3)}},
      {"queryPlaybackState", EncodableList{i64(kClient), i32(0), i32(-1), i32(0)}},
      {"unRenderRegisterScene", EncodableList{i64(2028)}},
      {"releaseScenes", EncodableValue()},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].arguments, expected[i].second) << calls[i].arguments.toDebugString();
  }
  // Confirmed switches are remembered per client.
  EXPECT_EQ(player().audioOn(kClient, 0), true);
  EXPECT_EQ(player().talkOn(kClient), true);
}

TEST_F(DeckPlayerBridge, AGoneClientLeavesNothingBehind) {
  // Every reconnect plays over a new client: what is remembered per client must go with it.
  ASSERT_EQ(open(), true);
  const size_t kept = player().clientsKept();
  // Twenty clients stand for twenty reconnects. An entry left behind in one round would make the
  // count exceed kept + 1 in the next.
  for (int64_t client = kClient; client < kClient + 20; ++client) {
    runTask(player().livePlay(client, {0}));
    // Three modes of one client still count as one client kept.
    for (int mode = 0; mode < 3; ++mode) runTask(player().switchAudio(client, mode, true));
    runTask(player().switchInputAudio(client, true));
    runTask(player().quitLivePlay(client));
    // Stopping does not forget the client; only forgetClient does.
    EXPECT_EQ(player().clientsKept(), kept + 1);
    player().forgetClient(client);
  }
  EXPECT_EQ(player().clientsKept(), kept);
  // An empty optional means that nothing is known of the client, which is different from a
  // confirmed off.
  EXPECT_EQ(player().audioOn(kClient, 0), std::nullopt);
  EXPECT_EQ(player().talkOn(kClient), std::nullopt);
}

TEST_F(DeckPlayerBridge, AnswersOfTheGateAndOfThePlugin) {
  struct Case {
    const char *name;
    EncodableValue initialAnswer;
    std::optional<bool> gate;
  } cases[] = {
      {"none", EncodableValue(), std::nullopt},
      {"false", EncodableValue(false), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new player for each case, so that the gate's value comes from this case's answer alone.
    DeckPlayer::resetInstance();
    plugin.answers["initialOBS"] = c.initialAnswer;
    const size_t before = deckCalls().size();
    EXPECT_EQ(open(), c.gate);
    EXPECT_EQ(runTask(player().livePlay(kClient, {0})).value(), c.gate) << "the gate's own value";
    EXPECT_EQ(runTask(player().renderRegisterScene2(0, 0)), -1);
    // Without a true from initialOBS there is no owner registration either, and the two calls
    // after it stop at the gate.
    EXPECT_EQ(deckCalls().size(), before + 1) << "only initialOBS went out";
  }
  // Open, a switch the plugin refuses is not remembered, and no texture id gives -2.
  DeckPlayer::resetInstance();
  plugin.answers["initialOBS"] = EncodableValue(true);
  plugin.answers["switchAudio"] = EncodableValue(false);
  plugin.answers["renderRegisterScene2"] = EncodableValue();
  ASSERT_EQ(open(), true);
  EXPECT_EQ(runTask(player().switchAudio(kClient, 0, true)).value(), false);
  EXPECT_EQ(player().audioOn(kClient, 0), std::nullopt);
  EXPECT_EQ(runTask(player().renderRegisterScene2(0, 0)), -2);
  // A client handle below 1 is refused by the intent memory; its stop still goes out.
  const size_t before = deckCalls().size();
  // The gate is open here, so the false comes from the handle 0 alone.
  EXPECT_EQ(runTask(player().livePlay(0, {0})).value(), false);
  EXPECT_EQ(deckCalls().size(), before);
  runTask(player().quitLivePlay(0));
  EXPECT_EQ(deckCalls().size(), before + 1);
}

TEST_F(DeckPlayerBridge, APluginErrorFailsTheCall) {
  ASSERT_EQ(open(), true);
  // A handler answers for its method itself, here with an error whose code must come out as the
  // code of the DeckPlayerError.
  plugin.handlers["setLayoutType"] = [](const EncodableValue &, std::unique_ptr<toolkit::MethodResult> &result) {
    result->error("-1", "layout refused");
  };
  // The number 1 is not taken for true.
  plugin.answers["switchPosition"] = i32(1);
  plugin.missing.insert("swapPlaybackSlots");
  EXPECT_EQ(failureOf(player().setLayoutType(0, 1)), "-1");
  EXPECT_EQ(failureOf(player().switchPosition(0, 0, 1)), "badAnswer") << "a non-bool answer fails";
  EXPECT_EQ(runTask(player().swapPlaybackSlots(0, 0, 1)).value(), std::nullopt) << "an older plugin gives none";
}

TEST_F(DeckPlayerBridge, AnUnansweredRegistrationKeepsTheGateClosedAndIsTriedAgain) {
  // The plugin takes the call but never answers it, so open() returns false only once the
  // registration's time limit has passed, although initialOBS itself succeeded.
  plugin.silent.insert("replacePlaybackOwner");
  EXPECT_EQ(open(), false);
  EXPECT_FALSE(player().registered());
  const std::string owner = player().ownerId().toStdString();
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("[plugin=deck_player]"), std::string::npos) << logLines[0];
  EXPECT_NE(logLines[0].find("playback.owner.registration_pending owner=" + owner + " error="), std::string::npos)
      << logLines[0];
  const size_t before = deckCalls().size();
  EXPECT_EQ(runTask(player().livePlay(kClient, {0})).value(), false);
  EXPECT_EQ(deckCalls().size(), before);

  // The next initialisation registers again; an answer that is not accepted logs nothing.
  plugin.silent.clear();
  // A refusal keeps the gate closed just like silence does, but as a proper answer it adds no log
  // line.
  plugin.answers["replacePlaybackOwner"] = EncodableMap{{text("accepted"), EncodableValue(false)}};
  EXPECT_EQ(open(), false);
  EXPECT_EQ(logLines.size(), 1u);
  plugin.answers["replacePlaybackOwner"] = ScriptedDeckPlayer::ownerAccepted();
  EXPECT_EQ(open(), true);
  // Three attempts, one for each open(): unanswered, refused, accepted.
  EXPECT_EQ(recorder->calls("replacePlaybackOwner").size(), 3u);
}

TEST_F(DeckPlayerBridge, TwoWaitersShareOneRegistration) {
  std::optional<bool> first, second;
  plugin.silent.insert("replacePlaybackOwner");
  // Both waiters start before there is any answer, so the second one meets a registration that is
  // still under way.
  [](DeckPlayer &p, std::optional<bool> &out) -> QCoro::Task<> { out = co_await p.ensurePlaybackOwner(); }(player(),
                                                                                                           first);
  [](DeckPlayer &p, std::optional<bool> &out) -> QCoro::Task<> { out = co_await p.ensurePlaybackOwner(); }(player(),
                                                                                                           second);
  // The call must have reached the plugin before there is a result to answer through.
  ASSERT_TRUE(waitUntil([&] { return !plugin.held.empty(); }));
  // One answer has to release both waiters; a second registration would stay unanswered.
  plugin.held[0]->success(ScriptedDeckPlayer::ownerAccepted());
  ASSERT_TRUE(waitUntil([&] { return first && second; }));
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  EXPECT_EQ(recorder->calls("replacePlaybackOwner").size(), 1u);
}

TEST_F(DeckPlayerBridge, OperationIdsRiseAboveTheMinimumRevision) {
  // Far ahead of any id this process gave out before.
  const int64_t now = DeckPlayer::nowMicros() + (int64_t(1) << 40);
  // With the clock standing still, ids can differ only through the counting rule and not through
  // time.
  DeckPlayer::setMicrosClock([now] { return now; });
  plugin.answers["replacePlaybackOwner"] = ScriptedDeckPlayer::ownerAccepted(now + 5000);
  ASSERT_EQ(open(), true);
  runTask(player().livePlay(kClient, {0}));
  runTask(player().quitLivePlay(kClient));
  const auto plays = recorder->calls("livePlay");
  const auto quits = recorder->calls("quitLivePlay");
  ASSERT_EQ(plays.size(), 1u);
  ASSERT_EQ(quits.size(), 1u);
  // The clock reads now, but the registration asked for ids above now + 5000, so the first id is
  // now + 5001. The next one finds the clock still behind and adds 1.
  EXPECT_EQ(operationOf(plays[0]), now + 5001) << "above the plugin's minimum revision";
  EXPECT_EQ(operationOf(quits[0]), now + 5002) << "two ids in one microsecond differ by 1";
  // Once time passes them, ids follow the clock again.
  DeckPlayer::setMicrosClock([now] { return now + 90000; });
  // now + 90000 is above the last id, now + 5002, so the clock's value is used as it is. The
  // second call in the same microsecond again adds 1.
  EXPECT_EQ(DeckPlayer::nextOperationId(), now + 90000);
  EXPECT_EQ(DeckPlayer::nextOperationId(), now + 90001);
}

TEST_F(DeckPlayerBridge, RetirementsAreTakenOnceAndBadEntriesSkipped) {
  std::vector<std::vector<PlaybackOwnerRetirement>> published;
  player().listenRetirements([&](const std::vector<PlaybackOwnerRetirement> &batch) { published.push_back(batch); });
  // Of the nine entries only the first and the last survive. Channel -1 is accepted but -2 is not,
  // and an entry without a channel is dropped rather than given a default. One bad entry does not
  // spoil the rest of the list.
  plugin.answers["replacePlaybackOwner"] = ScriptedDeckPlayer::ownerAccepted(
      1, EncodableList{
             retired(kClient, 0, -1, 100),
             retired(kClient, 0, -1, 100),  // repeated
             retired(kClient, 3, 0, 100),   // no such mode
             retired(kClient, 0, 2, 0),     // no revision
             retired(0, 0, 2, 100),         // no client
             retired(kClient, 0, -2, 100),  // no such channel
             EncodableMap{{text("clientPtr"), i64(kClient)}, {text("mode"), i32(1)}, {text("revision"), i64(7)}},
             text("not a map"),
             retired(kClient, 2, 4, 101),
         });
  ASSERT_EQ(open(), true);
  const std::vector<PlaybackOwnerRetirement> expected = {{kClient, 0, -1, 100}, {kClient, 2, 4, 101}};
  EXPECT_EQ(player().retirements(), expected);
  // The list is there as soon as the gate is open, while the listener may hear of it a little
  // later.
  ASSERT_TRUE(waitUntil([&] { return !published.empty(); }));
  // Gives a second batch the time to show up before the count is checked.
  spinFor(50);
  ASSERT_EQ(published.size(), 1u) << "one batch for one answer";
  EXPECT_EQ(published[0], expected);
}

TEST_F(DeckPlayerBridge, AListOfOnlyRejectedRetirementsPublishesNothing) {
  int batches = 0;
  player().listenRetirements([&](const std::vector<PlaybackOwnerRetirement> &) { ++batches; });
  // The first entry fails by its mode 3, the second by its revision 0, so nothing is left to
  // publish.
  plugin.answers["replacePlaybackOwner"] =
      ScriptedDeckPlayer::ownerAccepted(1, EncodableList{retired(kClient, 3, 0, 100), retired(kClient, 0, 0, 0)});
  ASSERT_EQ(open(), true);
  // A batch would come after open() returns, so a count of 0 means something only after this
  // pause.
  spinFor(50);
  EXPECT_EQ(batches, 0);
  EXPECT_TRUE(player().retirements().empty());
}

TEST_F(DeckPlayerBridge, LiveEventsArriveAsListsWithSixtyFourBitHandles) {
  std::vector<QVariant> events;
  auto subscription = player().liveEvents([&](const QVariant &event) { events.push_back(event); }, {});
  // An event sent before the plugin has a listener would reach nobody.
  ASSERT_TRUE(waitUntil([&] { return plugin.listening(); }));
  // The argument is compared letter by letter, so this spelling has to stay the same on both
  // sides.
  EXPECT_EQ(plugin.listenArguments.back(), text("create_live_palyer_event"));
  plugin.sendEvent(EncodableList{i64(kClient), text("LivePlayOK"), i64(2027), i64(0), i32(0), i32(0)});
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
  const QVariantList list = events[0].toList();
  ASSERT_EQ(list.size(), 6);
  // toLongLong would also convert a narrower number; only the type check shows that the handle
  // arrived as 64 bits.
  EXPECT_EQ(list[0].typeId(), QMetaType::LongLong);
  EXPECT_EQ(list[0].toLongLong(), kClient);
  EXPECT_EQ(list[1].toString(), "LivePlayOK");
}

}  // namespace
