// The engine's commands, start and release through the scripted adapter.
#include "engine_fixture.h"

namespace {

// A 2x2 layout has visible slots 0 to 3, and the off-screen slots run from 4 to 63, one below the
// capacity. Slot 4 is therefore refused as a visible slot and accepted as an off-screen one, while
// slot 2 is refused when marked off-screen.
TEST_F(EngineTest, SlotRangeFollowsTheLayoutAndCapacity) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2));
  struct Row {
    int slot;
    bool offscreen;
    bool accepted;
  };
  const Row rows[] = {{3, false, true}, {4, false, false}, {4, true, true},   {2, true, false},
                      {63, true, true}, {64, true, false}, {-1, false, false}};
  int id = 10;
  for (const Row &row : rows) {
    // A fresh id also makes a fresh camera name, so no row can be refused because an earlier row's
    // camera holds another slot.
    ++id;
    const QString want = row.accepted ? ack(id) : error(id, "slotOutOfRange", "slot is outside the current layout");
    EXPECT_EQ(send(assign(id, row.slot, QStringLiteral("CAM%1").arg(id), row.offscreen)), want)
        << row.slot << (row.offscreen ? " offscreen" : "");
  }
}

// A rejected login does not free the camera: in authFailed it still belongs to slot 0, and slot 1
// can take it only after the unassign.
TEST_F(EngineTest, ACameraHeldByAnotherSlot) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2));
  adapter.connectOutcome = ConnectOutcome::loginRejected;
  send(assign(1, 0, "SIM0001"));
  EXPECT_EQ(lastPhase("SIM0001"), "authFailed");
  EXPECT_EQ(send(assign(2, 1, "SIM0001")), error(2, "cameraInOtherSlot", "camera is assigned to another slot"));
  // The same device id under another camera key is refused too.
  auto sameDevice = std::make_unique<AssignCmd>(3, 1, false, "OTHER", "SIM0001", "admin", Secret("x"), Quality::low);
  EXPECT_EQ(send(std::move(sameDevice)), error(3, "cameraInOtherSlot", "camera is assigned to another slot"));
  EXPECT_EQ(send(std::make_unique<UnassignCmd>(4, 0)), ack(4));
  EXPECT_EQ(lastPhase("SIM0001"), "idle");
  EXPECT_EQ(send(assign(6, 1, "SIM0001")), ack(6));
}

TEST_F(EngineTest, UnassignOfAnUnusedSlotIsQuiet) {
  EXPECT_EQ(send(std::make_unique<UnassignCmd>(1, 17)), ack(1));
  EXPECT_TRUE(events.isEmpty());
}

// SIM0002 reports connecting while device 1 is still being destroyed, but its createDevice waits
// for finishDestroy. Once that comes, the scripted login succeeds at once and the camera goes
// straight on to starting.
TEST_F(EngineTest, AssigningAnotherCameraTearsDownTheOldOneFirst) {
  adapter.holdDestroy = true;
  bringLive(1, 0, "SIM0001");
  EXPECT_EQ(send(assign(2, 0, "SIM0002")), ack(2));
  EXPECT_EQ(lastPhase("SIM0001"), "idle");
  EXPECT_EQ(lastPhase("SIM0002"), "connecting");
  EXPECT_EQ(adapter.callsOf("createDevice").size(), 1);  // waits for the slot's teardown
  adapter.finishDestroy(1);
  EXPECT_EQ(adapter.callsOf("createDevice").last(), "createDevice 2 SIM0002");
  EXPECT_EQ(lastPhase("SIM0002"), "starting");
}

// A successful move keeps the camera live: it gives one cameraState event with the new slot and
// one adapter call holding the device key, the old slot and the new slot, with no teardown in
// between.
TEST_F(EngineTest, MoveCommands) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2));
  const int key = bringLive(2, 0, "SIM0001");
  int before = events.size();
  EXPECT_EQ(send(std::make_unique<MoveCmd>(3, "SIM0001", 0)), ack(3));
  EXPECT_EQ(events.size(), before);  // to itself: nothing at all

  EXPECT_EQ(send(std::make_unique<MoveCmd>(4, "SIM0001", 2)), ack(4));
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.last(), R"({"v":1,"type":"cameraState","cameraId":"SIM0001","slot":2,"state":"live","attempt":0,)"
                           R"("retryInMs":null,"reason":null})");
  EXPECT_EQ(adapter.calls.last(), QStringLiteral("move %1 0 2").arg(key));

  bringLive(5, 1, "SIM0002");
  EXPECT_EQ(send(std::make_unique<MoveCmd>(6, "SIM0001", 1)), error(6, "slotBusy", "slot holds another camera"));
  EXPECT_EQ(send(std::make_unique<MoveCmd>(7, "NOPE", 1)), error(7, "unknownCamera", "camera is not assigned"));
  EXPECT_EQ(send(std::make_unique<MoveCmd>(8, "SIM0001", 4)),
            error(8, "slotOutOfRange", "slot is outside the current layout"));

  // A refused move loses the live picture.
  adapter.moveAnswer = false;
  // The command is still acknowledged. The camera keeps the target slot 3 and reconnects there,
  // starting from attempt 1 with a delay of 1000 ms.
  EXPECT_EQ(send(std::make_unique<MoveCmd>(9, "SIM0001", 3)), ack(9));
  EXPECT_TRUE(
      events.last().contains(R"("slot":3,"state":"reconnecting","attempt":1,"retryInMs":1000,"reason":"moveFailed")"))
      << events.last().toStdString();
}

// After the unassign, slot 1 has no camera but its device is still being destroyed, so the move is
// held back rather than refused as slotBusy. The test uses collect here because send demands an
// answer at once.
TEST_F(EngineTest, MoveOntoASlotStillTearingDown) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2));
  const int first = bringLive(2, 0, "SIM0001");
  const int second = bringLive(3, 1, "SIM0002");
  adapter.holdDestroy = true;
  send(std::make_unique<UnassignCmd>(4, 1));
  auto moved = collect(engine->handle(std::make_unique<MoveCmd>(5, "SIM0001", 1)));
  EXPECT_FALSE(moved.done());  // the move waits for the teardown on slot 1
  EXPECT_TRUE(adapter.callsOf("move").isEmpty());
  adapter.finishDestroy(second);
  EXPECT_EQ(adapter.callsOf("move"), QStringList{QStringLiteral("move %1 0 1").arg(first)});
  ASSERT_TRUE(moved.done());
  EXPECT_EQ(json(moved.value()), ack(5));

  // A move slower than twice the command time-out is still accepted.
  adapter.holdMove = true;
  auto slow = collect(engine->handle(std::make_unique<MoveCmd>(6, "SIM0001", 2)));
  // Twice the 8 s command limit is 16 s: at 15,999 ms the answer is still pending, and 1 ms later
  // it is an ack although the adapter has not finished. Other held calls end in sdkTimeout
  // instead.
  clock.advance(15'999ms);
  EXPECT_FALSE(slow.done());
  clock.advance(1ms);
  ASSERT_TRUE(slow.done());
  EXPECT_EQ(json(slow.value()), ack(6));
}

TEST_F(EngineTest, LiveCallsNeedALiveCamera) {
  // With no scripted outcome SIM0002 stays in connecting, which gives an assigned camera that is
  // not live. A name that is not assigned gets unknownCamera instead.
  adapter.connectOutcome.reset();
  send(assign(1, 0, "SIM0002"));
  EXPECT_EQ(send(std::make_unique<SnapshotCmd>(2, "SIM0002", "/tmp/a.jpg")), error(2, "notLive", "camera is not live"));
  EXPECT_EQ(send(std::make_unique<SnapshotCmd>(3, "NOPE", "/tmp/a.jpg")),
            error(3, "unknownCamera", "camera is not assigned"));

  adapter.connectOutcome = ConnectOutcome::loggedIn;
  send(std::make_unique<SetLayoutCmd>(4, Layout::g2x2));
  // SIM0002 already has device 1, so the key comes from the createDevice call and is not assumed
  // to be 1.
  const int key = bringLive(5, 1, "SIM0001");
  EXPECT_EQ(send(std::make_unique<SnapshotCmd>(6, "SIM0001", "/tmp/a.jpg")), ack(6));
  EXPECT_EQ(adapter.calls.last(), QStringLiteral("snapshot %1 /tmp/a.jpg").arg(key));
  EXPECT_EQ(send(std::make_unique<RecordCmd>(7, "SIM0001", true, 3600)), ack(7));
  EXPECT_EQ(adapter.calls.last(), QStringLiteral("record %1 3600 true").arg(key));
  EXPECT_EQ(send(std::make_unique<AudioCmd>(8, "SIM0001", true, false)), ack(8));
  EXPECT_EQ(adapter.calls.last(), QStringLiteral("audio %1 true false").arg(key));

  adapter.liveAnswer = false;
  EXPECT_EQ(send(std::make_unique<PtzCmd>(9, "SIM0001", PtzAction::left)), error(9, "sdkRejected", "camera refused"));
  // liveAnswer is still false, so this also shows that unsupported takes precedence over the plain
  // refusal.
  adapter.noMotor = true;
  EXPECT_EQ(send(std::make_unique<PtzCmd>(10, "SIM0001", PtzAction::up)),
            error(10, "unsupported", "not supported by this camera"));

  adapter.noMotor = false;
  adapter.holdLiveCalls = true;
  // The held call runs into the 8 s command limit: no answer at 7,999 ms, sdkTimeout at 8,000 ms.
  // Refusals and time-outs are answers to the caller and leave the log empty.
  auto slow = collect(engine->handle(std::make_unique<PtzCmd>(11, "SIM0001", PtzAction::stop)));
  clock.advance(7'999ms);
  EXPECT_FALSE(slow.done());
  clock.advance(1ms);
  ASSERT_TRUE(slow.done());
  EXPECT_EQ(json(slow.value()), error(11, "sdkTimeout", "SDK did not answer in time"));
  EXPECT_TRUE(logs.isEmpty());
}

// Before the start there is no stream to change, so the engine only remembers the quality, and
// startLive carries high instead of the general given at assign. Once the camera is live the
// change goes straight to the adapter, and its refusal comes back as sdkRejected.
TEST_F(EngineTest, SetQualityAppliesNowOrAtTheNextStart) {
  adapter.connectOutcome.reset();
  send(assign(1, 0, "SIM0001"));
  EXPECT_EQ(send(std::make_unique<SetQualityCmd>(2, "SIM0001", Quality::high)), ack(2));
  EXPECT_TRUE(adapter.callsOf("setQuality").isEmpty());
  adapter.finishConnect(1, ConnectOutcome::loggedIn);
  EXPECT_EQ(adapter.callsOf("startLive"), QStringList{"startLive 1 0 high"});
  adapter.send(SdkLivePlayOk{1});

  adapter.liveAnswer = false;
  EXPECT_EQ(send(std::make_unique<SetQualityCmd>(3, "SIM0001", Quality::low)),
            error(3, "sdkRejected", "camera refused"));
  EXPECT_EQ(adapter.callsOf("setQuality"), QStringList{"setQuality 1 low"});
  EXPECT_EQ(send(std::make_unique<SetQualityCmd>(4, "NOPE", Quality::low)),
            error(4, "unknownCamera", "camera is not assigned"));
}

// Going from nine cells to four idles visible slots 4 and 8, while slot 0 still fits and
// off-screen slots 9 and 12 lie beyond both counts. Going back from four to nine idles off-screen
// slot 5, because it now falls inside the visible range.
TEST_F(EngineTest, SmallerLayoutIdlesOnlyTheCellsThatLeave) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g3x3));
  adapter.connectOutcome.reset();
  send(assign(2, 0, "ON0"));
  send(assign(3, 4, "ON4"));
  send(assign(4, 8, "ON8"));
  send(assign(5, 9, "OFF9", true));
  // This is the fifth camera while four connects are pending, so it is only queued. The check
  // below therefore rules out idle and does not ask for connecting.
  send(assign(6, 12, "OFF12", true));
  EXPECT_EQ(send(std::make_unique<SetLayoutCmd>(7, Layout::g2x2)), ack(7));
  EXPECT_EQ(lastPhase("ON4"), "idle");
  EXPECT_EQ(lastPhase("ON8"), "idle");
  // The idle event names the slot the camera is leaving, and it must come exactly once.
  EXPECT_TRUE(events.filter(R"("cameraId":"ON4","slot":4,"state":"idle")").size() == 1);
  for (const char *kept : {"ON0", "OFF9", "OFF12"}) EXPECT_NE(lastPhase(kept), "idle") << kept;
  // Off-screen slots below the new cell count leave as well.
  EXPECT_EQ(send(assign(8, 5, "OFF5", true)), ack(8));
  send(std::make_unique<SetLayoutCmd>(9, Layout::g3x3));
  EXPECT_EQ(lastPhase("OFF5"), "idle");
  EXPECT_NE(lastPhase("OFF9"), "idle");
}

// The engine keeps the new layout even when the adapter call fails: the caller gets an error, yet
// layout already reads g4x4 and nothing is rolled back.
TEST_F(EngineTest, SetLayoutFailuresAnswerAfterTheSwitch) {
  adapter.failSetLayout = true;
  EXPECT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g4x4)), error(1, "sdkRejected", "SDK call failed"));
  // The log names the exception type, while the caller gets a general message.
  EXPECT_EQ(logs, QStringList{"command setLayout failed: StateError"});
  EXPECT_EQ(engine->layout(), Layout::g4x4);

  adapter.failSetLayout = false;
  adapter.holdSetLayout = true;
  auto slow = collect(engine->handle(std::make_unique<SetLayoutCmd>(2, Layout::g2x2)));
  clock.advance(8s);
  ASSERT_TRUE(slow.done());
  EXPECT_EQ(json(slow.value()), error(2, "sdkTimeout", "SDK did not answer in time"));
}

TEST_F(EngineTest, ReleaseAllTakesEverythingDown) {
  bringLive(1, 0, "SIM0001");
  auto released = collect(engine->releaseAll());
  EXPECT_TRUE(released.done());
  EXPECT_EQ(lastPhase("SIM0001"), "idle");
  EXPECT_EQ(adapter.callsOf("destroyed"), QStringList{"destroyed 1"});
  // With no listener left, adapter events that arrive late cannot reach the released engine.
  EXPECT_EQ(adapter.listeners(), 0);
  EXPECT_EQ(send(assign(2, 0, "SIM0002")), error(2, "shuttingDown", "engine is shutting down"));
  EXPECT_TRUE(logs.isEmpty());
}

// The limit is 10 s: still waiting at 9,999 ms, finished 1 ms later with the one remaining device
// logged. Giving up does not reopen the engine, so commands are still refused with shuttingDown.
TEST_F(EngineTest, ReleaseAllGivesUpAfterItsLimit) {
  bringLive(1, 0, "SIM0001");
  adapter.holdDestroy = true;
  auto released = collect(engine->releaseAll());
  clock.advance(9'999ms);
  EXPECT_FALSE(released.done());
  clock.advance(1ms);
  ASSERT_TRUE(released.done());
  EXPECT_EQ(logs, QStringList{"release timed out with 1 device(s) pending"});
  EXPECT_EQ(send(std::make_unique<UnassignCmd>(2, 0)), error(2, "shuttingDown", "engine is shutting down"));
  // A second call waits again for what remains.
  auto again = collect(engine->releaseAll());
  EXPECT_FALSE(again.done());
  // The second wait ends through this destroy alone, without moving the clock.
  adapter.finishDestroy(1);
  EXPECT_TRUE(again.done());
}

}  // namespace
