// Connect rules against a scripted peer_link_channel (an engine without the P2P plugin): the
// 20 s connect time-out, the offline rule and a plugin error during login.
#include "sdk_world.h"

#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"
#include "zsdk/peer_link/peer_link_api.h"

#include <QGuiApplication>

#include <map>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

// Stands in for the plugin side of peer_link_channel. The SDK's calls pass through the recorder to
// the handler set in SetUp, which looks up connectAnswers and loginFails on each call, so a test
// can change the script between two connects and then check the recorded calls.
struct ScriptedPlugin : SdkWorld {
  std::unique_ptr<toolkit::MethodChannel> channel;
  // A result parked here is neither answered nor destroyed while the test runs, so its call stays
  // pending for the SDK.
  std::vector<std::unique_ptr<toolkit::MethodResult>> unanswered;
  // Answers of client_connect by connect type; a type without an answer is never answered.
  std::map<int32_t, int32_t> connectAnswers;
  bool loginFails = false;
  // Held by the fixture so that TearDown still destroys the device when an ASSERT leaves the test
  // early.
  std::shared_ptr<CameraDevice> device;

  void SetUp() override {
    // Must come first: it creates the engine that the registrar below is taken from. With false it
    // registers no plugins, which leaves the channel name free for this handler.
    startEngine(false);
    mapPrefix("DSKT", "127.0.0.1:9");
    auto *registrar = toolkit::PluginRegistrar::fromRef(engine->registrarForPlugin("scripted_peer_link"));
    channel = std::make_unique<toolkit::MethodChannel>(registrar->messenger(), "peer_link_channel");
    channel->setMethodCallHandler(
        [this](const toolkit::MethodCall &call, std::unique_ptr<toolkit::MethodResult> result) {
          const auto &args = *call.arguments.getIf<EncodableList>();
          if (call.method == "client_create")
            result->success(EncodableValue(int64_t(0x7f00000001)));
          else if (call.method == "client_connect") {
            // Arguments are positional; the connect type sits at index 3, where connectTypes()
            // reads it too.
            const int32_t type = *args[3].getIf<int32_t>();
            if (auto it = connectAnswers.find(type); it != connectAnswers.end())
              result->success(EncodableValue(it->second));
            else
              unanswered.push_back(std::move(result));
          } else if (call.method == "client_login" && loginFails)
            result->error("-1", "client_login clientPtr:1 is destroy error", EncodableValue());
          else if (call.method == "client_destroy")
            result->success(EncodableValue("true"));
          else
            result->success(EncodableValue(true));
        });
  }
  void TearDown() override {
    // Runs before the base TearDown, which detaches PeerLinkApi from the messenger.
    if (device) runTask(device->deviceDestroy());
    SdkWorld::TearDown();
  }
  std::vector<int32_t> connectTypes() {
    std::vector<int32_t> types;
    for (const auto &call : recorder->calls("client_connect"))
      types.push_back(*(*call.arguments.getIf<EncodableList>())[3].getIf<int32_t>());
    return types;
  }
};

// Type 126 has no entry in connectAnswers, so the handler parks the result and the SDK's own
// time-out has to end p2pConnect.
TEST_F(ScriptedPlugin, AConnectUnansweredFor20SecondsTimesOutAndIsBroken) {
  device = CameraDevice::create(kDirectId, "pw");
  EXPECT_EQ(runTask(device->p2pConnect(126)), ClientConnectState::CONNECT_STATUS_CONNECT_TIMEOUT);
  const auto breaks = recorder->calls("client_connect_break");
  ASSERT_EQ(breaks.size(), 1u);
  // The handle needs more than 32 bits: cut to 32 bits, 0x7f00000001 would become 1 and this
  // comparison would fail.
  EXPECT_EQ(breaks[0].arguments, EncodableValue(EncodableList{i64(0x7f00000001)}));
  // The next connect first closes what the late connect may still bring up.
  connectAnswers[126] = 4;
  EXPECT_EQ(runTask(device->p2pConnect(126)), ClientConnectState::CONNECT_STATUS_CONNECT_FAILED);
  const auto calls = methods();
  // Guards the index below: with fewer than two calls, size() - 2 would wrap around, as it is
  // unsigned.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "client_disconnect");
  EXPECT_EQ(calls.back(), "client_connect");
}

// The answer to type 121 is taken as seconds offline, and the limit is strict: 301 ends the
// connect as offline after 126, 126, 121, while 300 is not yet offline and brings two more tries
// of 126.
TEST_F(ScriptedPlugin, OfflineRule) {
  const struct {
    int32_t secondsOffline;
    CameraConnectState state;
    std::vector<int32_t> types;
  } cases[] = {
      {301, CameraConnectState::offline, {126, 126, 121}},
      {300, CameraConnectState::disconnect, {126, 126, 121, 126, 126}},
  };
  connectAnswers[126] = 4;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.secondsOffline);
    connectAnswers[121] = c.secondsOffline;
    auto d = CameraDevice::create(kDirectId, "pw");
    // The recorder keeps the calls of earlier cases, so only those from this index on are
    // compared. The first case makes 3 connects and 1 more when asked again, so the second starts
    // at index 4.
    const size_t before = recorder->calls("client_connect").size();
    EXPECT_EQ(runTask(d->connect()), c.state);
    EXPECT_EQ(d->offlineKnown(), c.state == CameraConnectState::offline);
    const auto all = connectTypes();
    EXPECT_EQ(std::vector<int32_t>(all.begin() + before, all.end()), c.types);
    if (d->offlineKnown()) {
      // Known offline: the next connect asks the offline time before anything else.
      const size_t again = recorder->calls("client_connect").size();
      EXPECT_EQ(runTask(d->connect()), CameraConnectState::offline);
      const auto next = connectTypes();
      EXPECT_EQ(std::vector<int32_t>(next.begin() + again, next.end()), std::vector<int32_t>{121});
    }
    // The next case creates a device with the same id, so this one is taken down first.
    runTask(d->deviceDestroy());
  }
}

TEST_F(ScriptedPlugin, APluginErrorDuringLoginLeavesLogging) {
  // Answer 3 counts as online and lets the connect go on to the login, which then gets the error.
  connectAnswers[126] = 3;
  loginFails = true;
  device = CameraDevice::create(kDirectId, "pw");
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::disconnect);
  EXPECT_EQ(recorder->calls("client_login").size(), 1u) << "an error answer is not retried";
  // A later connect runs again instead of answering "logging".
  const size_t connects = recorder->calls("client_connect").size();
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::disconnect);
  // Both connects answer disconnect, so the state alone proves little; the grown call count shows
  // that the second one really reached the plugin.
  EXPECT_GT(recorder->calls("client_connect").size(), connects);
}

// The link drops while the login waits for its reply: the connect that runs starts over once the
// cut login ends, and no second connect runs beside it.
TEST_F(ScriptedPlugin, ALoginCutByALinkDropStartsTheSameConnectOver) {
  // Declared before the channels and the guard, so they are destroyed last; the stream handlers
  // hold references to them.
  std::unique_ptr<toolkit::EventSink> connectSink, commandSink;
  auto *registrar = toolkit::PluginRegistrar::fromRef(engine->registrarForPlugin("scripted_peer_link_events"));
  // Listening moves the sink into the slot and cancelling empties it, so a filled slot means that
  // the SDK is subscribed. Returning nullptr reports no error.
  auto sinkOf = [](std::unique_ptr<toolkit::EventSink> &slot) {
    return std::make_unique<toolkit::StreamHandlerFunctions>(
        [&slot](const EncodableValue &,
                std::unique_ptr<toolkit::EventSink> sink) -> std::unique_ptr<toolkit::StreamHandlerError> {
          slot = std::move(sink);
          return nullptr;
        },
        [&slot](const EncodableValue &) -> std::unique_ptr<toolkit::StreamHandlerError> {
          slot.reset();
          return nullptr;
        });
  };
  toolkit::EventChannel connectEvents(registrar->messenger(), kConnectChannel);
  connectEvents.setStreamHandler(sinkOf(connectSink));
  toolkit::EventChannel commandEvents(registrar->messenger(), "peer_link_event_channel/command");
  commandEvents.setStreamHandler(sinkOf(commandSink));
  // The handlers point at this test's sinks: they go with the test, before the subscriptions'
  // cancel reaches them.
  struct Unhandle {
    toolkit::EventChannel &a, &b;
    ~Unhandle() {
      a.setStreamHandler(nullptr);
      b.setStreamHandler(nullptr);
    }
  } unhandle{connectEvents, commandEvents};
  PeerLinkApi::attach(recorder.get());  // subscribes again, now that someone serves the events
  ASSERT_TRUE(waitUntil([&] { return connectSink && commandSink; }));

  connectAnswers[126] = 3;  // online
  device = CameraDevice::create(kDirectId, "pw");
  std::vector<CameraConnectState> states;
  device->addListener<CameraDevice::ConnectStateListener>(
      [&states](CameraDevice &, CameraConnectState s) { states.push_back(s); });
  std::optional<CameraConnectState> outcome;
  // The lambda is a temporary that is gone while its coroutine is still suspended, so it captures
  // nothing: the device is copied into the coroutine as a parameter, and out refers to a local of
  // the test. A QCoro task starts at once and runs on after its Task object is dropped.
  [](std::shared_ptr<CameraDevice> d, std::optional<CameraConnectState> &out) -> QCoro::Task<> {
    out = co_await d->connect();
  }(device, outcome);
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_login").size() == 1; }));
  const int64_t h = device->cachedClientPtr();
  connectSink->success(EncodableValue(EncodableList{EncodableValue(h), EncodableValue(int32_t(5))}));
  // The drop must have been handled before the login reply is sent, or the login would not count
  // as cut.
  ASSERT_TRUE(waitUntil([&] { return device->connectState() == CameraConnectState::disconnect; }));
  const std::string text = "result=0;current_users=1;max_support_users=4;";
  const auto loginReply = EncodableValue(EncodableList{EncodableValue(h), EncodableValue(int32_t(24785)),
                                                       EncodableValue(std::vector<uint8_t>(text.begin(), text.end()))});
  // The same reply completes the second login further down. Here it only ends the cut one, and the
  // connect starts over instead of reporting connected.
  commandSink->success(loginReply);
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_login").size() == 2; }));
  EXPECT_FALSE(outcome.has_value()) << "the first connect goes on: it is the one that connects again";
  // One connect for each round; a second connect running beside the first would raise the count.
  EXPECT_EQ(recorder->calls("client_connect").size(), 2u);
  commandSink->success(loginReply);
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, CameraConnectState::connected);
  EXPECT_EQ(device->connectState(), CameraConnectState::connected);
  // Listeners hear of a state from the device's queue, after the connect has answered.
  EXPECT_TRUE(waitUntil([&] { return !states.empty() && states.back() == CameraConnectState::connected; }));
  EXPECT_EQ(recorder->calls("client_connect").size(), 2u);
  // Stops the keep-alive and the wake status timer that a connected device may have running,
  // before TearDown destroys it.
  device->wakeup().cancelKeepAlive();
  device->cancelWakeStatusTimer();
}

TEST_F(ScriptedPlugin, SuspendedThenActiveAgainReconnects) {
  connectAnswers[126] = 4;
  // Zero seconds offline is within the limit, so failed connects end in disconnect and not in
  // offline.
  connectAnswers[121] = 0;
  device = CameraDevice::create(kDirectId, "pw");
  ASSERT_TRUE(waitUntil([&] { return device->cachedClientPtr() != 0; }));
  // The tests run on a QApplication, which is a QGuiApplication. Emitting its signal by hand
  // reaches the connected slots without changing the application's real state.
  auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  // Losing focus is not a pause.
  emit app->applicationStateChanged(Qt::ApplicationInactive);
  emit app->applicationStateChanged(Qt::ApplicationActive);
  // Gives a wrongly queued connect time to show up; without it the empty check below could pass
  // too early.
  spinFor(50);
  EXPECT_FALSE(device->background());
  EXPECT_TRUE(recorder->calls("client_connect").empty()) << "active after inactive is no resume";

  emit app->applicationStateChanged(Qt::ApplicationSuspended);
  // Checked without spinning the event loop, so the device has to take the pause within the signal
  // itself.
  EXPECT_TRUE(device->background());
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::disconnect) << "a paused device does not connect";
  EXPECT_TRUE(recorder->calls("client_connect").empty());
  emit app->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_FALSE(device->background());
  ASSERT_TRUE(waitUntil([&] { return !recorder->calls("client_connect").empty(); })) << "resumed: it connects itself";
  // Lets the connect that the device began itself run to its end before TearDown destroys the
  // device.
  ASSERT_TRUE(waitUntil([&] { return device->connectState() == CameraConnectState::disconnect; }));
}

}  // namespace
