// Extra screens from the main window: the screen hub over real child processes (a stand-in
// screen program that waits for SIGTERM), and the top bar's screen menu over a real wall model
// against the fake cloud. Pictures go to build/artifacts.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>
#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/ui/bar_button.h"
#include "app/ui/text_line.h"
#include "app/video/wall_video.h"
#include "app/wall/drop_menu.h"
#include "app/wall/screen_hub.h"
#include "app/wall/screen_menu.h"
#include "app/wall/station_link.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_layouts.h"
#include "app/wall/wall_screen.h"
#include "app/platform/tests/stderr_capture.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"

namespace {

const QString kStub = QStringLiteral(TVV_BUILD_DIR "/screen_stub");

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
  // "pid (name) state ppid ...": the name may hold blanks, so read after its last ')'.
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

// Until a child is reaped its pid stays taken (a zombie still answers signal 0).
bool gone(qint64 pid) {
  return QTest::qWaitFor([pid] { return ::kill(pid_t(pid), 0) != 0; }, 10000);
}

// Sites with the given numbers of cameras, named "Head office", "Warehouse", "Depot", ...
QJsonObject world(QList<int> perSite) {
  const char* names[] = {"Head office", "Warehouse", "Depot", "Yard"};
  QJsonArray sites, devices;
  int n = 0;
  for (int s = 0; s < perSite.size(); ++s) {
    const QString id = QStringLiteral("s%1").arg(s + 1);
    sites.append(QJsonObject{{"id", id}, {"name", names[s]}});
    for (int i = 0; i < perSite[s]; ++i, ++n)
      devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(n)},
                                 {"serial", QStringLiteral("CAM%1").arg(n, 3, 10, QLatin1Char('0'))},
                                 {"name", QStringLiteral("Camera %1").arg(n + 1)},
                                 {"site", id},
                                 {"online", true}});
  }
  return QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
                     {"sites", sites},
                     {"devices", devices}};
}

class ScreenHubTest : public ::testing::Test {
 protected:
  ScreenHubTest() { hub.setProgram(kStub); }
  QStringList expected(int from, const QString& layout, const QString& site, int display) {
    return {kStub,
            "--screen",
            "--site=" + site,
            "--from=" + QString::number(from),
            "--layout=" + layout,
            "--display=" + QString::number(display)};
  }
  ScreenHub hub;
};

class ScreenMenuTest : public ::testing::Test {
 protected:
  void boot(const QJsonObject& seed) {
    cloud = std::make_unique<FakeCloudProcess>(seed);
    client = std::make_unique<ApiClient>(secureStore(), cloud->origin());
    session = std::make_unique<Session>(client.get());
    runTask(session->signIn("op@example.test", "pw"));
    repository = std::make_unique<CamerasRepository>(client.get());
    video = std::make_unique<WallVideo>(
        64, false, 1.0, [](int, std::function<void(int)>, bool, double) { return std::make_unique<ScriptedEngine>(); },
        [](const QString&) {});
    wall = std::make_unique<WallController>(QString(), 64, 0, std::nullopt, std::nullopt,
                                            prefsStore(QStringLiteral("prefs_screens.json")), repository.get(),
                                            video.get());
    runTask(video->start());
    runTask(wall->load());
    settle();
    hub.setProgram(kStub);
  }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wall->busy(); }, 30000));
    QCoreApplication::processEvents();
  }
  // The launch rows as "title | subtitle | on/off".
  QStringList rows(const _ScreenMenu& menu) {
    QStringList out;
    for (const _OpenRow::Entry& e : menu.launchRows())
      out << e.title + " | " + e.subtitle + " | " + (e.action ? "on" : "off");
    return out;
  }
  void launch(const _ScreenMenu& menu, const QString& title) {
    const int before = int(hub.open().size());
    for (const _OpenRow::Entry& e : menu.launchRows())
      if (e.title == title) {
        ASSERT_TRUE(e.action) << title.toStdString();
        e.action();
      }
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub.open().size() == before + 1; }, 10000));
  }
  void shoot(QWidget& w, const QString& name) {
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
    QDir().mkpath(dir);
    w.grab().save(dir + '/' + name);
  }

  ScopedStationFolders folders;
  std::unique_ptr<FakeCloudProcess> cloud;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<Session> session;
  std::unique_ptr<CamerasRepository> repository;
  std::unique_ptr<WallVideo> video;
  std::unique_ptr<WallController> wall;
  ScreenHub hub;
};

}  // namespace

TEST_F(ScreenHubTest, StartsItsOwnChildrenNumberedByDisplay) {
  // 40 cameras of one site, 16 a screen: three screens from 0, 16 and 32, then none.
  const std::optional<int> next[] = {0, 16, 32, std::nullopt};
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(hub.nextFrom("s1", 40, 16), next[k]) << k;
    if (next[k]) runTask(hub.openScreen(*next[k], "16", "s1", "Head office"));
  }
  const QList<OpenScreen> open = hub.open();
  ASSERT_EQ(open.size(), 3);
  EXPECT_EQ(hub.countFor("s1"), 3);
  EXPECT_EQ(hub.countFor(""), 0);
  EXPECT_TRUE(hub.checking());
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(open[k].number, k + 2);
    EXPECT_EQ(open[k].from, 16 * k);
    EXPECT_EQ(open[k].siteName, "Head office");
    EXPECT_EQ(commandLine(open[k].pid), expected(16 * k, "16", "s1", k));
    EXPECT_EQ(parentOf(open[k].pid), qint64(::getpid()));
  }

  // Closing one ends that child only.
  hub.close(open[1].pid);
  ASSERT_TRUE(gone(open[1].pid));
  ASSERT_EQ(hub.open().size(), 2);
  EXPECT_EQ(::kill(pid_t(open[0].pid), 0), 0);

  // One killed from outside leaves the list at a later liveness check.
  ::kill(pid_t(open[2].pid), SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.open().size() == 1; }, 15000));
  EXPECT_EQ(hub.open()[0].pid, open[0].pid);
  // Closing a screen that has ended, or a pid that is not one of its screens (this test's own
  // process), signals nothing: were either signalled, this test would end here.
  hub.close(open[2].pid);
  hub.close(qint64(::getpid()));
  EXPECT_EQ(hub.open().size(), 1);

  // Once all are closed, numbering starts again at display 0.
  hub.closeAll();
  EXPECT_TRUE(gone(open[0].pid));
  EXPECT_TRUE(hub.open().isEmpty());
  EXPECT_FALSE(hub.checking());
  EXPECT_EQ(hub.opened(), 0);
  runTask(hub.openScreen(0, "4", "", "All sites"));
  ASSERT_EQ(hub.open().size(), 1);
  EXPECT_EQ(hub.open()[0].number, 2);
  EXPECT_EQ(commandLine(hub.open()[0].pid), expected(0, "4", "", 0));
}

// Ended, or a zombie left for whoever adopted it.
bool ended(qint64 pid) {
  return QTest::qWaitFor(
      [pid] {
        if (::kill(pid_t(pid), 0) != 0) return true;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly)) return true;
        const QByteArray stat = f.readAll();
        return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
      },
      10000);
}

// A station killed outright (SIGKILL: nothing of its own runs) takes its screens with it.
TEST(ScreenHubStation, ScreensEndWhenTheStationIsKilled) {
  QProcess station;
  station.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hub-station"), kStub});
  ASSERT_TRUE(station.waitForStarted(10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return station.canReadLine(); }, 20000))
      << station.readAllStandardError().toStdString();
  const qint64 screen = station.readLine().trimmed().toLongLong();
  ASSERT_GT(screen, 0);
  EXPECT_EQ(parentOf(screen), station.processId());
  station.kill();
  ASSERT_TRUE(station.waitForFinished(10000));
  EXPECT_TRUE(ended(screen)) << "screen " << screen << " outlived its station";
  if (::kill(pid_t(screen), 0) == 0) ::kill(pid_t(screen), SIGKILL);
}

// A screen's side of its station's pipe: bytes are nothing, the end is told once.
TEST(StationLinkTest, TheEndOfThePipeIsToldOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int told = 0;
  StationLink link(fds[0], [&] { ++told; });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // The byte is there: one pass of the loop reads it.
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 0);
  ::close(fds[1]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return told > 0; }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 1);
  ::close(fds[0]);
}

TEST_F(ScreenHubTest, StartFailureIsLoggedAndListsNothing) {
  int changes = 0;
  QObject::connect(&hub, &ScreenHub::changed, [&] { ++changes; });
  hub.setProgram(QStringLiteral(TVV_BUILD_DIR "/no-such-screen-program"));
  StderrCapture capture;
  runTask(hub.openScreen(0, "4", "s1", "Head office"));
  EXPECT_TRUE(capture.text().contains("[station] could not open another screen: FailedToStart"));
  EXPECT_TRUE(hub.open().isEmpty());
  EXPECT_EQ(changes, 0);
  // The display index was taken all the same.
  EXPECT_EQ(hub.opened(), 1);
}

TEST_F(ScreenMenuTest, SiteRowsOpenOneScreenAtATime) {
  boot(world({20, 10, 0}));
  _ScreenMenu menu(wall.get(), &hub, true, nullptr);
  EXPECT_EQ(menu.button()->toolTip(), "Put cameras on another monitor");
  EXPECT_EQ(menu.button()->label(), "More screens");
  EXPECT_FALSE(menu.button()->active());
  // The wall fits 30 cameras on one page: no next-cameras row; the empty site has no row.
  ASSERT_EQ(wall->layout().cells(), 36);
  EXPECT_EQ(rows(menu),
            (QStringList{"All sites | 30 cameras · takes 2 screens | on",
                         "Head office | 20 cameras · takes 2 screens | on", "Warehouse | 10 cameras | on"}));
  launch(menu, "Head office");
  EXPECT_EQ(commandLine(hub.open()[0].pid),
            (QStringList{kStub, "--screen", "--site=s1", "--from=0", "--layout=16", "--display=0"}));
  EXPECT_EQ(rows(menu)[1], "Head office | 20 cameras · 1 of 2 screens open · next from camera 17 | on");
  EXPECT_EQ(menu.button()->toolTip(), "1 extra screen open");
  EXPECT_EQ(menu.button()->label(), "1");
  EXPECT_TRUE(menu.button()->active());
  launch(menu, "Head office");
  EXPECT_EQ(commandLine(hub.open()[1].pid)[3], "--from=16");
  EXPECT_EQ(rows(menu)[1], "Head office | 20 cameras · all on screens | off");
  EXPECT_EQ(menu.button()->toolTip(), "2 extra screens open");

  // The open screens, with their numbers and first cameras.
  menu.toggle();
  ASSERT_NE(menu.content(), nullptr);
  QStringList names;
  for (auto* line : menu.content()->findChildren<ui::TextLine*>(QStringLiteral("openScreenName")))
    names << line->text();
  EXPECT_EQ(names, (QStringList{"Head office", "Head office · from camera 17"}));
  EXPECT_NE(menu.content()->findChild<QWidget*>(QStringLiteral("openScreen_3")), nullptr);

  // "Close this screen" on the second; the open menu follows the hub.
  const qint64 second = hub.open()[1].pid;
  auto* close = menu.content()
                    ->findChild<QWidget*>(QStringLiteral("openScreen_3"))
                    ->findChild<ui::BarButton*>(QStringLiteral("closeScreen"));
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->toolTip(), "Close this screen");
  close->press();
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(menu.isOpen());
  EXPECT_EQ(menu.content()->findChild<QWidget*>(QStringLiteral("openScreen_3")), nullptr);
  EXPECT_EQ(menu.button()->label(), "1");
}

TEST_F(ScreenMenuTest, NextCamerasRowFollowsThePageAndLayout) {
  boot(world({20, 10}));
  _ScreenMenu menu(wall.get(), &hub, false, nullptr);
  EXPECT_EQ(menu.button()->label(), "");
  // A 25-cell page of 30 cameras: the next screen continues from camera 26 on a fitted layout.
  runTask(wall->chooseLayout(layoutById("25")));
  settle();
  ASSERT_EQ(wall->pages(), 2);
  ASSERT_EQ(rows(menu).first(), "The next cameras of this wall | Continues from camera 26 | on");
  launch(menu, "The next cameras of this wall");
  EXPECT_EQ(commandLine(hub.open()[0].pid), (QStringList{kStub, "--screen", "--site=", "--from=25",
                                                         "--layout=" + fitLayout(30, 16).id, "--display=0"}));
  // On the last page there is nothing after it.
  wall->goToPage(1);
  settle();
  EXPECT_NE(rows(menu).first().left(9), "The next ");

  // One camera enlarged: layout "1", the row continues after it and keeps layout "1".
  wall->goToPage(0);
  settle();
  wall->toggleZoom(wall->cameras()[4]);
  settle();
  ASSERT_EQ(wall->layout().id, "1");
  ASSERT_EQ(rows(menu).first(), "The next cameras of this wall | Continues from camera 6 | on");
  launch(menu, "The next cameras of this wall");
  EXPECT_EQ(commandLine(hub.open()[1].pid).mid(3, 2), (QStringList{"--from=5", "--layout=1"}));
}

TEST_F(ScreenMenuTest, SixteenCamerasWithOneScreenAreAllOnScreens) {
  boot(world({16}));
  _ScreenMenu menu(wall.get(), &hub, true, nullptr);
  EXPECT_EQ(rows(menu), (QStringList{"All sites | 16 cameras | on", "Head office | 16 cameras | on"}));
  launch(menu, "Head office");
  EXPECT_EQ(rows(menu),
            (QStringList{"All sites | 16 cameras | on", "Head office | 16 cameras · all on screens | off"}));
  // A disabled row does nothing when clicked.
  menu.toggle();
  auto* row = menu.content()->findChild<_OpenRow*>(QStringLiteral("launchRow_1"));
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->enabledRow());
  QTest::mouseClick(row, Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(hub.open().size(), 1);
}

TEST_F(ScreenMenuTest, MenuInTheBarWithTwoScreensOpen) {
  boot(world({3, 2}));
  QWidget window;
  window.resize(1440, 720);
  auto* screen = new WallScreen({session.get(), wall.get(), video.get(), nullptr, false, &hub, nullptr}, &window);
  screen->setGeometry(window.rect());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  _ScreenMenu* menu = screen->topBar()->screenMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(screen->topBar()->places().contains("screenMenu"));
  launch(*menu, "Head office");
  launch(*menu, "Warehouse");
  menu->toggle();
  ASSERT_TRUE(menu->isOpen());
  shoot(window, "screens_menu_two_open.png");
  // "Close all" ends both; the menu stays open.
  auto* closeAll = menu->content()->findChild<QWidget*>(QStringLiteral("closeAllScreens"));
  ASSERT_NE(closeAll, nullptr);
  const QList<OpenScreen> open = hub.open();
  QTest::mouseClick(closeAll, Qt::LeftButton, {}, QPoint(4, 4));
  for (const OpenScreen& s : open) EXPECT_TRUE(gone(s.pid));
  EXPECT_TRUE(menu->isOpen());
  EXPECT_EQ(menu->content()->findChild<QWidget*>(QStringLiteral("closeAllScreens")), nullptr);
  EXPECT_EQ(menu->button()->label(), "More screens");
  shoot(window, "screens_menu_none_open.png");

  // The wall controls hide, for another view or while the wall loads: the open card goes too.
  screen->topBar()->setScreenState(false, false);
  EXPECT_FALSE(menu->isOpen());
  screen->topBar()->setScreenState(false, true);
  menu->toggle();
  ASSERT_TRUE(menu->isOpen());
  auto reload = wall->load();
  EXPECT_TRUE(wall->loading());
  EXPECT_FALSE(menu->isVisible());
  EXPECT_FALSE(menu->isOpen());
  runTask(std::move(reload));
  EXPECT_TRUE(menu->isVisible());
}

// Started with "--hub-station PROGRAM": a station of one extra screen of PROGRAM; prints the
// screen's pid and runs until it is killed.
int hubStationChild(const QString& program) {
  ScreenHub hub;
  hub.setProgram(program);
  runTask(hub.openScreen(0, QStringLiteral("4"), QStringLiteral("s1"), QStringLiteral("Head office")));
  if (hub.open().isEmpty()) return 1;
  std::printf("%lld\n", hub.open()[0].pid);
  std::fflush(stdout);
  return QCoreApplication::exec();
}
