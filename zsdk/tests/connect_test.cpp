// Connect and login over the direct socket: the SDK in a headless engine with the real P2P
// plugin, camera_sim as the camera.
#include "sdk_world.h"

#include "fake_cloud_process.h"

#include <QJsonObject>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

// Connects through the real plugin and checks both ends: the recorder holds the calls and events
// between SDK and plugin, camera_sim logs the requests it received. The fixture owns the device,
// so TearDown destroys it even when an ASSERT ends a test early; a test that destroys it itself
// must reset the pointer.
struct DirectConnect : SdkWorld {
  std::shared_ptr<CameraDevice> device;
  void TearDown() override {
    if (device) runTask(device->deviceDestroy());
    SdkWorld::TearDown();
  }
  CameraConnectState connect(const QString &id = kDirectId, const QString &password = "pw") {
    device = CameraDevice::create(id, password);
    // A task that gives no answer becomes none, a state that no test here expects.
    return runTask(device->connect()).value_or(CameraConnectState::none);
  }
};

TEST_F(DirectConnect, GoalSequenceAndTheCommandsAfterLogin) {
  startEngine();
  startDirectCamera("pw");
  device = CameraDevice::create(kDirectId, "pw");
  // Creating the device is enough to create the native client, without a connect. That happens
  // asynchronously, so the handle is read only after client_setvuid was seen.
  ASSERT_TRUE(waitUntil([&] { return !recorder->calls("client_setvuid").empty(); }));
  const auto created = recorder->calls("client_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].arguments, (EncodableValue(EncodableList{text(kDirectId), EncodableValue()})));
  const int64_t h = device->cachedClientPtr();
  ASSERT_NE(h, 0);
  EXPECT_EQ(recorder->calls("client_setvuid")[0].arguments, (EncodableValue(EncodableList{i64(h), text(kDirectId)})));

  EXPECT_EQ(runTask(device->connect()), CameraConnectState::connected);
  const auto connects = recorder->calls("client_connect");
  ASSERT_EQ(connects.size(), 1u);
  // The fourth element is the connect type; the retry tests below read it from the same place.
  EXPECT_EQ(connects[0].arguments,
            (EncodableValue(EncodableList{i64(h), EncodableValue(true), text(camera.address()), i32(126), i32(0)})));
  const auto logins = recorder->calls("client_login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].arguments, (EncodableValue(EncodableList{i64(h), text("admin&userId=0"), text("pw")})));

  const auto &status = device->status().getStatus();
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->deviceid, QString(kDirectId));
  EXPECT_EQ(status->sys_ver, "10.1.0.1");
  auto requests = camera.events("request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["cgi"], "get_status.cgi");
  EXPECT_EQ(requests[0]["login"], "ok");

  // The clock once, the keep-alive every 5 s, all accepted by the camera.
  ASSERT_TRUE(waitUntil([&] { return requestsOf("trans_cmd_string.cgi") >= 2; }, 20000));
  // The clock requests are counted over the whole log, after at least two keep-alives, so a clock
  // set again with each keep-alive would show as more than 1.
  size_t clock = 0;
  for (const auto &r : camera.events("request")) {
    const std::string t = r.value("text", "");
    EXPECT_EQ(r["login"], "ok") << t;
    if (r["cgi"] == "set_datetime.cgi") {
      ++clock;
      EXPECT_NE(t.find("set_datetime.cgi?tz="), std::string::npos) << t;
      EXPECT_NE(t.find("&ntp_enable=1&ntp_svr=ntp.test.invalid&now="), std::string::npos) << t;
    } else if (r["cgi"] == "trans_cmd_string.cgi") {
      EXPECT_NE(t.find("trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&"), std::string::npos) << t;
    }
  }
  EXPECT_EQ(clock, 1u);
  // The feature objects of camera_sim's status (haveMotor=1, hardwareTestFunc=14).
  EXPECT_TRUE(device->camera().features().motor);
  EXPECT_TRUE(device->camera().features().siren);
  EXPECT_TRUE(device->camera().features().light);
  EXPECT_TRUE(device->camera().features().multipleZoom);
  EXPECT_FALSE(device->camera().features().mobile);

  // The stream starts and its request reaches the camera.
  EXPECT_EQ(runTask(device->video().startStream(VideoResolution::superHD)), true);
  EXPECT_EQ(device->video().resolution(), VideoResolution::superHD);
  ASSERT_TRUE(waitUntil([&] { return requestsOf("livestream.cgi") == 1; }));
  for (const auto &r : camera.events("request")) {
    if (r["cgi"] == "livestream.cgi") {
      // rfind with position 0 can match only at the start, so 0 means that the text begins with
      // this prefix.
      EXPECT_EQ(r["text"].get<std::string>().rfind("GET /livestream.cgi?streamid=10&substream=100&", 0), 0u);
    }
  }
  const auto writes = recorder->calls("client_write_cig");
  ASSERT_FALSE(writes.empty());
  const auto &args = *writes[0].arguments.getIf<EncodableList>();
  EXPECT_EQ(args[2], i32(5000)) << "the plugin reads milliseconds";
  expectSixtyFourBitHandles();

  // destroy: client_destroy [h], the connect listener gone.
  runTask(device->deviceDestroy());
  ASSERT_TRUE(waitUntil([&] { return !recorder->calls("client_destroy").empty(); }));
  EXPECT_EQ(recorder->calls("client_destroy")[0].arguments, (EncodableValue(EncodableList{i64(h)})));
  EXPECT_FALSE(device->wakeup().keepAliveRunning());
  // TearDown destroys whatever device is still set, so the pointer is cleared after the test's own
  // destroy.
  device.reset();
}

TEST_F(DirectConnect, LoginVerdictsFromTheStatusReply) {
  startEngine();
  const struct {
    std::vector<std::string> status;
    CameraConnectState verdict;
  } cases[] = {
      {{"result=-1"}, CameraConnectState::password},
      {{"result=-4"}, CameraConnectState::illegal},
      {{"result=-9"}, CameraConnectState::password},
      {{"current_users=3", "max_support_users=2"}, CameraConnectState::maxUser},
  };
  // Each case gets its own camera process and its own device, so no verdict carries over to the
  // next one. The device is local to the loop and is therefore destroyed here and not in TearDown.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status[0]);
    CameraSimProcess cam;
    std::vector<std::string> extra;
    // Each status entry becomes two arguments. The last case gives --status current_users=3
    // --status max_support_users=2: three users where two are supported, hence maxUser.
    for (const auto &s : c.status) extra.insert(extra.end(), {"--status", s});
    ASSERT_TRUE(cam.start(TVV_BUILD_DIR "/camera_sim", "pw", extra));
    // The id prefix has to lead to this case's camera before the device connects, or it would
    // still lead to the camera of the case before.
    mapPrefix("DSKT", cam.address());
    auto d = CameraDevice::create(kDirectId, "pw");
    EXPECT_EQ(runTask(d->connect()), c.verdict);
    EXPECT_EQ(d->connectState(), c.verdict);
    runTask(d->deviceDestroy());
  }
  expectSixtyFourBitHandles();
}

TEST_F(DirectConnect, GbkAliasDecodes) {
  startEngine();
  startDirectCamera("pw", {"--status", "alias=%C4%E3%BA%C3", "--status", "sys_ver=48.2.0"});
  ASSERT_EQ(connect(), CameraConnectState::connected);
  const auto &status = device->status().getStatus();
  EXPECT_EQ(status->map.value("alias"), QString::fromUtf8("你好"));
  EXPECT_EQ(status->sys_ver, "48.2.0") << "replaced in place";
}

TEST_F(DirectConnect, VirtualIdResolvedToAnotherCameraIsRefused) {
  FakeCloudProcess cloud(QJsonObject{
      {"vuids", QJsonObject{{"VS1234567XY", QJsonObject{{"supplier", "s"}, {"cluster", "c"}, {"uid", kDirectId}}}}}});
  qputenv("TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL", (cloud.origin() + "/vendor/lookup").toUtf8());
  startEngine();
  startDirectCamera("pw");
  // The password is the right one, yet the verdict is password. The client was created for the uid
  // from the lookup, while client_setvuid carried the virtual id, as the next checks show.
  EXPECT_EQ(connect("VS1234567XY"), CameraConnectState::password);
  EXPECT_EQ(recorder->calls("client_create")[0].arguments,
            (EncodableValue(EncodableList{text(kDirectId), EncodableValue()})));
  EXPECT_EQ(*recorder->calls("client_setvuid")[0].arguments.getIf<EncodableList>(),
            (EncodableList{i64(device->cachedClientPtr()), text("VS1234567XY")}));
  // The environment belongs to the whole process, so the variable would reach later tests. The
  // checks above are EXPECTs, which let a failing test still get here.
  qunsetenv("TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL");
}

TEST_F(DirectConnect, RefusedPortTriesFourTimesAndAsksTheOfflineTimeOnce) {
  startEngine();
  startDirectCamera("pw");
  camera.kill();  // the port refuses now
  EXPECT_EQ(connect(), CameraConnectState::disconnect);
  std::vector<int32_t> types;
  for (const auto &call : recorder->calls("client_connect"))
    types.push_back(*(*call.arguments.getIf<EncodableList>())[3].getIf<int32_t>());
  // The four tries are the ones with type 126; the single 121 after the second is the question for
  // the offline time.
  EXPECT_EQ(types, (std::vector<int32_t>{126, 126, 121, 126, 126}));
  // Login comes only after a link, and here none was made.
  EXPECT_TRUE(recorder->calls("client_login").empty());
  expectSixtyFourBitHandles();
}

TEST_F(DirectConnect, LinkLossReconnectsByItself) {
  startEngine();
  startDirectCamera("pw");
  ASSERT_EQ(connect(), CameraConnectState::connected);
  const int64_t h = device->cachedClientPtr();
  std::vector<CameraConnectState> states;
  // Added after the first connect, so the list holds only the states from the loss onwards.
  device->addListener<CameraDevice::ConnectStateListener>(
      [&states](CameraDevice &, CameraConnectState s) { states.push_back(s); });
  camera.kill();
  ASSERT_TRUE(waitUntil([&] {
    // The pair of handle and 5 is what the connect channel reports when the link goes; a requested
    // disconnect gives the same pair in the next test.
    for (const auto &e : recorder->events(kConnectChannel))
      if (e.data == EncodableValue(EncodableList{i64(h), i32(5)})) return true;
    return false;
  }));
  // The loss shows as disconnect (the device's own connect then moves on at once), and the
  // device connects again without anyone asking; with the camera away it ends disconnect.
  ASSERT_TRUE(waitUntil([&] { return !states.empty(); }));
  // Waiting for the second client_connect first keeps the next wait from ending on the disconnect
  // that the loss itself reports, before the retries have run.
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_connect").size() >= 2; }));
  ASSERT_TRUE(waitUntil([&] { return device->connectState() == CameraConnectState::disconnect; }, 60000));
  std::vector<int32_t> types;
  for (const auto &call : recorder->calls("client_connect"))
    types.push_back(*(*call.arguments.getIf<EncodableList>())[3].getIf<int32_t>());
  // The first 126 is the connect that succeeded. The other five are the sequence of a refused
  // port: two tries, the offline question, two more tries.
  EXPECT_EQ(types, (std::vector<int32_t>{126, 126, 126, 121, 126, 126}));
  EXPECT_EQ(states.back(), CameraConnectState::disconnect);
  // Still the one login from the start, since no retry got a link.
  EXPECT_EQ(recorder->calls("client_login").size(), 1u);
}

TEST_F(DirectConnect, DisconnectAloneBringsAReconnect) {
  startEngine();
  startDirectCamera("pw");
  ASSERT_EQ(connect(), CameraConnectState::connected);
  const int64_t h = device->cachedClientPtr();
  EXPECT_EQ(runTask(device->disconnect()), true);
  EXPECT_FALSE(recorder->calls("client_connect_break").empty());
  bool sawFive = false;
  // There is no waiting here: the event must already be recorded when the disconnect task ends.
  for (const auto &e : recorder->events(kConnectChannel))
    sawFive |= e.data == EncodableValue(EncodableList{i64(h), i32(5)});
  EXPECT_TRUE(sawFive);
  // Nobody calls connect again, so the second login shows that the device came back by itself
  // after a requested disconnect.
  ASSERT_TRUE(waitUntil([&] { return recorder->calls("client_login").size() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return device->connectState() == CameraConnectState::connected; }));
  ASSERT_TRUE(waitUntil([&] { return requestsOf("get_status.cgi") == 2; }));
  EXPECT_EQ(camera.events("connect").size(), 2u) << "one session at a time";
}

}  // namespace
