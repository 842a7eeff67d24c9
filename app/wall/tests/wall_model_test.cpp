// The wall model against the fake cloud, with the video engine scripted: stored choices,
// navigation, refresh, passwords, resting cameras and the operator's retry.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/platform/file_map.h"
#include "app/video/wall_video.h"
#include "app/wall/wall_controller.h"
#include "core/secret.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"

namespace {

// One camera of the seed. The number runs through every field, so 1 gives id "d1" and serial
// "CAM01", padded to two digits. The generated password has three characters for a single digit,
// which the dispose test relies on.
QJsonObject device(int i, const QString& site = "s1", bool online = true) {
  return QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                     {"serial", QStringLiteral("CAM%1").arg(i, 2, 10, QLatin1Char('0'))},
                     {"name", QStringLiteral("Camera %1").arg(i)},
                     {"site", site},
                     {"online", online},
                     {"password", QStringLiteral("pw%1").arg(i)}};
}

// The account here must match the one that boot() signs in with. Two sites are listed by default
// even when every camera stands at the first, so tests can switch to an empty site.
QJsonObject seedOf(const QJsonArray& devices, const QJsonArray& sites = {QJsonObject{{"id", "s1"}, {"name", "Alpha"}},
                                                                         QJsonObject{{"id", "s2"}, {"name", "Beta"}}}) {
  return QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
                     {"sites", sites},
                     {"devices", devices}};
}

// Counts from 1, so the camera at list position 0 is number 1. All of them are online and at site
// "s1".
QJsonArray devices(int count) {
  QJsonArray out;
  for (int i = 1; i <= count; ++i) out.append(device(i));
  return out;
}

// Must format the number just as device() does, since tests find cameras and compare engine calls
// by this text.
QString serial(int i) { return QStringLiteral("CAM%1").arg(i, 2, 10, QLatin1Char('0')); }

class WallModelTest : public ::testing::Test {
 protected:
  // Builds everything up to a started video engine but does not load the wall. Tests that need
  // special replies for the first load can script the cloud between boot() and load().
  void boot(const QJsonObject& seed, QString boundSite = {}, int maxCells = 64) {
    cloud = std::make_unique<FakeCloudProcess>(seed);
    client = std::make_unique<ApiClient>(secureStore(), cloud->origin());
    // The sign-in has to finish before the wall exists, because the tokens it returns are set on
    // the client that the repository uses.
    const QJsonObject tokens =
        runTask(client->post("/v2/auth/login", {{"email", "op@example.test"}, {"password", "pw"}}, false)).toObject();
    client->setTokens(tokens["access_token"].toString(), tokens["refresh_token"].toString());
    repository = std::make_unique<CamerasRepository>(client.get());
    video = std::make_unique<WallVideo>(
        64, false, 1.0,
        [this](int, std::function<void(int)>, bool, double) {
          // The video owns the engine once it is returned. The fixture keeps only a plain pointer
          // for reading calls and publishing events, which is valid no longer than the video.
          auto made = std::make_unique<ScriptedEngine>();
          engine = made.get();
          return made;
        },
        [this](const QString& line) { logs.append(line); });
    wall =
        std::make_unique<WallController>(boundSite, maxCells, 0, std::nullopt, std::nullopt,
                                         prefsStore(QStringLiteral("prefs_test.json")), repository.get(), video.get());
    // The wall reads its time from the fixture's field, so a test can let minutes pass by changing
    // now.
    wall->_now = [this] { return now; };
    runTask(video->start());
    // Drops the calls recorded while starting, so the first take() in a test holds only what the
    // wall asked for.
    engine->take();
  }

  // Returns only after the background work that follows a load has ended, so the engine's calls
  // are complete when a test reads them.
  void load() {
    runTask(wall->load());
    settle();
  }

  // Waits until the model's background work (password reads, wall updates) has ended.
  void settle() {
    // Lets events that are already queued start their work first. Otherwise busy() could still be
    // false for work about to begin.
    QCoreApplication::processEvents();
    // A failed ASSERT leaves only this function, not the test that called it, so the checks after
    // it still run and may fail as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wall->busy(); }, 30000));
  }

  // Plays the part of the engine reporting a camera's state. The wall's reaction may run in the
  // background, so tests call settle() before checking it.
  void state(const QString& camera, const QString& phase, int attempt) {
    engine->events.publish(CameraStateEvent(camera, 0, phase, attempt, std::nullopt, std::nullopt));
  }

  // Searches the cameras of all sites, not just the chosen one. The result is empty for a serial
  // that is not listed, so tests that dereference it directly need a camera that is there.
  std::optional<Camera> camera(const QString& serialText) const {
    for (const auto& c : wall->allCameras())
      if (c.serial() == serialText) return c;
    return std::nullopt;
  }

  // Members are destroyed from last to first, and the order matters: the wall holds plain pointers
  // to the video and the repository, and the repository one to the client. Keep each below what it
  // uses.
  ScopedStationFolders folders;
  std::unique_ptr<FakeCloudProcess> cloud;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<CamerasRepository> repository;
  std::unique_ptr<WallVideo> video;
  ScriptedEngine* engine = nullptr;
  std::unique_ptr<WallController> wall;
  QStringList logs;
  QDateTime now = QDateTime(QDate(2026, 1, 5), QTime(9, 0));
};

TEST_F(WallModelTest, FirstLoadFitsTheLayoutAndAssignsThePage) {
  boot(seedOf(devices(5)));
  load();
  EXPECT_FALSE(wall->loading());
  // Five cameras are too many for the four cells of a 2 x 2 grid, so with nothing stored the wall
  // picks 3 x 3.
  EXPECT_EQ(wall->layout().id, "9");
  EXPECT_FALSE(wall->layoutRemembered());
  EXPECT_EQ(wall->siteName(), "All sites");
  // The layout must reach the engine before the cameras, as the slots belong to it. The four cells
  // left over cause no call at all.
  EXPECT_EQ(engine->take(),
            (QStringList{"setLayout(3x3, page 0)", "assign(slot 0, camera CAM01, general)",
                         "assign(slot 1, camera CAM02, general)", "assign(slot 2, camera CAM03, general)",
                         "assign(slot 3, camera CAM04, general)", "assign(slot 4, camera CAM05, general)"}));
  // Loading the list and filling the page must share one read of the password.
  EXPECT_EQ(cloud->requests("GET", "/v2/devices/d1/credentials").size(), 1);
}

// The inner block closes its store before boot() opens the same file for the wall. The values are
// chosen to differ in validity: an unlisted site, a tour time outside the steps, and layouts that
// exist.
TEST_F(WallModelTest, StoredChoices) {
  {
    auto prefs = prefsStore(QStringLiteral("prefs_test.json"));
    prefs.write("twk_vaviviz_site", "gone");
    prefs.write("twk_vaviviz_tour", "45");
    prefs.write("twk_vaviviz_layout", "16");
    prefs.write("twk_vaviviz_layout_s2", "1");
  }
  boot(seedOf(devices(3)));
  load();
  EXPECT_EQ(wall->site(), "");  // the stored site is no longer listed
  // The stored 45 is not a tour step, so the tour is off; it is not rounded to 30 or 60.
  EXPECT_EQ(wall->tour(), 0);
  // A stored layout is kept even though three cameras would fit a smaller one.
  EXPECT_EQ(wall->layout().id, "16");
  EXPECT_TRUE(wall->layoutRemembered());
  // Site "s2" has a layout key of its own, so the choice changes from "16" to "1" together with
  // the site.
  runTask(wall->chooseSite("s2"));
  EXPECT_EQ(wall->layout().id, "1");
  EXPECT_EQ(prefsStore(QStringLiteral("prefs_test.json")).read("twk_vaviviz_site"), "s2");
}

// The bound site wins over the stored one. The station reports no chosen site, yet takes its title
// from the bound site and offers no others in the menu.
TEST_F(WallModelTest, ABoundStationShowsAllItsCameras) {
  {
    auto prefs = prefsStore(QStringLiteral("prefs_test.json"));
    prefs.write("twk_vaviviz_site", "s2");
  }
  boot(seedOf(devices(3)), "s1");
  load();
  EXPECT_EQ(wall->site(), "");
  EXPECT_EQ(wall->siteName(), "Alpha");
  EXPECT_TRUE(wall->siteOptions().isEmpty());
}

TEST_F(WallModelTest, PagesLayoutsZoomAndOrder) {
  boot(seedOf(devices(40)));
  load();
  runTask(wall->chooseLayout(layoutById("16")));
  // Forty cameras on 16 cells make two full pages and a third with 8, so that page starts at
  // camera 33 and its cell 8 is empty.
  EXPECT_EQ(wall->pages(), 3);
  wall->goToPage(2);
  auto cells = wall->tiles();
  EXPECT_EQ(cells[0]->serial(), serial(33));
  EXPECT_EQ(cells[7]->serial(), serial(40));
  EXPECT_FALSE(cells[8]);
  // The first camera in view decides the new page: camera 33 has index 32, and 32 / 4 = 8.
  runTask(wall->chooseLayout(layoutById("4")));
  EXPECT_EQ(wall->page(), 8);  // camera 33 stays in view
  // Page numbers outside the range are clamped, not refused. With 40 cameras on 4 cells the pages
  // run from 0 to 9.
  wall->goToPage(-1);
  EXPECT_EQ(wall->page(), 0);
  wall->goToPage(99);
  EXPECT_EQ(wall->page(), 9);

  wall->toggleZoom(*camera(serial(7)));
  EXPECT_EQ(wall->layout().id, "1");
  // Enlarged, each page holds one camera, so camera 7 is on page 6.
  EXPECT_EQ(wall->page(), 6);
  EXPECT_EQ(wall->selected(), serial(7));
  runTask(wall->swap(serial(1), serial(2)));  // nothing while enlarged
  EXPECT_FALSE(wall->arranged());
  wall->toggleZoom(*camera(serial(7)));
  EXPECT_EQ(wall->layout().id, "4");
  // Leaving the enlarged view returns to the page shown before it. Camera 7 itself is on page 1 of
  // this layout (index 6 / 4), so following the selection would give another result.
  EXPECT_EQ(wall->page(), 9);

  // Only the two named cameras trade places; camera 2 stays between them, as the stored order also
  // shows.
  runTask(wall->swap(serial(1), serial(3)));
  EXPECT_TRUE(wall->arranged());
  EXPECT_EQ(wall->cameras()[0].serial(), serial(3));
  EXPECT_EQ(wall->cameras()[2].serial(), serial(1));
  EXPECT_TRUE(
      prefsStore(QStringLiteral("prefs_test.json")).read("twk_vaviviz_order")->startsWith("CAM03,CAM02,CAM01,"));
  runTask(wall->resetOrder());
  EXPECT_EQ(wall->cameras()[0].serial(), serial(1));

  // The tour waits while a camera is selected.
  runTask(wall->setTour(15));
  wall->goToPage(0);
  wall->select(serial(1));
  // The step is called directly, so the test need not wait for the 15 seconds.
  wall->tourStep();
  EXPECT_EQ(wall->page(), 0);
  wall->select(std::nullopt);
  wall->tourStep();
  EXPECT_EQ(wall->page(), 1);
}

TEST_F(WallModelTest, SiteMenuAndTitles) {
  // Two cameras at Alpha, an offline one at Beta, and one whose site is not in the list.
  QJsonArray list = devices(2);
  list.append(device(3, "s2", false));
  list.append(device(4, "nowhere"));
  boot(seedOf(list));
  load();
  const auto options = wall->siteOptions();
  // The entries are all sites, the two listed ones, and an extra one for cameras whose site is
  // unknown, which comes last.
  ASSERT_EQ(options.size(), 4);
  EXPECT_EQ(options[0].name, "All sites");
  EXPECT_EQ(options[0].cameraCount, 4);
  EXPECT_EQ(options[2].id, "s2");
  EXPECT_EQ(options[2].troubleCount, 0);  // on the page: its status decides, and it has none yet
  EXPECT_EQ(options[3].id, "__none__");
  EXPECT_EQ(options[3].name, "No site");
  runTask(wall->chooseSite("__none__"));
  EXPECT_EQ(wall->siteName(), "No site");
  EXPECT_EQ(wall->cameras().size(), 1);
  EXPECT_EQ(wall->troubleElsewhere(), 1);  // the offline camera of Beta, off this page
  settle();
  // The camera is at another site than the one shown, so revealing it has to switch the site as
  // well as select it. A serial nobody has gives false.
  ASSERT_TRUE(runTask(wall->revealSerial(serial(3))));
  EXPECT_EQ(wall->site(), "s2");
  EXPECT_EQ(wall->selected(), serial(3));
  EXPECT_FALSE(runTask(wall->revealSerial("NOPE")));
}

// A camera as the cloud's list reports it, with other key names than the seed uses. Id and serial
// match those of device(), so a refresh recognises the camera as the same one.
QJsonObject apiRow(int i, bool online) {
  return QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                     {"serial_number", serial(i)},
                     {"name", QStringLiteral("Camera %1").arg(i)},
                     {"site_id", "s1"},
                     {"is_online", online},
                     {"connection_status", online ? "online" : "offline"}};
}

QJsonArray devicesReply(const QJsonArray& rows) {
  return {QJsonObject{{"body", QJsonObject{{"success", true}, {"data", QJsonObject{{"devices", rows}}}}}}};
}

TEST_F(WallModelTest, RefreshMergesWithoutNeedlessUpdates) {
  boot(seedOf(devices(2)));
  load();
  // Empties the record of the first load, so that the checks below see only what the refreshes
  // cause.
  engine->take();
  QSignalSpy changed(wall.get(), &WallController::changed);

  // Only an online flag changed: the views hear of it, the engine does not.
  cloud->script("GET", "/v2/devices", devicesReply({apiRow(1, true), apiRow(2, false)}));
  runTask(wall->refresh());
  settle();
  // The whole refresh must be announced once, not once for each camera.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(camera(serial(2))->online());
  EXPECT_TRUE(engine->take().isEmpty());

  // A new camera (reported first) joins after the known ones and is assigned.
  cloud->script("GET", "/v2/devices", devicesReply({apiRow(3, true), apiRow(1, true), apiRow(2, false)}));
  cloud->script(
      "GET", "/v2/devices/d3/credentials",
      {QJsonObject{{"body", QJsonObject{{"success", true},
                                        {"data", QJsonObject{{"username", "admin"}, {"password", "pw3"}}}}}}});
  runTask(wall->refresh());
  settle();
  // Existing cameras keep their places whatever order the cloud reports. If the new one went
  // first, every slot would move and each stream would have to be reassigned.
  EXPECT_EQ(wall->allCameras().last().serial(), serial(3));
  EXPECT_EQ(engine->take(), QStringList{"assign(slot 2, camera CAM03, high)"});
}

// One refresh with a change near the top and another further down: the later one still reaches
// the engine.
TEST_F(WallModelTest, RefreshSeesEveryChangedCamera) {
  // Each case changes something the engine does not need to know, the name or the online flag,
  // ahead of a change that it does need to know.
  struct Case {
    const char* name;
    QJsonObject third;  // the report of the third camera
  };
  QJsonObject renamed = apiRow(3, true);
  renamed["name"] = "Camera 3 renamed";
  const Case cases[] = {{"renamed", renamed}, {"offline", apiRow(3, false)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot(seedOf(devices(5)));
    load();
    engine->take();
    // The third camera changed, the fifth left and a sixth came within the minute.
    cloud->script("GET", "/v2/devices",
                  devicesReply({apiRow(1, true), apiRow(2, true), c.third, apiRow(4, true), apiRow(6, true)}));
    cloud->script(
        "GET", "/v2/devices/d6/credentials",
        {QJsonObject{{"body", QJsonObject{{"success", true},
                                          {"data", QJsonObject{{"username", "admin"}, {"password", "pw6"}}}}}}});
    runTask(wall->refresh());
    settle();
    QStringList shown;
    // Empty cells become empty strings, so positions in this list stay equal to slot numbers. Only
    // the first five of the nine are compared.
    for (const auto& cell : wall->tiles()) shown << (cell ? cell->serial() : QString());
    EXPECT_EQ(shown.mid(0, 5), (QStringList{serial(1), serial(2), serial(3), serial(4), serial(6)}));
    EXPECT_EQ(camera(serial(3))->name(), c.third["name"].toString());
    EXPECT_EQ(camera(serial(3))->online(), c.third["is_online"].toBool());
    // Camera 6 takes slot 4, left by camera 5, and the old stream is released first. The third
    // camera's change must appear in the model without any call for slot 2.
    EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 4)", "assign(slot 4, camera CAM06, general)"}));
    // The next boot() replaces the client and the repository before the video and the wall. The
    // old wall must be gone by then, as it points to both the repository and the video, and it
    // goes before the video for the same reason.
    wall.reset();
    video.reset();
  }
}

TEST_F(WallModelTest, ACameraOfflineAtItsFourthAttemptRests) {
  boot(seedOf(devices(2)));
  load();
  engine->take();
  // Three failed attempts are not enough to rest a camera, so the slot must stay assigned; the
  // fourth one below releases it.
  for (int attempt = 1; attempt <= 3; ++attempt) state(serial(1), "offline", attempt);
  settle();
  EXPECT_FALSE(wall->resting(serial(1)));
  EXPECT_TRUE(engine->take().isEmpty());
  state(serial(1), "offline", 4);
  settle();
  EXPECT_TRUE(wall->resting(serial(1)));
  EXPECT_EQ(engine->take(), QStringList{"unassign(slot 0)"});
  EXPECT_EQ(wall->statusOf(serial(1))->reason, "resting");
  EXPECT_EQ(wall->counts(), (TileCounts{0, 1, 1}));  // CAM02 is still queued

  // Ten minutes later a refresh wakes it.
  now = now.addSecs(600);
  // The clock alone wakes nothing here: the camera is assigned again in the course of this
  // refresh, which finds the 600 seconds over.
  runTask(wall->refresh());
  settle();
  EXPECT_FALSE(wall->resting(serial(1)));
  EXPECT_EQ(engine->take(), QStringList{"assign(slot 0, camera CAM01, high)"});
}

TEST_F(WallModelTest, RestedCamerasWakeByTheirOwnClocks) {
  QJsonObject cellular = device(1);
  cellular["connectionType"] = "4G";
  boot(seedOf({cellular, device(2)}));
  load();
  state(serial(1), "offline", 4);
  state(serial(2), "offline", 4);
  settle();
  engine->take();
  // Makes sure the seed's connection type arrived, since the longer rest checked below depends on
  // it.
  ASSERT_TRUE(camera(serial(1))->cellular());

  // After ten minutes only the camera on a fixed network is tried again.
  now = now.addSecs(600);
  runTask(wall->refresh());
  settle();
  EXPECT_TRUE(wall->resting(serial(1)));
  EXPECT_FALSE(wall->resting(serial(2)));
  EXPECT_EQ(engine->take(), QStringList{"assign(slot 1, camera CAM02, high)"});

  // The cloud saw the cellular camera after it was rested: it wakes before its 30 minutes.
  QJsonObject row{{"id", "d1"},
                  {"serial_number", serial(1)},
                  {"name", "Camera 1"},
                  {"site_id", "s1"},
                  {"is_online", true},
                  {"connection_type", "4G"},
                  {"last_seen_at", now.toUTC().toString(Qt::ISODate)}};
  // The second camera has to be in the reply too, because a camera missing from the list leaves
  // the wall.
  QJsonObject other{
      {"id", "d2"}, {"serial_number", serial(2)}, {"name", "Camera 2"}, {"site_id", "s1"}, {"is_online", true}};
  cloud->script("GET", "/v2/devices", devicesReply({row, other}));
  // Only eleven minutes have passed since the rest began, so the 30 minutes cannot be what wakes
  // the camera. Its last sighting, ten minutes after the rest began, is.
  now = now.addSecs(60);
  runTask(wall->refresh());
  settle();
  EXPECT_FALSE(wall->resting(serial(1)));
  EXPECT_EQ(engine->take(), QStringList{"assign(slot 0, camera CAM01, high)"});
}

TEST_F(WallModelTest, RetryOfARestingCameraAppliesOnceOfAnotherTwice) {
  boot(seedOf(devices(2)));
  load();
  state(serial(1), "offline", 4);
  settle();
  // Removes the call that released the slot when the camera went to rest, so only the retry's
  // calls remain.
  engine->take();
  runTask(wall->retry(*camera(serial(1))));
  settle();
  EXPECT_EQ(engine->take(), QStringList{"assign(slot 0, camera CAM01, high)"});
  runTask(wall->retry(*camera(serial(2))));
  settle();
  // This camera still holds its slot, so it must be released before it is assigned again. The
  // resting one had already lost its slot and needs only the second call.
  EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 1)", "assign(slot 1, camera CAM02, high)"}));
}

TEST_F(WallModelTest, APasswordChangedWhileRefusedIsSentAnew) {
  boot(seedOf(devices(1)));
  load();
  engine->take();
  state(serial(1), "authFailed", 0);
  // The path is scripted with the placeholder, and the reply carries a password that differs from
  // the seeded one.
  cloud->script(
      "GET", "/v2/devices/{id}/credentials",
      {QJsonObject{{"body", QJsonObject{{"success", true},
                                        {"data", QJsonObject{{"username", "admin"}, {"password", "new"}}}}}}});
  runTask(wall->refresh());
  settle();
  // Slot, camera and quality are the same as before, so comparing those alone would send nothing.
  // The changed password is what calls for a release and a new assignment.
  EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 0)", "assign(slot 0, camera CAM01, high)"}));
}

TEST_F(WallModelTest, OnlyTheLaterOfTwoOverlappingUpdatesShows) {
  boot(seedOf(devices(2)));
  // Scripted before the first load, so that its read of this password is the one held back for 1.5
  // seconds.
  cloud->script(
      "GET", "/v2/devices/d1/credentials",
      {QJsonObject{{"delayMs", 1500},
                   {"body", QJsonObject{{"success", true},
                                        {"data", QJsonObject{{"username", "admin"}, {"password", "pw1"}}}}}}});
  // Calls the wall directly and not the fixture's load(), which would wait until the slow update
  // had ended and leave nothing to overlap.
  runTask(wall->load());  // its update (layout "4") waits for the slow password of CAM01
  EXPECT_EQ(wall->layout().id, "4");
  runTask(wall->chooseLayout(layoutById("9")));  // the later update reads it again, quickly
  settle();
  EXPECT_EQ(cloud->requests("GET", "/v2/devices/d1/credentials").size(), 2);
  // No call for the 2 x 2 layout may appear: the overtaken update must end without touching the
  // engine, even though its password arrives later.
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(3x3, page 0)", "assign(slot 0, camera CAM01, general)",
                                         "assign(slot 1, camera CAM02, general)"}));
}

TEST_F(WallModelTest, DisposeWipesPasswordsAndStopsFollowingTheVideo) {
  boot(seedOf(devices(2)));
  load();
  engine->take();
  // Holding these pointers keeps the secrets alive after the wall lets go of them. The test can
  // then tell a real wipe from a mere release.
  std::vector<std::shared_ptr<const Secret>> held;
  for (const QString id : {"d1", "d2"}) {
    held.push_back(wall->_passwordOf(id));
    ASSERT_NE(held.back(), nullptr) << id.toStdString();
    ASSERT_EQ(held.back()->length(), 3);
  }
  wall->dispose();
  for (const auto& password : held) {
    EXPECT_EQ(password->length(), 0);
    EXPECT_THROW(password->reveal(), std::logic_error);
  }
  // A fourth offline attempt would normally put the camera to rest and release its slot. After
  // dispose() the event must change nothing.
  state(serial(1), "offline", 4);
  settle();
  EXPECT_FALSE(wall->resting(serial(1)));
  EXPECT_TRUE(engine->take().isEmpty());
}

}  // namespace

// The application object has to exist before the tests run, as they process events and wait on the
// Qt event loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
