// Extra screens end to end on an X server of two screens that this test starts itself: the main
// station runs in this process against the fake cloud, and its screen menu starts the real
// station program as a child, which opens signed in on the second screen. Pictures of that
// screen go to build/artifacts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/platform/file_map.h"
#include "app/platform/text_map_json.h"
#include "app/platform/user_protection.h"
#include "app/shell/vaviviz_app.h"
#include "app/ui/theme.h"
#include "app/wall/screen_hub.h"
#include "app/wall/screen_menu.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "engine_sims.h"
#include "fake_cloud_process.h"
#include "host/tests/x_server.h"
#include "run_task.h"
#include "stand_ins.h"
#include "station_folders.h"
#include "x_view.h"

namespace {

const QString kProgram = QStringLiteral(TVV_BUILD_DIR "/tarnwick_vaviviz");
const QString kScreenTitle = QStringLiteral("Tarnwick™ Vaviviz · Screen 2");

const std::string kDeployment = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";

// Device ids of the test deployment; the Head office ones play from camera_sim.
const char* kSerials[] = {"TEST-10000001-PRKBR", "TEST-10000002-BBDNB", "TEST-10000003-FFMVR", "TEST-20000001-REPRR",
                          "TEST-20000002-NRAUV"};
const char* kNames[] = {"Front door", "Reception", "Car park", "Loading bay", "Back gate"};

QString camPassword(int i) { return QStringLiteral("demo-cam-%1").arg(i + 1); }

QJsonObject seed() {
  QJsonArray devices;
  for (int i = 0; i < 5; ++i)
    devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i + 1)},
                               {"serial", kSerials[i]},
                               {"name", kNames[i]},
                               {"site", i < 3 ? "site-hq" : "site-wh"},
                               {"online", true},
                               {"password", camPassword(i)}});
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "site-hq"}, {"name", "Head office"}},
                           QJsonObject{{"id", "site-wh"}, {"name", "Warehouse"}}}},
      {"devices", devices},
  };
}

QStringList readCommandLine(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  for (const QByteArray& part : f.readAll().split('\0'))
    if (!part.isEmpty()) out << QString::fromUtf8(part);
  return out;
}

// A child reported started may still be inside exec, when /proc shows no command line yet.
QStringList commandLine(qint64 pid) {
  QStringList out;
  (void)QTest::qWaitFor([&] { return !(out = readCommandLine(pid)).isEmpty(); }, 5000);
  return out;
}

qint64 parentOf(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray stat = f.readAll();
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

bool gone(qint64 pid) {
  return QTest::qWaitFor([pid] { return ::kill(pid_t(pid), 0) != 0; }, 20000);
}

// What session.bin holds on disk now.
TextEntries sessionOnDisk() {
  QFile file(secureStore().path());
  if (!file.open(QIODevice::ReadOnly)) return {};
  const auto plain = unprotectForUser(file.readAll());
  return plain ? decodeTextMap(*plain) : TextEntries();
}

void saveArtefact(const QImage& image, const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  image.save(dir + '/' + name);
}

// The share of the picture that is bright and coloured: camera_sim's field, never the wall's
// dark surfaces and grey text.
double colouredShare(const QImage& image) {
  int coloured = 0, samples = 0;
  for (int y = 0; y < image.height(); y += 6)
    for (int x = 0; x < image.width(); x += 6, ++samples) {
      const QColor c = image.pixelColor(x, y);
      coloured += c.value() > 80 && c.saturation() > 60;
    }
  return samples ? double(coloured) / samples : 0;
}

// The rendezvous servers and one camera_sim holding the Head office cameras. Their settings go
// to the environment, which the screen program inherits.
class SimCameras {
 public:
  bool start(const QString& folder, const QString& cloudOrigin) {
    std::string init;
    std::ifstream config(kDeployment);
    for (std::string line; std::getline(config, line);)
      if (line.rfind("engine_init_string = ", 0) == 0) init = line.substr(21);
    if (init.empty()) return false;
    const QString units = folder + "/p2p_units.conf";
    std::ofstream(units.toStdString()) << "engine_prefixes = TEST\ninit_string = TEST " << init << "\n";
    qputenv("TWK_P2P_UNITS_CONFIG", units.toUtf8());
    qputenv("TWK_QV_P2P_CONFIG", QByteArray::fromStdString(kDeployment));
    qputenv("TWK_VAVIVIZ_SDK_SERVICE_PARAMS", QByteArray::fromStdString("{\"TEST\":\"" + init + "\"}"));
    qputenv("TWK_VAVIVIZ_SDK_NTP_HOST", "ntp.test.invalid");
    qputenv("TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL", (cloudOrigin + "/vendor/lookup").toUtf8());
    qputenv("TWK_VAVIVIZ_SDK_INIT_STRING_ORIGIN", cloudOrigin.toUtf8());
    if (!engine_sims::startServer(server2_, TVV_BUILD_DIR "/p2p_server_sim", kDeployment, "127.0.0.2") ||
        !engine_sims::startServer(server3_, TVV_BUILD_DIR "/p2p_server_sim", kDeployment, "127.0.0.3"))
      return false;
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 3; ++i) devices.emplace_back(kSerials[i], camPassword(i).toStdString());
    if (!engine_sims::startCamera(camera_, TVV_BUILD_DIR "/camera_sim", kDeployment, devices)) return false;
    return QTest::qWaitFor([&] { return server2_.events("register").size() >= devices.size(); }, 20000);
  }

 private:
  engine_sims::SimProcess server2_, server3_, camera_;
};

int colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
  return int(seen.size());
}

class ExtraScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("TWK_VAVIVIZ_API_ORIGIN", cloud.origin().toUtf8());
    ASSERT_TRUE(cameras.start(folders.root(), cloud.origin()));
    window.resize(1280, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    VavivizAppOptions options;
    options.makeEngine = standin::quietEngine();
    app = new VavivizApp(&session, std::nullopt, &window, std::move(options));
    layout->addWidget(app);
    app->attachWindow(&window);
    window.show();
    runTask(session.restore());
    runTask(session.signIn("op@example.test", "secret"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->content() == VavivizApp::Content::shell; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->controller()->loading(); }, 10000));
    app->hub()->setProgram(kProgram);
  }
  void TearDown() override { qunsetenv("TWK_VAVIVIZ_API_ORIGIN"); }

  _ScreenMenu* menu() {
    auto* screen = qobject_cast<WallScreen*>(app->contentWidget());
    return screen ? screen->topBar()->screenMenu() : nullptr;
  }
  // Opens "Head office" from the menu; answers the child's pid.
  qint64 openHeadOffice() {
    for (const _OpenRow::Entry& e : menu()->launchRows())
      if (e.title == "Head office" && e.action) e.action();
    if (!QTest::qWaitFor([&] { return app->hub()->open().size() == 1; }, 10000)) return 0;
    return app->hub()->open()[0].pid;
  }
  // The child's window on the second X screen, once it is shown.
  XView::Window screenWindow() {
    XView::Window w = 0;
    if (!QTest::qWaitFor([&] { return (w = x.windowTitled(1, kScreenTitle)) != 0; }, 60000)) return 0;
    return w;
  }
  void save(const QImage& image, const QString& name) { saveArtefact(image, name); }

  ScopedStationFolders folders;
  FakeCloudProcess cloud{seed()};
  SimCameras cameras;
  ApiClient client{secureStore(), cloud.origin()};
  Session session{&client};
  QWidget window;
  VavivizApp* app = nullptr;
  XView x;
};

}  // namespace

TEST_F(ExtraScreenTest, OpensSignedInOnTheSecondDisplayAndCloses) {
  ASSERT_TRUE(x.open());
  ASSERT_EQ(x.screens(), 2);
  ASSERT_NE(menu(), nullptr);
  QStringList rows;
  for (const _OpenRow::Entry& e : menu()->launchRows()) rows << e.title + " | " + e.subtitle;
  EXPECT_EQ(rows, (QStringList{"All sites | 5 cameras", "Head office | 3 cameras", "Warehouse | 2 cameras"}));

  const QString bearer = "Bearer " + client.accessToken();
  const int stationLoads = int(cloud.requests("GET", "/v2/devices").size());
  const qint64 pid = openHeadOffice();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(commandLine(pid),
            (QStringList{kProgram, "--screen", "--site=site-hq", "--from=0", "--layout=4", "--display=0"}));
  EXPECT_EQ(parentOf(pid), qint64(::getpid()));
  EXPECT_EQ(app->hub()->open()[0].number, 2);

  // Its window is on the second X screen, not the first.
  const XView::Window w = screenWindow();
  ASSERT_NE(w, XView::Window(0));
  EXPECT_EQ(x.windowTitled(0, kScreenTitle), XView::Window(0));
  // Signed in as the station: it asks for the cameras with the station's token.
  auto askedWithOurToken = [&] {
    for (const QJsonValue& r : cloud.requests("GET", "/v2/devices"))
      if (r.toObject()["headers"].toObject()["authorization"].toString() == bearer) return true;
    return false;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return cloud.requests("GET", "/v2/devices").size() > stationLoads; }, 30000));
  EXPECT_TRUE(askedWithOurToken());
  // A picture of the second screen once the Head office cameras play there.
  QImage shown;
  EXPECT_TRUE(QTest::qWaitFor([&] { return colouredShare(shown = x.picture(1)) > 0.3; }, 60000))
      << colouredShare(shown);
  save(shown, "extra_screen_second_display.png");

  // "Close this screen".
  app->hub()->close(pid);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(app->hub()->open().isEmpty());

  // Closed in its own window: it leaves the list by its exit.
  const qint64 second = openHeadOffice();
  ASSERT_NE(second, 0);
  const XView::Window w2 = screenWindow();
  ASSERT_NE(w2, XView::Window(0));
  x.askToClose(w2);
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->hub()->open().isEmpty(); }, 15000));

  // Killed from outside: the same.
  const qint64 third = openHeadOffice();
  ASSERT_NE(third, 0);
  EXPECT_EQ(commandLine(third).last(), "--display=0");
  ::kill(pid_t(third), SIGKILL);
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->hub()->open().isEmpty(); }, 15000));

  // Sign-out closes them all.
  const qint64 fourth = openHeadOffice();
  ASSERT_NE(fourth, 0);
  runTask(session.signOut());
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->content() == VavivizApp::Content::login; }, 10000));
  EXPECT_TRUE(app->hub()->open().isEmpty());
  EXPECT_TRUE(gone(fourth));
}

// The station and a screen share session.bin; the cloud rotates refresh tokens. Only the station
// renews, and the screen goes on with the token the station stored. The station here is its
// client and its hub alone, so that nothing but the test's call renews.
class ScreenTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("TWK_VAVIVIZ_API_ORIGIN", cloud.origin().toUtf8());
    hub.setProgram(kProgram);
    runTask(session.signIn("op@example.test", "secret"));
    // The plan load that sign-in starts is answered before tokens expire: else it would renew.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.plan().has_value(); }, 10000));
  }
  void TearDown() override {
    hub.closeAll();
    qunsetenv("TWK_VAVIVIZ_API_ORIGIN");
  }
  qsizetype devicesAskedWith(const QString& token) const {
    qsizetype n = 0;
    for (const QJsonValue& r : cloud.requests("GET", "/v2/devices"))
      n += r.toObject()["headers"].toObject()["authorization"].toString() == "Bearer " + token;
    return n;
  }

  ScopedStationFolders folders;
  FakeCloudProcess cloud{seed()};
  ApiClient client{secureStore(), cloud.origin()};
  Session session{&client};
  ScreenHub hub;
  XView x;
};

TEST_F(ScreenTokensTest, TheScreenGoesOnWithTheTokenTheStationRenewed) {
  ASSERT_TRUE(x.open());
  const QString oldAccess = client.accessToken();
  const TextEntries stored = sessionOnDisk();
  ASSERT_EQ(stored.size(), 2);
  cloud.tokens({{"email", "op@example.test"}, {"expireAccess", true}});

  runTask(hub.openScreen(0, "4", "site-hq", "Head office"));
  ASSERT_EQ(hub.open().size(), 1);
  const qint64 pid = hub.open()[0].pid;
  // The screen started with the expired token and was refused.
  ASSERT_TRUE(QTest::qWaitFor([&] { return devicesAskedWith(oldAccess) > 0; }, 60000));
  runTask(client.get("/v2/sites"));
  const QString newAccess = client.accessToken();
  ASSERT_NE(newAccess, oldAccess);
  EXPECT_TRUE(QTest::qWaitFor([&] { return devicesAskedWith(newAccess) > 0; }, 30000));

  const QJsonArray refreshes = cloud.requests("POST", "/v2/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1);
  EXPECT_EQ(refreshes[0].toObject()["body"].toString(), QString(R"({"refresh_token":"%1"})").arg(stored[1].second));
  const TextEntries renewed = sessionOnDisk();
  EXPECT_EQ(renewed, (TextEntries{{"twk_vaviviz_access", newAccess},
                                  {"twk_vaviviz_refresh", secureStore().read("twk_vaviviz_refresh").value_or("")}}));
  EXPECT_NE(renewed[1].second, stored[1].second);

  // Still signed in: its wall is drawn, it stays open and the file stays the station's.
  XView::Window w = 0;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (w = x.windowTitled(1, kScreenTitle)) != 0; }, 60000));
  QImage shown;
  EXPECT_TRUE(QTest::qWaitFor([&] { return colours(shown = x.picture(1)) > 40; }, 30000));
  saveArtefact(shown, "extra_screen_after_renewal.png");
  hub._prune();
  EXPECT_EQ(hub.open().size(), 1);
  EXPECT_EQ(sessionOnDisk(), renewed);
  hub.close(pid);
  EXPECT_TRUE(gone(pid));
}

// A two-screen X server of the test's own, started before the application connects to one.
int main(int argc, char** argv) {
  // The rendezvous servers take fixed addresses: a network of this test's own, before any socket.
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "cannot make a network namespace of this test's own\n");
    return 1;
  }
  const host_test::XServer server({"-screen", "0", "1280x720x24", "-screen", "1", "1280x720x24"});
  if (!server.ok()) {
    std::fprintf(stderr, "the X server did not start\n");
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    ui::installTheme(&app);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
