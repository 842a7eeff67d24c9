// The device model without a camera: virtual ids, the listener bus, the device folder, and the
// vendor services through the fake cloud.
#include "run_loop.h"
#include "zsdk/async/completer.h"
#include "zsdk/camera_device/camera_device.h"
#include "zsdk/p2p_device/vendor_services.h"
#include "zsdk/zsdk_settings.h"

#include "fake_cloud_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

// Two shapes pass: two letters, seven digits and two more letters, as in AB1234567CD, and one
// letter with eight digits and a dashed tail, as in A12345678-x-Z. One digit fewer, a missing tail
// or a leading digit fails, and so do ordinary dashed ids.
TEST(DeviceModel, VirtualIdPattern) {
  const struct {
    const char *id;
    bool isVirtual;
  } cases[] = {
      {"AB1234567CD", true},  {"AB123456CD", false},          {"AB1234567", false},           {"A12345678-x-Z", true},
      {"1AB1234567C", false}, {"DSKT-00000001-SIMUL", false}, {"TEST-12345678-ASFNP", false},
  };
  for (const auto &c : cases) EXPECT_EQ(P2PBasisDevice::matchesVirtualId(c.id), c.isVirtual) << c.id;
}

// complete() never runs a waiter inside the call (callers may be in the middle of other work);
// completeNow() does, for callers that run straight from the event loop; a value that is there
// already is taken without a pass through the event loop.
TEST(DeviceModel, CompleterResumesWaitersWhereTheCallerAllows) {
  for (const bool now : {false, true}) {
    zsdk::Completer<int> done;
    std::vector<QString> steps;
    // The lambda must capture nothing: captures would live in the temporary closure, gone at the
    // end of the statement, while parameters are kept in the coroutine frame. The completer goes
    // in by value, so a copy has to wait on the same state that the outer one completes.
    [](zsdk::Completer<int> done, std::vector<QString> &steps) -> QCoro::Task<> {
      steps.push_back("waits");
      steps.push_back("got " + QString::number(co_await done));
      // The value is there by now, so this await goes straight on; with completeNow() that puts
      // the next step before "completed".
      co_await done;
      steps.push_back("again without waiting");
    }(done, steps);
    now ? done.completeNow(7) : done.complete(7);
    steps.push_back("completed");
    // Only the first completion counts. After complete(7) the waiter has not run yet, so a value
    // overwritten by 8 or 9 would show up as a wrong "got" step.
    EXPECT_FALSE(done.complete(8));
    EXPECT_FALSE(done.completeNow(9));
    ASSERT_TRUE(waitUntil([&] { return steps.size() == 4; }, 5000)) << now;
    const std::vector<QString> order =
        now ? std::vector<QString>{"waits", "got 7", "again without waiting", "completed"}
            : std::vector<QString>{"waits", "completed", "got 7", "again without waiting"};
    EXPECT_EQ(steps, order) << now;
  }
}

// A bus without P2P: listeners of one kind, in order.
using Note = std::function<void(int)>;
using Other = std::function<void(QString)>;

TEST(DeviceModel, ListenerBusKeepsOrderAndKinds) {
  BasisDevice bus("X");
  std::vector<QString> got;
  bus.addListener<Note>([&got](int v) { got.push_back("a" + QString::number(v)); });
  const auto b = bus.addListener<Note>([&got](int v) { got.push_back("b" + QString::number(v)); });
  bus.addListener<Other>([&got](QString v) { got.push_back("other " + v); });
  // A notification goes to the listeners registered when it is queued: 1 is queued with a and b
  // present, so b still gets it although it is removed before the loop runs; 2 finds only a;
  // "late" comes after both and gets neither.
  bus.notifyListeners<Note>([](const Note &l) { l(1); });
  EXPECT_TRUE(got.empty()) << "never inside the call that queued it";
  bus.removeListener(b);
  bus.notifyListeners<Note>([](const Note &l) { l(2); });
  bus.addListener<Note>([&got](int v) { got.push_back("late" + QString::number(v)); });
  ASSERT_TRUE(waitUntil([&] { return got.size() >= 3; }, 5000));
  // Three entries end the wait, so a fourth from b, "late" or the other kind would only show in
  // this extra time.
  spinFor(50);
  EXPECT_EQ(got, (std::vector<QString>{"a1", "b1", "a2"}));
  bus.cleanListener();
  bus.notifyListeners<Note>([](const Note &l) { l(3); });
  spinFor(50);
  EXPECT_EQ(got.size(), 3u);
}

TEST(DeviceModel, ConnectStateSetterRules) {
  auto device = CameraDevice::create("DSKT-00000009-RULES", "pw");
  std::vector<CameraConnectState> seen;
  device->addListener<CameraDevice::ConnectStateListener>(
      [&seen](CameraDevice &, CameraConnectState s) { seen.push_back(s); });
  device->setConnectState(CameraConnectState::maxUser);
  device->setConnectState(CameraConnectState::disconnect);  // stays maxUser, nobody told
  device->setConnectState(CameraConnectState::maxUser);     // same value: nothing
  // Offline may replace maxUser where disconnect may not, so the four calls make two
  // notifications.
  device->setConnectState(CameraConnectState::offline);
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }, 5000));
  spinFor(50);
  // The value is read when the notification is handled: both carry the latest.
  EXPECT_EQ(seen, (std::vector<CameraConnectState>{CameraConnectState::offline, CameraConnectState::offline}));
  runTask(device->deviceDestroy());
}

TEST(DeviceModel, FolderNamesStayInsideTheDeviceFolders) {
  QTemporaryDir home;
  // The root is derived from this variable, so it has to point into the temporary folder before
  // the first call that asks for the root; otherwise folders would be made and deleted in the real
  // profile.
  qputenv("USERPROFILE", home.path().toUtf8());
  const QString root = BasisDevice::deviceFoldersRoot();
  EXPECT_EQ(root, home.path() + "/Documents/Tarnwick Vaviviz/devices");
  for (const char *id : {"../../etc", "a/b", "..", "", "ok-ID_1", "x\\y", "名前"}) {
    const QString name = BasisDevice::safeFolderName(QString::fromUtf8(id));
    // Even "" and ".." must give a name, since an empty one would make the device's folder the
    // root itself.
    EXPECT_FALSE(name.isEmpty());
    EXPECT_FALSE(name.contains('/') || name.contains('.') || name.contains('\\')) << name.toStdString();
    // cleanPath() resolves any ".." and section() cuts off the last part, so the rest equals the
    // root only if the folder is its direct child. A name of ".." would clean to the root's parent
    // and leave the grandparent here.
    EXPECT_EQ(QDir::cleanPath(root + "/" + name).section('/', 0, -2), root) << id;
  }
  EXPECT_EQ(BasisDevice::safeFolderName("ok-ID_1"), "ok-ID_1");

  // A folder that was there before is not the device's to delete.
  QDir().mkpath(root + "/DSKT-00000002-THERE");
  // The file is opened on a temporary, which closes it at the end of the statement and leaves an
  // empty file that must survive deviceDestroy().
  QFile(root + "/DSKT-00000002-THERE/keep.txt").open(QIODevice::WriteOnly);
  auto there = CameraDevice::create("DSKT-00000002-THERE", "pw");
  auto fresh = CameraDevice::create("../DSKT-00000003-NEW", "pw");
  EXPECT_EQ(there->getDeviceDirectory(), root + "/DSKT-00000002-THERE");
  const QString made = fresh->getDeviceDirectory();
  // Each of the three characters in "../" becomes an underscore.
  EXPECT_EQ(made, root + "/___DSKT-00000003-NEW");
  EXPECT_TRUE(QDir(made).exists());
  runTask(there->deviceDestroy());
  runTask(fresh->deviceDestroy());
  ASSERT_TRUE(waitUntil([&] { return !QDir(made).exists(); }, 5000));
  EXPECT_TRUE(QFile::exists(root + "/DSKT-00000002-THERE/keep.txt"));
  qunsetenv("USERPROFILE");
}

TEST(DeviceModel, UrlSettingsTakeHttpsOrLoopbackOnly) {
  EXPECT_FALSE(ZsdkSettings::acceptableUrl("https://vendor.example/lookup").isEmpty());
  EXPECT_FALSE(ZsdkSettings::acceptableUrl("http://127.0.0.1:8080/lookup").isEmpty());
  EXPECT_TRUE(ZsdkSettings::acceptableUrl("http://vendor.example/lookup").isEmpty());
  EXPECT_TRUE(ZsdkSettings::acceptableUrl("ftp://127.0.0.1/").isEmpty());
  EXPECT_TRUE(ZsdkSettings::acceptableUrl("").isEmpty());
}

// The environment is set in SetUp(), before a test makes a device, and each test has its own
// cloud, so the request counts start from zero.
struct VendorFixture : ::testing::Test {
  QTemporaryDir config;
  FakeCloudProcess cloud{QJsonObject{
      {"vuids",
       QJsonObject{{"AB1234567CD", QJsonObject{{"supplier", "s"}, {"cluster", "c"}, {"uid", "DSKT-00000001-SIMUL"}}},
                   {"AB7654321CD", QJsonObject{{"supplier", 5}, {"cluster", "c"}, {"uid", "DSKT-00000001-SIMUL"}}}}},
      {"initStrings", QJsonObject{{"WXYZ", "init-of-wxyz"}}}}};
  void SetUp() override {
    qputenv("APPDATA", config.path().toUtf8());  // no settings.json
    qputenv("TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL", (cloud.origin() + "/vendor/lookup").toUtf8());
    qputenv("TWK_VAVIVIZ_SDK_INIT_STRING_ORIGIN", cloud.origin().toUtf8());
    // Ids with the DSKT prefix are answered from this table and need no request to the cloud.
    qputenv("TWK_VAVIVIZ_SDK_SERVICE_PARAMS", R"({"DSKT":"127.0.0.1:1"})");
  }
  void TearDown() override {
    for (const char *name : {"TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL", "TWK_VAVIVIZ_SDK_INIT_STRING_ORIGIN",
                             "TWK_VAVIVIZ_SDK_SERVICE_PARAMS", "APPDATA"})
      qunsetenv(name);
  }
  int posts() { return cloud.requests("POST", "/getInitstring").size(); }
};

TEST_F(VendorFixture, ServiceParameterFromTheTableOrOnePostPerLookup) {
  auto table = CameraDevice::create("DSKT-00000001-SIMUL", "pw");
  // The outer optional is runTask()'s and is empty on a timeout, where value() throws; the inner
  // one is the parameter, empty when there is none.
  EXPECT_EQ(runTask(table->getServiceParam()).value(), std::optional<QString>("127.0.0.1:1"));
  EXPECT_EQ(posts(), 0);

  auto known = CameraDevice::create("WXYZ-00000001-ABCDE", "pw");
  EXPECT_EQ(runTask(known->getServiceParam()).value(), std::optional<QString>("init-of-wxyz"));
  EXPECT_EQ(runTask(known->getServiceParam()).value(), std::optional<QString>("init-of-wxyz"));
  EXPECT_EQ(posts(), 1) << "a found parameter is kept";
  // The recorded body is text and is parsed again, so key order and spacing do not matter. Only
  // the prefix WXYZ is sent, in an array, not the whole id.
  const QJsonObject body =
      QJsonDocument::fromJson(cloud.requests("POST", "/getInitstring")[0].toObject()["body"].toString().toUtf8())
          .object();
  EXPECT_EQ(body, (QJsonObject{{"uid", QJsonArray{"WXYZ"}}}));

  auto unknown = CameraDevice::create("QQQQ-00000001-ABCDE", "pw");
  EXPECT_EQ(runTask(unknown->getServiceParam()).value(), std::nullopt);
  EXPECT_EQ(runTask(unknown->getServiceParam()).value(), std::nullopt);
  EXPECT_EQ(posts(), 3) << "an absent answer is asked again";

  // An id without dashes gets no parameter and causes no post: the count stays at one for WXYZ
  // plus two for QQQQ.
  auto shortId = CameraDevice::create("ABCDEFG", "pw");
  EXPECT_EQ(runTask(shortId->getServiceParam()).value(), std::nullopt);
  EXPECT_EQ(posts(), 3);
  for (auto &d : {table, known, unknown, shortId}) runTask(d->deviceDestroy());
}

TEST_F(VendorFixture, VirtualIdLookup) {
  auto good = CameraDevice::create("AB1234567CD", "pw");
  EXPECT_TRUE(good->isVirtualId());
  EXPECT_EQ(runTask(good->getClientId()).value(), "DSKT-00000001-SIMUL");
  const QJsonObject request = cloud.requests("GET", "/vendor/lookup")[0].toObject();
  EXPECT_EQ(request["query"].toString(), "vuid=AB1234567CD");
  EXPECT_EQ(request["headers"].toObject()["content-type"].toString(), "application/json; charset=utf-8");
  // "supplier" of another type: no client id (not cached: asked again).
  auto broken = CameraDevice::create("AB7654321CD", "pw");
  EXPECT_EQ(runTask(broken->getClientId()).value(), "");
  auto unknown = CameraDevice::create("ZZ1234567ZZ", "pw");
  EXPECT_EQ(runTask(unknown->getClientId()).value(), "");
  EXPECT_EQ(runTask(unknown->getClientId()).value(), "");
  int unknownAsked = 0;
  // The cloud's log also holds the lookups of the other two ids, so the query picks out this one;
  // each match adds 1 as a bool.
  for (const QJsonValue &r : cloud.requests("GET", "/vendor/lookup"))
    unknownAsked += r.toObject()["query"].toString() == "vuid=ZZ1234567ZZ";
  EXPECT_GE(unknownAsked, 2) << "a failed lookup is asked again";
  EXPECT_EQ(runTask(good->getClientId()).value(), "DSKT-00000001-SIMUL");
  for (auto &d : {good, broken, unknown}) runTask(d->deviceDestroy());
}

}  // namespace
