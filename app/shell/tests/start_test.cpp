// The station program itself: single instance, and a stored sign-in restored at start.
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/platform/file_map.h"
#include "app/platform/single_instance.h"
#include "app/shell/window_setup.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

namespace {

const QString kProgram = QStringLiteral(TVV_BUILD_DIR "/tarnwick_vaviviz");

QJsonObject seed() {
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK0001"}, {"name", "Gate"}, {"site", "s1"}}}},
  };
}

bool finished(QProcess& p, int ms) {
  return QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, ms);
}

}  // namespace

TEST(SingleInstance, SecondStartRaisesTheFirstAndExitsZero) {
  ScopedStationFolders folders;
  ASSERT_TRUE(claimSingleInstance());
  QWidget first;
  first.setWindowTitle(kStationTitle);
  first.show();
  first.setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(first.isMinimized());
  int raised = 0;
  RaiseListener listener(kStationTitle, [&] {
    ++raised;
    raiseWindow(&first);
    return true;
  });
  ASSERT_TRUE(listener.listening());

  QProcess second;
  second.start(kProgram, {});
  ASSERT_TRUE(second.waitForStarted(5000));
  ASSERT_TRUE(finished(second, 15000)) << second.readAllStandardError().toStdString();
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return raised == 1; }, 3000));
  EXPECT_FALSE(first.isMinimized());

  // An extra screen does not ask for the lock: it starts while the station runs.
  QProcess screen;
  screen.start(kProgram, {"--screen", "--display=0"});
  ASSERT_TRUE(screen.waitForStarted(5000));
  EXPECT_FALSE(finished(screen, 1500));
  EXPECT_EQ(raised, 1);
  screen.terminate();
  finished(screen, 5000);
}

// A station whose window has closed still holds the lock while it finishes going, and answers a
// raise that it has no window: a start in that gap waits for it to go, then opens as the station
// (the lock and the raise requests are its own).
TEST(SingleInstance, AStartWhileTheStationGoesWaitsAndOpensAsTheStation) {
  ScopedStationFolders folders;
  ASSERT_TRUE(QDir().mkpath(singleInstanceFolder()));
  const QString lock = singleInstanceFolder() + "/vaviviz.lock";
  // The going station's lock, held until its standard input closes.
  QProcess going;
  going.start("flock", {lock, "cat"});
  ASSERT_TRUE(going.waitForStarted(5000));
  const auto lockHeld = [&] { return QProcess::execute("flock", {"-n", lock, "true"}) != 0; };
  ASSERT_TRUE(QTest::qWaitFor(lockHeld, 10000));
  int asked = 0;
  auto goingListener = std::make_unique<RaiseListener>(kStationTitle, [&] {
    ++asked;
    return false;  // its window is closed
  });
  ASSERT_TRUE(goingListener->listening());

  QProcess next;
  next.start(kProgram, {});
  ASSERT_TRUE(next.waitForStarted(5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked == 1; }, 15000)) << next.readAllStandardError().toStdString();
  EXPECT_EQ(next.state(), QProcess::Running) << "a start that found a station going must not end";

  goingListener.reset();  // the old station goes: its listener, then its lock
  going.closeWriteChannel();
  ASSERT_TRUE(finished(going, 5000));
  // Opened as the station: it holds the lock and answers raise requests itself.
  const bool opened = QTest::qWaitFor([&] { return lockHeld() && focusWindowTitled(kStationTitle); }, 20000);
  const QByteArray err = next.readAllStandardError();
  next.terminate();
  finished(next, 5000);
  EXPECT_TRUE(opened) << err.toStdString();
  EXPECT_EQ(asked, 1);
}

TEST(SingleInstance, LockFolderThatCannotBeMadeStillStarts) {
  ScopedStationFolders folders;
  // APPDATA is a file: the lock folder cannot be made.
  QFile blocker(folders.appData() + "/Tarnwick");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_TRUE(claimSingleInstance());
}

TEST(StationStart, StoredSignInOpensSignedIn) {
  ScopedStationFolders folders;
  FakeCloudProcess cloud(seed());
  {
    ApiClient client(secureStore(), cloud.origin());
    Session session(&client);
    runTask(session.signIn("op@example.test", "secret"));
  }
  cloud.control("POST", "/__control/reset");
  QProcess station;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TWK_VAVIVIZ_API_ORIGIN", cloud.origin());
  station.setProcessEnvironment(env);
  station.start(kProgram, {});
  ASSERT_TRUE(station.waitForStarted(5000));
  // Signed in at once: the plan and the wall's cameras are asked for with the stored token.
  const bool asked = QTest::qWaitFor(
      [&] {
        for (const QJsonValue& r : cloud.requests("GET", "/v2/devices"))
          if (r.toObject()["headers"].toObject()["authorization"].toString().startsWith("Bearer ")) return true;
        return false;
      },
      15000);
  const QByteArray err = station.readAllStandardError();
  station.terminate();
  finished(station, 5000);
  EXPECT_TRUE(asked) << err.toStdString();
  EXPECT_EQ(cloud.requests("POST", "/v2/auth/login").size(), 0);
}
