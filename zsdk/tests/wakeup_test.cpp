// The wake-up client against wakeup_sim (both masters and their nodes): what each call sends,
// signed as the servers check it, how the two families' reports merge, the framing of what the
// servers send back, and the camera device's use of it with camera_sim.
#include "sdk_world.h"
#include "wakeup_sim_process.h"
#include "zsdk/device_wakeup_server.h"
#include "zsdk/wakeup/socket_server.h"
#include "zsdk/wakeup/wakeup_message.h"
#include "zsdk/zr_log/zr_log.h"

#include <QDateTime>
#include <QTcpServer>

#include <atomic>

namespace {

const char *const kAccessKey = "Ak3f9QxZ81mLp0Tr";
const char *const kSignKey = "Sg7Hq2Wn5Vb0Xc4K";
// Not a camera of the other tests: their devices ask for their own ids.
const QString kDid = QStringLiteral("WAKE-00000042-TESTA");

TEST(WakeupMessage, SignedTextIsSortedAndMembersKeepTheirOrder) {
  WakeupMessage message;
  message.add("event", QStringLiteral("register")).sign("KEY", "secret", 1765000000, 42);
  EXPECT_EQ(message.signedText(), "AccessKeyKEYeventregistersign42timestamp1765000000");
  const QByteArray json = message.toJson();
  EXPECT_TRUE(
      json.startsWith(R"({"event":"register","AccessKey":"KEY","timestamp":1765000000,"sign":42,"signature":")"))
      << json.toStdString();
  EXPECT_EQ(message.toFrame().left(4), QByteArray::fromHex("000000") + char(json.size()));
  // Quotes and control characters are escaped; the text stays one JSON object.
  WakeupMessage odd;
  odd.add("did", QStringLiteral("a\"b\\c\n"));
  EXPECT_EQ(odd.toJson(), QByteArray(R"({"did":"a\"b\\c\u000a"})"));
}

TEST(SocketData, FramesAcrossAndWithinChunks) {
  SocketData data;
  const QByteArray frame = QByteArray::fromHex("0000000a") + R"({"a":"bc"})";
  EXPECT_TRUE(data.push(frame.left(3)).isEmpty());
  EXPECT_EQ(data.push(frame.mid(3)), QStringList{R"({"a":"bc"})"});
  EXPECT_EQ(data.push(frame + QByteArray::fromHex("00000000") + frame),
            (QStringList{R"({"a":"bc"})", R"({"a":"bc"})"}));
  bool tooLong = false;
  EXPECT_TRUE(data.push(QByteArray::fromHex("00100001") + "x", &tooLong).isEmpty());
  EXPECT_TRUE(tooLong);
  EXPECT_EQ(data.buffered(), 0);
}

struct Wakeup : SdkWorld {
  WakeupSimProcess servers;
  std::unique_ptr<DeviceWakeUpServer> own;
  void startServers(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(servers.start(TVV_BUILD_DIR "/wakeup_sim", kAccessKey, kSignKey, extra));
  }
  // A client of its own on the servers (the process's instance may serve other tests' devices).
  DeviceWakeUpServer &client() {
    if (!own)
      own = std::make_unique<DeviceWakeUpServer>(DeviceWakeUpServer::Config{
          "127.0.0.1", quint16(servers.wifiPort), quint16(servers.mobilePort), kAccessKey, kSignKey});
    return *own;
  }
  // The process's instance, as camera devices use it, on the servers through the settings.
  void serveDevices() {
    qputenv("TWK_VAVIVIZ_SDK_WAKEUP_MASTER_HOST", "127.0.0.1");
    qputenv("TWK_VAVIVIZ_SDK_WAKEUP_WIFI_PORT", QByteArray::number(servers.wifiPort));
    qputenv("TWK_VAVIVIZ_SDK_WAKEUP_MOBILE_PORT", QByteArray::number(servers.mobilePort));
    qputenv("TWK_VAVIVIZ_SDK_WAKEUP_ACCESS_KEY", kAccessKey);
    qputenv("TWK_VAVIVIZ_SDK_WAKEUP_SIGN_KEY", kSignKey);
    DeviceWakeUpServer::resetInstance();
  }
  void TearDown() override {
    own.reset();
    for (const char *name :
         {"TWK_VAVIVIZ_SDK_WAKEUP_MASTER_HOST", "TWK_VAVIVIZ_SDK_WAKEUP_WIFI_PORT",
          "TWK_VAVIVIZ_SDK_WAKEUP_MOBILE_PORT", "TWK_VAVIVIZ_SDK_WAKEUP_ACCESS_KEY", "TWK_VAVIVIZ_SDK_WAKEUP_SIGN_KEY"})
      qunsetenv(name);
    DeviceWakeUpServer::resetInstance();
    SdkWorld::TearDown();
  }
  // Every message the servers received was signed with the deployment's keys, its signing
  // members last and in order.
  void expectAllSigned() {
    const auto all = servers.events("message");
    EXPECT_FALSE(all.empty());
    for (const auto &m : all) {
      EXPECT_TRUE(m.value("signature_ok", false)) << m.dump();
      EXPECT_TRUE(m.value("order_ok", false)) << m.dump();
    }
  }
  size_t count(const std::string &server, const std::string &event) { return servers.messages(server, event).size(); }
  std::vector<nlohmann::json> of(const std::string &server, const std::string &event, const std::string &did) {
    std::vector<nlohmann::json> found;
    for (const auto &m : servers.messages(server, event))
      if (m.value("did", "") == did) found.push_back(m);
    return found;
  }
  size_t connects(const std::string &server) {
    size_t n = 0;
    for (const auto &e : servers.events("connect")) n += e.value("server", "") == server;
    return n;
  }
};

TEST_F(Wakeup, WakeupAsksEachMasterAndWakesOnTheNodeItNames) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  DeviceWakeUpServer &client = this->client();
  client.wakeup(kDid);
  for (const char *node : {"wifi_node", "mobile_node"}) {
    SCOPED_TRACE(node);
    ASSERT_TRUE(waitUntil([&] { return count(node, "toDevice") == 1; }));
    // A node registers first.
    const auto messages = servers.messages(node);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].value("message_event", ""), "register");
    const auto wake = nlohmann::json::parse(servers.messages(node, "toDevice")[0].value("text", "{}"));
    EXPECT_EQ(wake.value("did", ""), kDid.toStdString());
    EXPECT_EQ(wake.value("cmd", ""), "wakeup");
  }
  EXPECT_EQ(count("wifi_master", "getDeviceInfo"), 1u);
  EXPECT_EQ(count("mobile_master", "getDeviceInfo"), 1u);
  // The node is known now: one wake-up at once and one more on the master's answer.
  client.wakeup(kDid);
  ASSERT_TRUE(waitUntil([&] { return count("wifi_node", "toDevice") == 3 && count("mobile_node", "toDevice") == 3; }));
  spinFor(300);
  EXPECT_EQ(count("wifi_node", "toDevice"), 3u);
  EXPECT_EQ(count("wifi_master", "getDeviceInfo"), 2u);
  EXPECT_EQ(count("wifi_node", "register"), 1u);
  expectAllSigned();
}

TEST_F(Wakeup, ReportsOfBothFamiliesMergeIntoOneState) {
  ASSERT_NO_FATAL_FAILURE(startServers({"--device", kDid.toStdString() + "=sleep"}));
  DeviceWakeUpServer &client = this->client();
  std::vector<DeviceWakeupState> heard;
  client.addListener(kDid, [&heard](const QString &, DeviceWakeupState state) { heard.push_back(state); });
  client.getStatus(kDid);
  ASSERT_TRUE(
      waitUntil([&] { return count("wifi_node", "getStatus") == 1 && count("mobile_node", "getStatus") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !heard.empty(); }));
  spinFor(300);
  EXPECT_EQ(heard, std::vector<DeviceWakeupState>{DeviceWakeupState::sleep}) << "both said sleep: one report";
  const struct {
    const char *push;
    std::vector<DeviceWakeupState> after;
  } steps[] = {
      {"push wifi WAKE-00000042-TESTA online", {DeviceWakeupState::sleep, DeviceWakeupState::online}},
      // The other family's lower state does not replace it.
      {"push mobile WAKE-00000042-TESTA offline", {DeviceWakeupState::sleep, DeviceWakeupState::online}},
      {"push mobile WAKE-00000042-TESTA power_off",
       {DeviceWakeupState::sleep, DeviceWakeupState::online, DeviceWakeupState::poweroff}},
      // The same report twice notifies once.
      {"push mobile WAKE-00000042-TESTA power_off",
       {DeviceWakeupState::sleep, DeviceWakeupState::online, DeviceWakeupState::poweroff}},
  };
  size_t pushes = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.push);
    ASSERT_TRUE(servers.command(step.push));
    ++pushes;
    ASSERT_TRUE(waitUntil([&] { return servers.events("command").size() == pushes; }));
    ASSERT_TRUE(waitUntil([&] { return heard == step.after; }, 3000)) << heard.size();
    spinFor(300);
    EXPECT_EQ(heard, step.after);
  }
  EXPECT_EQ(client.mergedState(kDid), DeviceWakeupState::poweroff);
  // A listener added later hears the merged state at once.
  std::optional<DeviceWakeupState> late;
  client.addListener(kDid, [&late](const QString &, DeviceWakeupState state) { late = state; });
  EXPECT_EQ(late, DeviceWakeupState::poweroff);
  expectAllSigned();
}

// A master's answer is taken only for a node this client asked for and still waits for; a device
// keeps one node connection, and it closes when the device's last listener goes.
TEST_F(Wakeup, OnlyAskedForAnswersOpenNodesAndTheyCloseWhenTheDeviceGoes) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  DeviceWakeUpServer &client = this->client();
  ASSERT_TRUE(waitUntil([&] { return connects("wifi_master") == 1; }));
  QTcpServer rogue;
  ASSERT_TRUE(rogue.listen(QHostAddress::LocalHost));
  size_t commands = 0;
  auto answer = [&](const std::string &json) {
    std::string frame(4, '\0');
    frame[2] = char(json.size() >> 8);
    frame[3] = char(json.size() & 0xFF);
    frame += json;
    ASSERT_TRUE(servers.command("send wifi_master " + QByteArray::fromStdString(frame).toHex().toStdString()));
    ++commands;
    ASSERT_TRUE(waitUntil([&] { return servers.events("command").size() == commands; }));
  };
  const std::string did = kDid.toStdString();
  const std::string toRogue = R"({"event":"getDeviceInfo","ret":1,"did":")" + did +
                              R"(","node_ip":"127.0.0.1","node_port":)" + std::to_string(rogue.serverPort()) + "}";
  // Each answer nobody asked for is dropped with a line in the log: the test waits for it, so that
  // a question asked next cannot be taken as the one it answers.
  std::atomic<int> dropped = 0;
  ZRLog::setSink([&dropped](const std::string &line) {
    dropped += line.find("answer for a device not asked about dropped") != std::string::npos;
  });
  struct Restore {
    ~Restore() { ZRLog::setSink({}); }
  } restore;
  ASSERT_NO_FATAL_FAILURE(answer(toRogue));
  ASSERT_NO_FATAL_FAILURE(answer(R"({"event":"getDeviceInfo","ret":0,"did":")" + did + R"("})"));
  ASSERT_TRUE(waitUntil([&] { return dropped == 2; }));
  // Asked now.
  const DeviceWakeUpServer::ListenerId id = client.addListener(kDid, [](const QString &, DeviceWakeupState) {});
  client.getStatus(kDid);
  ASSERT_TRUE(
      waitUntil([&] { return count("wifi_node", "getStatus") == 1 && count("mobile_node", "getStatus") == 1; }));
  EXPECT_EQ(client.nodeConnections(), 2u) << "one node per family, none for the answers nobody asked for";
  EXPECT_FALSE(client.hasNotNode(quint16(servers.wifiPort), kDid));
  // The same answer again, once the question was answered, changes nothing either: the wake-up
  // goes to the known node at once and again on the master's answer.
  ASSERT_NO_FATAL_FAILURE(answer(toRogue));
  ASSERT_TRUE(waitUntil([&] { return dropped == 3; }));
  client.wakeup(kDid);
  ASSERT_TRUE(waitUntil([&] { return count("wifi_node", "toDevice") == 2; })) << "still the master's node";
  EXPECT_EQ(client.nodeConnections(), 2u);
  EXPECT_FALSE(rogue.hasPendingConnections());

  client.removeListener(kDid, id);
  EXPECT_EQ(client.nodeConnections(), 0u);
  ASSERT_TRUE(waitUntil([&] {
    size_t closed = 0;
    for (const auto &e : servers.events("disconnect"))
      closed += e.value("server", "") == "wifi_node" || e.value("server", "") == "mobile_node";
    return closed == 2;
  }));
}

TEST_F(Wakeup, BothMastersWithoutANodeEndTheStatusRequests) {
  ASSERT_NO_FATAL_FAILURE(startServers({"--no-node", kDid.toStdString()}));
  DeviceWakeUpServer &client = this->client();
  client.getStatus(kDid);
  ASSERT_TRUE(waitUntil([&] { return client.checkNotNode(kDid); }));
  EXPECT_TRUE(client.hasNotNode(quint16(servers.wifiPort), kDid));
  EXPECT_TRUE(client.hasNotNode(quint16(servers.mobilePort), kDid));
  client.getStatus(kDid);
  spinFor(500);
  EXPECT_EQ(count("wifi_master", "getDeviceInfo"), 1u);
  EXPECT_EQ(count("mobile_master", "getDeviceInfo"), 1u);
  EXPECT_EQ(servers.messages("wifi_node").size(), 0u);
}

TEST_F(Wakeup, OneMasterWithoutANodeMarksOnlyItsFamily) {
  DeviceWakeUpServer client({"", 32320, 12320, kAccessKey, kSignKey});
  client.addNotNode(32320, kDid);
  EXPECT_TRUE(client.hasNotNode(32320, kDid));
  EXPECT_FALSE(client.hasNotNode(12320, kDid));
  EXPECT_FALSE(client.checkNotNode(kDid));
  client.addNotNode(12320, kDid);
  EXPECT_TRUE(client.checkNotNode(kDid));
}

TEST_F(Wakeup, FramesFromTheServerAreTakenApartWhateverTheirChunks) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  QStringList texts;
  SocketServer socket("127.0.0.1", quint16(servers.wifiNodePort), [&texts](const QString &t) { texts << t; });
  ASSERT_TRUE(waitUntil([&] { return connects("wifi_node") == 1 && socket.connected(); }));
  size_t commands = 0;
  auto send = [&](const std::string &hex) {
    ASSERT_TRUE(servers.command("send wifi_node " + hex));
    ++commands;
    ASSERT_TRUE(waitUntil([&] { return servers.events("command").size() == commands; }));
  };
  const std::string frame =
      "0000000a"
      "7b2261223a226263227d";  // {"a":"bc"}
  // 3 bytes, then 11.
  ASSERT_NO_FATAL_FAILURE(send(frame.substr(0, 6)));
  spinFor(300);
  EXPECT_TRUE(texts.isEmpty());
  ASSERT_NO_FATAL_FAILURE(send(frame.substr(6)));
  ASSERT_TRUE(waitUntil([&] { return texts.size() == 1; }));
  // An empty frame does not hold back the one behind it; two frames in one chunk give two texts.
  ASSERT_NO_FATAL_FAILURE(send("00000000" + frame + frame));
  ASSERT_TRUE(waitUntil([&] { return texts.size() == 3; }));
  EXPECT_EQ(texts, QStringList(3, R"({"a":"bc"})"));
  // A length over 1 MiB closes the connection.
  ASSERT_NO_FATAL_FAILURE(
      send("00100001"
           "7b"));
  ASSERT_TRUE(waitUntil([&] { return !servers.events("disconnect").empty(); }));
  EXPECT_EQ(servers.events("disconnect")[0].value("why", ""), "peer_closed");
  EXPECT_EQ(servers.events("disconnect")[0].value("server", ""), "wifi_node");
  EXPECT_FALSE(socket.connected());
  // The next send connects again.
  socket.send(WakeupMessage().add("event", QStringLiteral("register")).sign(kAccessKey, kSignKey).toFrame());
  ASSERT_TRUE(waitUntil([&] { return count("wifi_node", "register") == 1; }));
  EXPECT_EQ(connects("wifi_node"), 2u);
}

TEST_F(Wakeup, DroppedConnectionIsMadeAgainByTheNextSend) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  SocketServer socket("127.0.0.1", quint16(servers.wifiNodePort), [](const QString &) {});
  ASSERT_TRUE(waitUntil([&] { return socket.connected(); }));
  // The server drops the connection.
  ASSERT_TRUE(servers.command("drop"));
  ASSERT_TRUE(waitUntil([&] { return !servers.events("disconnect").empty(); }));
  ASSERT_TRUE(waitUntil([&] { return !socket.connected(); }));
  socket.send(WakeupMessage().add("event", QStringLiteral("register")).sign(kAccessKey, kSignKey).toFrame());
  ASSERT_TRUE(waitUntil([&] { return count("wifi_node", "register") == 1; }));
  spinFor(500);
  EXPECT_EQ(count("wifi_node", "register"), 1u);
}

// The camera device: every connect attempt wakes on both families twice, 3 s apart.
TEST_F(Wakeup, ConnectAttemptWakesTheCameraTwice) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  serveDevices();
  startEngine();
  startDirectCamera("pw");
  // The servers stamp each message when they read it (milliseconds of the system clock). The
  // device makes its first attempt as it is made, before the connect below joins it.
  const int64_t attemptStart = QDateTime::currentMSecsSinceEpoch();
  auto device = CameraDevice::create(kDirectId, "pw");
  ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
  device->wakeup().cancelKeepAlive();
  for (const char *node : {"wifi_node", "mobile_node"}) {
    SCOPED_TRACE(node);
    // Two calls 3 s apart; a call made before the node's address is known wakes once, after it
    // twice, and which of the two the first call meets depends on the master's answer time.
    ASSERT_TRUE(waitUntil([&] { return of(node, "toDevice", kDirectId).size() >= 3; }, 15000))
        << of(node, "toDevice", kDirectId).size();
    const auto wakes = of(node, "toDevice", kDirectId);
    // The second call is timed from the first call, not from when the first call's messages were
    // read: those may wait for the node's address, so the gap between the messages can be shorter
    // than 3 s on a busy machine. The second call cannot come before 3 s after the attempt began,
    // less the 5 % a coarse Qt timer may fire early.
    EXPECT_GE(wakes.back().value("tm", int64_t(0)) - attemptStart, 2850);
    const int64_t apart = wakes.back().value("tm", int64_t(0)) - wakes.front().value("tm", int64_t(0));
    EXPECT_GT(apart, 0);
    EXPECT_LT(apart, 6000);
  }
  spinFor(1000);
  for (const char *node : {"wifi_node", "mobile_node"}) {
    const size_t sent = of(node, "toDevice", kDirectId).size();
    EXPECT_TRUE(sent == 3 || sent == 4) << node << " " << sent;
  }
  expectAllSigned();
  device->cancelWakeStatusTimer();
  runTask(device->deviceDestroy());
}

// A camera the servers know online connects itself as soon as it is made; the owner's connect,
// asked for meanwhile, joins that one and answers its outcome, not "connecting".
TEST_F(Wakeup, AConnectAskedWhileTheDeviceConnectsItselfJoinsIt) {
  ASSERT_NO_FATAL_FAILURE(startServers({"--device", std::string(kDirectId) + "=activation"}));
  serveDevices();
  startEngine();
  startDirectCamera("pw");
  auto device = CameraDevice::create(kDirectId, "pw");
  // The owner asks the moment the device's own connect begins.
  std::optional<CameraConnectState> asked;
  bool first = true;
  device->addListener<CameraDevice::ConnectStateListener>([&](CameraDevice &d, CameraConnectState s) {
    if (s != CameraConnectState::connecting || !first) return;
    first = false;
    [](std::shared_ptr<CameraDevice> d, std::optional<CameraConnectState> &out) -> QCoro::Task<> {
      out = co_await d->connect();
    }(d.keepCamera(), asked);
  });
  ASSERT_TRUE(waitUntil([&] { return asked.has_value(); }));
  EXPECT_EQ(*asked, CameraConnectState::connected);
  EXPECT_EQ(device->wakeup().wakeupState(), DeviceWakeupState::online);
  device->wakeup().cancelKeepAlive();
  EXPECT_EQ(recorder->calls("client_login").size(), 1u) << "one connect, not two";
  EXPECT_EQ(camera.events("connect").size(), 1u);
  device->cancelWakeStatusTimer();
  runTask(device->deviceDestroy());
}

TEST_F(Wakeup, SleepingCameraThatComesOnlineIsConnectedOnce) {
  ASSERT_NO_FATAL_FAILURE(startServers({"--device", std::string(kDirectId) + "=sleep"}));
  serveDevices();
  startEngine();
  startDirectCamera("pw");
  auto device = CameraDevice::create(kDirectId, "pw");
  ASSERT_TRUE(waitUntil([&] { return device->wakeup().wakeupState() == DeviceWakeupState::sleep; }));
  EXPECT_EQ(device->connectState(), CameraConnectState::none);
  EXPECT_TRUE(camera.events("connect").empty());
  ASSERT_TRUE(servers.command(std::string("push wifi ") + kDirectId + " online"));
  ASSERT_TRUE(waitUntil([&] { return device->connectState() == CameraConnectState::connected; }));
  device->wakeup().cancelKeepAlive();
  spinFor(1000);
  EXPECT_EQ(camera.events("connect").size(), 1u);
  device->cancelWakeStatusTimer();
  runTask(device->deviceDestroy());
}

}  // namespace
