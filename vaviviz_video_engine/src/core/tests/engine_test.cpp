// The engine's slot machinery through the scripted adapter: the road to live, time-outs,
// adapter events, the connect pool and device leases.
#include "engine_fixture.h"

namespace {

// With the default script everything up to starting happens inside the assign call. The last step
// needs SdkLivePlayOk from the adapter, so tests can stop a camera in starting.
TEST_F(EngineTest, HappyPathToLive) {
  EXPECT_EQ(adapter.calls, QStringList{"initialize 0"});
  EXPECT_EQ(send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2)), ack(1));
  EXPECT_EQ(adapter.calls.last(), "setLayout 1");

  EXPECT_EQ(send(assign(2, 0, "SIM0001")), ack(2));
  EXPECT_EQ(phases("SIM0001"), (QStringList{"queued", "connecting", "authenticating", "starting"}));
  // Skips initialize and setLayout, the first two calls.
  EXPECT_EQ(adapter.calls.mid(2), (QStringList{"createDevice 1 SIM0001", "connect 1", "startLive 1 0 general"}));
  EXPECT_EQ(adapter.passwords[1], "pw-SIM0001");

  adapter.send(SdkLivePlayOk{1});
  EXPECT_EQ(events.last(), R"({"v":1,"type":"cameraState","cameraId":"SIM0001","slot":0,"state":"live","attempt":0,)"
                           R"("retryInMs":null,"reason":null})");
  EXPECT_EQ(clock.pendingTimers(), 1);  // only the live timer runs
}

// The phases are the same as in HappyPathToLive although the adapter leaves out its login report:
// the engine adds authenticating itself when the result arrives.
TEST_F(EngineTest, LoginResultBeforeTheLoginReportPassesThroughAuthenticating) {
  adapter.reportLogin = false;
  send(assign(1, 0, "SIM0001"));
  EXPECT_EQ(phases("SIM0001"), (QStringList{"queued", "connecting", "authenticating", "starting"}));
}

// The connect limit is 150 s: still connecting at 149,999 ms, reconnecting 1 ms later.
TEST_F(EngineTest, ConnectThatNeverAnswers) {
  adapter.connectOutcome.reset();
  send(assign(1, 0, "SIM0001"));
  EXPECT_EQ(lastPhase("SIM0001"), "connecting");
  clock.advance(149'999ms);
  EXPECT_EQ(lastPhase("SIM0001"), "connecting");
  clock.advance(1ms);
  EXPECT_EQ(events.last(), R"({"v":1,"type":"cameraState","cameraId":"SIM0001","slot":0,"state":"reconnecting",)"
                           R"("attempt":1,"retryInMs":1000,"reason":"connectTimeout"})");
  // The first three calls are initialize, createDevice and connect. No quitLivePlay appears,
  // because startLive was not reached.
  EXPECT_EQ(adapter.calls.mid(3), (QStringList{"disconnect 1", "destroyDevice 1", "destroyed 1"}));
  clock.advance(1s);
  EXPECT_EQ(phases("SIM0001").mid(3), (QStringList{"queued@1", "connecting@1"}));
  EXPECT_EQ(adapter.calls.last(), "connect 2");
  // The late answer of the first device changes nothing.
  adapter.finishConnect(1, ConnectOutcome::loggedIn);
  // The second attempt runs on device 2, so a result for key 1 no longer belongs to the slot.
  EXPECT_EQ(lastPhase("SIM0001"), "connecting@1");
}

// The login report changes the reason given after 150 s from connectTimeout to loginTimeout.
TEST_F(EngineTest, LoginThatNeverEndsTimesOutAsLogin) {
  adapter.connectOutcome.reset();
  send(assign(1, 0, "SIM0001"));
  adapter.reportLoginOf(1);
  EXPECT_EQ(lastPhase("SIM0001"), "authenticating");
  clock.advance(150s);
  EXPECT_TRUE(events.last().contains(R"("state":"reconnecting","attempt":1,"retryInMs":1000,"reason":"loginTimeout")"))
      << events.last().toStdString();
}

TEST_F(EngineTest, ConnectOutcomesAndTheirStates) {
  struct Row {
    ConnectOutcome outcome;
    bool loginReported;
    const char *state;
    const char *reason;
  };
  const Row rows[] = {
      {ConnectOutcome::p2pOffline, false, "offline", "p2pOffline"},
      {ConnectOutcome::p2pTimeout, false, "reconnecting", "p2pTimeout"},
      {ConnectOutcome::loginRejected, true, "authFailed", "loginRejected"},
      {ConnectOutcome::illegalDevice, false, "authFailed", "illegalDevice"},
      {ConnectOutcome::maxUsers, true, "reconnecting", "maxUsers"},
  };
  adapter.connectOutcome.reset();
  int id = 0;
  for (const Row &row : rows) {
    const QString camera = QStringLiteral("CAM%1").arg(++id);
    send(assign(id, 0, camera));
    // Keys count up from 1 and each row connects one device, so the number of connect calls is
    // also the newest key.
    const int key = adapter.callsOf("connect").size();
    if (row.loginReported) adapter.reportLoginOf(key);
    adapter.finishConnect(key, row.outcome);
    const QJsonObject o = QJsonDocument::fromJson(events.last().toUtf8()).object();
    EXPECT_EQ(o.value("state").toString(), row.state) << row.reason;
    EXPECT_EQ(o.value("reason").toString(), row.reason);
    // authFailed plans no retry, so its delay is null; offline and reconnecting both carry one.
    EXPECT_EQ(o.value("retryInMs").isNull(), QString(row.state) == "authFailed");
    // Empties slot 0 for the next row. Adding 100 keeps these ids apart from the assign ids 1 to
    // 5.
    send(std::make_unique<UnassignCmd>(100 + id, 0));
  }
}

// The camera stays in starting without SdkLivePlayOk until the start limit ends it; 20 s are
// enough to reach that limit.
TEST_F(EngineTest, StartThatNeverReportsLive) {
  send(assign(1, 0, "SIM0001"));
  clock.advance(20s);
  EXPECT_TRUE(events.last().contains(R"("state":"reconnecting","attempt":1,"retryInMs":1000,"reason":"startTimeout")"))
      << events.last().toStdString();
  // Skips initialize, createDevice, connect and startLive. The play was already requested, so the
  // teardown begins with quitLivePlay even though no picture came.
  EXPECT_EQ(adapter.calls.mid(4, 4), (QStringList{"quitLivePlay 1", "disconnect 1", "destroyDevice 1", "destroyed 1"}));
}

TEST_F(EngineTest, RefusedStartRetriesAndALateLivePlayOkIsIgnored) {
  adapter.startAnswer = false;
  send(assign(1, 0, "SIM0001"));
  EXPECT_TRUE(events.last().contains(R"("reconnecting","attempt":1,"retryInMs":1000,"reason":"startFail")"));
  adapter.startAnswer = true;
  clock.advance(1s);
  EXPECT_EQ(lastPhase("SIM0001"), "starting@1");
  const int before = events.size();
  adapter.send(SdkLivePlayOk{1});  // the first device's key
  EXPECT_EQ(events.size(), before);
  adapter.send(SdkLivePlayOk{2});
  EXPECT_EQ(lastPhase("SIM0001"), "live@1");
  // During this minute the engine emits live once more with attempt 0, which turns live@1 into
  // plain live.
  clock.advance(60s);  // stable: the count starts again
  EXPECT_EQ(lastPhase("SIM0001"), "live");
}

TEST_F(EngineTest, PlayBreakDownTearsDownInOrder) {
  const int key = bringLive(1, 0, "SIM0001");
  const int before = adapter.calls.size();
  adapter.send(SdkPlayBreakDown{key});
  EXPECT_TRUE(events.last().contains(R"("reconnecting","attempt":1,"retryInMs":1000,"reason":"playBreakDown")"));
  // The teardown undoes the setup in reverse: startLive, connect and createDevice are answered by
  // quitLivePlay, disconnect and destroyDevice.
  EXPECT_EQ(adapter.calls.mid(before),
            (QStringList{"quitLivePlay 1", "disconnect 1", "destroyDevice 1", "destroyed 1"}));
}

// The clock is not moved here: a lost link ends the start immediately instead of leaving it to the
// start limit.
TEST_F(EngineTest, LinkLostWhileStartingFailsTheStart) {
  send(assign(1, 0, "SIM0001"));
  adapter.send(SdkLinkLost{1});
  EXPECT_TRUE(events.last().contains(R"("reconnecting","attempt":1,"retryInMs":1000,"reason":"p2pDisconnect")"));
}

TEST_F(EngineTest, SdkFatalSendsEveryAssignedSlotToError) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g2x2));
  bringLive(1, 0, "SIM0001");
  // SIM0002 stays in connecting, so the fatal event meets one live slot and one in the middle of
  // its connect. Both must end in error with their devices destroyed.
  adapter.connectOutcome.reset();
  send(assign(2, 1, "SIM0002"));
  adapter.send(SdkFatal{});
  for (const char *camera : {"SIM0001", "SIM0002"}) EXPECT_EQ(lastPhase(camera), "error") << camera;
  EXPECT_TRUE(events.last().contains(R"("reason":"sdkFatal")"));
  EXPECT_EQ(adapter.callsOf("destroyed").size(), 2);
}

// The gap is measured from the last event that was emitted: a report at 0 ms passes, one at 999 ms
// is dropped and one at 1,000 ms passes. The dropped report must not start a new second, or the
// third would be lost too.
TEST_F(EngineTest, StatsAtMostOncePerSecond) {
  const int key = bringLive(1, 0, "SIM0001");
  auto stats = [&] { adapter.send(SdkStats{key, 25, 800, 1280, 720}); };
  auto count = [&] { return events.filter(R"("type":"stats")").size(); };
  stats();
  EXPECT_EQ(events.last(),
            R"({"v":1,"type":"stats","cameraId":"SIM0001","fps":25,"kbps":800,"width":1280,"height":720})");
  clock.advance(999ms);
  stats();
  EXPECT_EQ(count(), 1);
  clock.advance(1ms);
  stats();
  EXPECT_EQ(count(), 2);
  adapter.send(SdkStats{99, 25, 800, 1280, 720});  // no slot
  EXPECT_EQ(count(), 2);
}

// CAM0 to CAM3 get tickets and device keys 1 to 4, so key 2 below belongs to CAM1. CAM4 has no
// device until a ticket is free.
TEST_F(EngineTest, FiveCamerasShareFourConnectTickets) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g3x3));
  adapter.connectOutcome.reset();
  for (int i = 0; i < 5; ++i) send(assign(10 + i, i, QStringLiteral("CAM%1").arg(i)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lastPhase(QStringLiteral("CAM%1").arg(i)), "connecting");
  EXPECT_EQ(lastPhase("CAM4"), "queued");
  adapter.reportLoginOf(2);
  EXPECT_EQ(lastPhase("CAM4"), "queued");  // a login in progress still holds its ticket
  // The connect result gives CAM1's ticket back, and the waiting CAM4 takes it within the same
  // call.
  adapter.finishConnect(2, ConnectOutcome::loggedIn);
  EXPECT_EQ(lastPhase("CAM1"), "starting");
  EXPECT_EQ(lastPhase("CAM4"), "connecting");
}

// The retry after 1 s already reports connecting, but the slot does not get device 2 until device
// 1 is gone.
TEST_F(EngineTest, NextDeviceWaitsForThePreviousDestroy) {
  adapter.holdDestroy = true;
  adapter.connectOutcome = ConnectOutcome::p2pTimeout;
  send(assign(1, 0, "SIM0001"));
  EXPECT_EQ(lastPhase("SIM0001"), "reconnecting@1");
  clock.advance(1s);
  EXPECT_EQ(lastPhase("SIM0001"), "connecting@1");
  EXPECT_EQ(adapter.callsOf("createDevice").size(), 1);  // device 1 is still being destroyed
  // Cleared before the destroy ends, so device 2 stays in connecting instead of timing out like
  // the first.
  adapter.connectOutcome.reset();
  adapter.finishDestroy(1);
  EXPECT_EQ(adapter.callsOf("createDevice"), (QStringList{"createDevice 1 SIM0001", "createDevice 2 SIM0001"}));
}

// The camera sees an ordinary p2pTimeout and a retry, while the real cause goes to the log.
// Without a device there is nothing to connect, so connect is not called.
TEST_F(EngineTest, FailedCreateCountsAsConnectTimeout) {
  adapter.failCreate = true;
  send(assign(1, 0, "SIM0001"));
  EXPECT_TRUE(events.last().contains(R"("reconnecting","attempt":1,"retryInMs":1000,"reason":"p2pTimeout")"));
  EXPECT_EQ(adapter.callsOf("connect").size(), 0);
  EXPECT_EQ(logs, QStringList{"createDevice failed: StateError"});
}

TEST_F(EngineTest, AFailureWithNoCommandToAnswerIsLogged) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g3x3));
  adapter.connectOutcome.reset();
  // Takes all four tickets, so that CAM4 is only queued and its assign is acknowledged before the
  // password is needed.
  for (int i = 0; i < 4; ++i) send(assign(10 + i, i, QStringLiteral("CAM%1").arg(i)));
  Secret wiped("x");
  wiped.wipe();
  EXPECT_EQ(
      send(std::make_unique<AssignCmd>(20, 4, false, "CAM4", "CAM4", "admin", std::move(wiped), Quality::general)),
      ack(20));
  // The ticket that frees reaches the camera whose password is gone: the grant fails inside a
  // connect result, where no command waits for an answer.
  adapter.finishConnect(1, ConnectOutcome::p2pTimeout);
  EXPECT_EQ(logs, QStringList{"openDevice failed: std::logic_error"});
  EXPECT_EQ(lastPhase("CAM0"), "reconnecting@1");
  EXPECT_EQ(lastPhase("CAM4"), "error");
  // The failure comes before the adapter is asked, so a fifth device is not created.
  EXPECT_TRUE(adapter.callsOf("createDevice 5").isEmpty());
}

// A device that cannot be opened must not leave its slot connecting for good with a connect
// ticket nobody returns: four such cameras would stop every other camera from connecting.
TEST_F(EngineTest, AFailedOpenEndsInErrorAndGivesItsTicketBack) {
  send(std::make_unique<SetLayoutCmd>(1, Layout::g3x3));
  adapter.connectOutcome.reset();
  Secret wiped("x");
  wiped.wipe();
  EXPECT_EQ(send(std::make_unique<AssignCmd>(2, 0, false, "CAM0", "CAM0", "admin", std::move(wiped), Quality::general)),
            ack(2));
  // Unlike a failed createDevice, which is retried, this goes from queued straight to error and
  // plans no retry.
  EXPECT_EQ(phases("CAM0"), (QStringList{"queued", "error"}));
  EXPECT_TRUE(events.last().contains(R"("state":"error","attempt":0,"retryInMs":null,"reason":"openDeviceFailed")"))
      << events.last().toStdString();
  EXPECT_EQ(clock.pendingTimers(), 0);  // no watchdog left for a device that never came
  // Four more cameras must all reach connecting. If CAM0 still held its ticket, CAM4 would stay
  // queued.
  for (int i = 1; i <= 4; ++i) send(assign(10 + i, i, QStringLiteral("CAM%1").arg(i)));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(lastPhase(QStringLiteral("CAM%1").arg(i)), "connecting") << i;
  EXPECT_EQ(send(std::make_unique<UnassignCmd>(20, 0)), ack(20));
  EXPECT_EQ(lastPhase("CAM0"), "idle");
  EXPECT_EQ(logs, QStringList{"openDevice failed: std::logic_error"});
}

TEST_F(EngineTest, StartHappensOnceAndItsFailureReachesTheCaller) {
  // SetUp has already started this engine, so the second call finishes without another initialize.
  auto again = collect(engine->start());
  EXPECT_TRUE(again.done());
  EXPECT_EQ(adapter.callsOf("initialize").size(), 1);

  ScriptedAdapter failing;
  failing.failInitialize = true;
  Engine other(clock, EngineConfig{}, failing, [](const QString &) {});
  auto first = collect(other.start());
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(first.failed());
  // A failed start still counts as the one start: this call succeeds and does not run initialize
  // again.
  auto second = collect(other.start());
  EXPECT_FALSE(second.failed());
  EXPECT_EQ(failing.callsOf("initialize").size(), 1);
  // Commands are still taken.
  auto answer = collect(other.handle(assign(1, 0, "SIM0001")));
  EXPECT_EQ(json(answer.value()), ack(1));
}

}  // namespace
