// The station end to end: signed in against the fake cloud, the account's simulated cameras play
// on the wall through the real plugins, a camera that goes away turns to the engine's failure
// states, and a retry connects it afresh.
#include <QDir>
#include <gtest/gtest.h>

#include "live_station.h"
#include "scene/video_layout_manager.h"
#include "toolkit/app_host.h"

namespace {

using live_station::SimCamera;

QString artefact(const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  return dir + '/' + name;
}

// The demo's cameras: three on one camera_sim, one on another, one that no simulator holds.
const std::vector<SimCamera> kFirst = {{"TEST-10000001-PRKBR", "Front door", "demo-cam-1"},
                                       {"TEST-10000002-BBDNB", "Reception", "demo-cam-2"},
                                       {"TEST-20000001-REPRR", "Loading bay", "demo-cam-4"}};
const SimCamera kAisle = {"TEST-20000002-NRAUV", "Aisle 3", "demo-cam-5"};
const SimCamera kCarPark = {"TEST-10000003-FFMVR", "Car park", "demo-cam-3"};

class LiveStation : public ::testing::Test {
 protected:
  live_station::World world;
  engine_sims::SimProcess first, aisle;
  // Every status the wall published for the Aisle 3 camera, in order.
  QList<TileStatus> aisleStates;

  void SetUp() override {
    ASSERT_TRUE(world.startNetwork());
    ASSERT_TRUE(world.startCameras(first, kFirst));
    ASSERT_TRUE(world.startCameras(aisle, {kAisle}));
    std::vector<SimCamera> all = kFirst;
    all.push_back(kAisle);
    all.push_back(kCarPark);
    ASSERT_TRUE(world.startStation(live_station::seedWith(all)));
  }
  void TearDown() override { world.stop(); }

  void followAisle() {
    QObject::connect(world.app->video(), &WallVideo::statusChanged, world.window.get(), [this] {
      const TileStatus now = world.app->video()->status().value(kAisle.serial);
      if (aisleStates.isEmpty() || !(aisleStates.last() == now)) aisleStates.append(now);
    });
  }
  QString aisleTrail() const {
    QStringList out;
    for (const TileStatus& s : aisleStates) out << QString("%1#%2").arg(s.state).arg(s.attempt);
    return out.join(' ');
  }
};

TEST_F(LiveStation, CamerasPlayOnTheWallALostOneFailsAndRetryConnectsAfresh) {
  ASSERT_TRUE(world.signIn());
  ASSERT_TRUE(world.app->video());
  followAisle();
  std::vector<SimCamera> live = kFirst;
  live.push_back(kAisle);
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.allLive(live); }, 120000))
      << "Front door " << world.state(kFirst[0].serial).toStdString() << ", Aisle 3 " << aisleTrail().toStdString();
  EXPECT_NE(world.state(kCarPark.serial), "live");

  // Every live cell shows camera_sim's picture once its first frames are on the wall, and then
  // the picture moves on in every cell.
  const auto showsAll = [&](const QImage& wall) {
    for (const SimCamera& c : live)
      if (!live_station::showsCameraPicture(wall.copy(world.cellOf(c.serial)))) return false;
    return true;
  };
  QImage one;
  const bool shown = QTest::qWaitFor([&] { return showsAll(one = world.wallPicture()); }, 30000);
  one.save(artefact("station_live_wall_1.png"));
  ASSERT_TRUE(shown);
  QImage two;
  const auto allMoved = [&] {
    two = world.wallPicture();
    for (const SimCamera& c : live)
      if (two.copy(world.cellOf(c.serial)) == one.copy(world.cellOf(c.serial))) return false;
    return true;
  };
  EXPECT_TRUE(QTest::qWaitFor(allMoved, 30000));
  two.save(artefact("station_live_wall_2.png"));
  for (const SimCamera& c : live) {
    SCOPED_TRACE(c.name.toStdString());
    const QRect cell = world.cellOf(c.serial);
    ASSERT_FALSE(cell.isEmpty());
    EXPECT_TRUE(live_station::showsCameraPicture(two.copy(cell)));
    EXPECT_NE(one.copy(cell), two.copy(cell));
  }

  // The camera_sim holding Aisle 3 ends: its tile leaves "live" for the engine's failure states.
  const qsizetype seen = aisleStates.size();
  aisle.kill();
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.state(kAisle.serial) != "live"; }, 30000))
      << aisleTrail().toStdString();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return world.state(kAisle.serial) != "live" && world.app->video()->status().value(kAisle.serial).attempt >= 2;
      },
      60000))
      << aisleTrail().toStdString();
  EXPECT_EQ(aisleStates.value(seen).state, "reconnecting") << aisleTrail().toStdString();
  for (qsizetype i = seen; i < aisleStates.size(); ++i)
    EXPECT_NE(aisleStates[i].state, "live") << aisleTrail().toStdString();
  world.wallPicture().save(artefact("station_live_wall_lost.png"));

  // Retry: a fresh connect, counted from nought again; with the camera back it plays again.
  const qsizetype beforeRetry = aisleStates.size();
  const auto cameras = world.app->controller()->allCameras();
  const auto camera =
      std::find_if(cameras.cbegin(), cameras.cend(), [](const auto& c) { return c.serial() == kAisle.serial; });
  ASSERT_NE(camera, cameras.cend());
  QCoro::connect(world.app->controller()->retry(*camera), world.window.get(), [] {});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (qsizetype i = beforeRetry; i < aisleStates.size(); ++i)
          if (aisleStates[i].state == "connecting") return true;
        return false;
      },
      30000))
      << aisleTrail().toStdString();
  for (qsizetype i = beforeRetry; i < aisleStates.size(); ++i)
    if (aisleStates[i].state == "connecting") {
      EXPECT_EQ(aisleStates[i].attempt, 0) << aisleTrail().toStdString();
      break;
    }
  ASSERT_TRUE(world.startCameras(aisle, {kAisle}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return world.state(kAisle.serial) == "live"; }, 120000))
      << aisleTrail().toStdString();
}

// Signing out lets the whole wall go: the cameras' links are closed (their devices released),
// the wall's scene texture is unregistered (the compositor draws it for nobody no more) and the
// video is gone; the next sign-in plays the cameras afresh.
TEST_F(LiveStation, SignOutLetsTheWallGoAndTheNextSignInPlaysAgain) {
  ASSERT_TRUE(world.signIn());
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.allLive(kFirst); }, 120000));
  const std::optional<int> texture = world.app->video()->textureId();
  ASSERT_TRUE(texture);
  const auto drawn = [&] { return !world.engine->textures()->frame(*texture, 160, 90).isNull(); };
  ASSERT_TRUE(QTest::qWaitFor(drawn, 10000));
  const auto linksOpen = [&] { return int(first.events("link_up").size()) - int(first.events("link_down").size()); };
  ASSERT_GE(linksOpen(), int(kFirst.size()));

  QCoro::connect(world.session->signOut(), world.window.get(), [] {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.app->content() == VavivizApp::Content::login; }, 10000));
  EXPECT_EQ(world.app->video(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !drawn(); }, 30000)) << "the wall's scene is still rendered";
  EXPECT_TRUE(QTest::qWaitFor([&] { return linksOpen() == 0; }, 30000)) << linksOpen() << " links still open";
  // The compositor let its scenes and position sources go with the wall's devices.
  auto* compositor = deck_player::VideoLayoutManager::GetInstance();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !compositor->EngineActive(); }, 30000)) << "the wall's scenes are kept";
  EXPECT_EQ(compositor->PositionCount(), 0);

  // Signed in again, the compositor draws again: every camera's cell shows its live picture.
  ASSERT_TRUE(world.signIn());
  ASSERT_TRUE(world.app->video());
  EXPECT_TRUE(QTest::qWaitFor([&] { return world.allLive(kFirst); }, 120000));
  QImage wall;
  const auto showsAll = [&] {
    wall = world.wallPicture();
    for (const SimCamera& c : kFirst)
      if (!live_station::showsCameraPicture(wall.copy(world.cellOf(c.serial)))) return false;
    return true;
  };
  EXPECT_TRUE(QTest::qWaitFor(showsAll, 30000));
  wall.save(artefact("station_signed_in_again.png"));
}

// Within one refresh the cloud renames the third camera and swaps the fifth for another: the
// engine gets the new camera for that cell, and every cell shows its own camera's picture.
class LiveStationRefresh : public ::testing::Test {
 protected:
  void TearDown() override { world.stop(); }
  live_station::World world;
  engine_sims::SimProcess cameras;
};

TEST_F(LiveStationRefresh, ChangesToTheThirdAndFifthCamerasBothReachTheWall) {
  const std::vector<SimCamera> first = {{"TEST-10000001-PRKBR", "Front door", "pw-1"},
                                        {"TEST-10000002-BBDNB", "Reception", "pw-2"},
                                        {"TEST-20000001-REPRR", "Loading bay", "pw-3"},
                                        {"TEST-20000002-NRAUV", "Aisle 3", "pw-4"},
                                        {"TEST-12345678-ASFNP", "Gate", "pw-5"}};
  const SimCamera replacement = {"TEST-10000003-FFMVR", "Car park", "pw-6"};
  ASSERT_TRUE(world.startNetwork());
  std::vector<SimCamera> all = first;
  all.push_back(replacement);
  ASSERT_TRUE(world.startCameras(cameras, all));
  ASSERT_TRUE(world.startStation(live_station::seedWith(first)));
  ASSERT_TRUE(world.signIn());
  ASSERT_TRUE(world.app->video());
  const auto eachShowsItsOwn = [&](const std::vector<SimCamera>& shown, QImage& wall) {
    wall = world.wallPicture();
    for (const SimCamera& c : shown)
      if (!live_station::showsColourOf(wall.copy(world.cellOf(c.serial)), c.serial)) return false;
    return true;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.allLive(first); }, 120000));
  QImage wall;
  ASSERT_TRUE(QTest::qWaitFor([&] { return eachShowsItsOwn(first, wall); }, 30000));
  wall.save(artefact("station_refresh_before.png"));

  // The next device list: the third renamed, the fifth gone and the sixth in its place.
  QJsonArray rows;
  const std::vector<SimCamera> next = {
      first[0], first[1], {first[2].serial, "Loading bay north", first[2].password}, first[3], replacement};
  for (size_t i = 0; i < next.size(); ++i)
    rows.append(
        QJsonObject{{"id", next[i].serial == replacement.serial ? QString("cam-6") : QString("cam-%1").arg(i + 1)},
                    {"serial_number", next[i].serial},
                    {"name", next[i].name},
                    {"site_id", "site-1"},
                    {"is_online", true},
                    {"connection_status", "online"}});
  // The same list for every later read too (the wall also refreshes by itself each minute).
  const auto repeated = [](const QJsonObject& reply) {
    QJsonArray replies;
    for (int i = 0; i < 30; ++i) replies.append(reply);
    return replies;
  };
  world.cloud->script("GET", "/v2/devices",
                      repeated({{"body", QJsonObject{{"success", true}, {"data", QJsonObject{{"devices", rows}}}}}}));
  world.cloud->script(
      "GET", "/v2/devices/cam-6/credentials",
      repeated(
          {{"body", QJsonObject{{"success", true},
                                {"data", QJsonObject{{"username", "admin"}, {"password", replacement.password}}}}}}));
  bool refreshed = false;
  QCoro::connect(world.app->controller()->refresh(), world.window.get(), [&] { refreshed = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return refreshed; }, 30000));
  EXPECT_EQ(world.app->controller()->nameOf(first[2].serial), QString("Loading bay north"));
  EXPECT_TRUE(world.cellOf(first[4].serial).isEmpty());
  ASSERT_FALSE(world.cellOf(replacement.serial).isEmpty());
  std::vector<SimCamera> shown = next;
  EXPECT_TRUE(QTest::qWaitFor([&] { return world.state(replacement.serial) == "live"; }, 120000))
      << world.state(replacement.serial).toStdString();
  const bool own = QTest::qWaitFor([&] { return eachShowsItsOwn(shown, wall); }, 30000);
  wall.save(artefact("station_refresh_after.png"));
  EXPECT_TRUE(own);
  EXPECT_NE(world.state(first[4].serial), "live");
}

}  // namespace
