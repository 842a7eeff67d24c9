// The wall screen under Xvfb against the fake cloud, with the engine scripted and a texture that
// shows where each pixel came from: tiles in every state, the password notes, the zoom badge and
// zoom layer, every notice, the trouble bar, wall mode, and the pages and alert overlays it wires.
// Pictures go to build/artifacts.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cstring>

#include "app/activity/activity_page.h"
#include "app/alerts/alert_feed.h"
#include "app/alerts/alert_viewer.h"
#include "app/alerts/alerts_panel.h"
#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/help/help_page.h"
#include "app/ui/tests/page_fixture.h"
#include "app/nerin/nerin_page.h"
#include "app/platform/file_map.h"
#include "app/api/api_exception.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/cloud_copier.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/savers.h"
#include "app/recordings/tests/recordings_fixture.h"
#include "app/ui/video_player.h"
#include "app/recordings/local_recorder.h"
#include "app/reports/reports_page.h"
#include "app/wall/top_bar.h"
#include "app/ui/bar_button.h"
#include "app/ui/lazy_list.h"
#include "app/ui/status_dot.h"
#include "app/ui/theme.h"
#include "app/video/wall_video.h"
#include "app/ui/hover_row.h"
#include "app/ui/tests/text_fit.h"
#include "app/wall/camera_controls.h"
#include "app/wall/camera_rail.h"
#include "app/wall/camera_details.h"
#include "app/wall/camera_settings.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/notice.h"
#include "app/wall/status_bar.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "app/wall/wall_tile.h"
#include "app/wall/wall_view.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"
#include "app/platform/folders.h"
#include "toolkit/app_host.h"
#include "toolkit/texture_widget.h"

namespace {

QString serial(int i) { return QStringLiteral("CAM%1").arg(i, 2, 10, QLatin1Char('0')); }

const char* kNames[] = {"Front door", "Reception", "Loading bay", "Aisle 3", "Car park", "Back gate",
                        "Stairs",     "Lobby",     "Garden",      "Office",  "Shop",     "Till"};

QJsonObject device(int i, bool password = true) {
  QJsonObject row{{"id", QStringLiteral("d%1").arg(i)},
                  {"serial", serial(i)},
                  {"name", i <= 12 ? QString(kNames[i - 1]) : QStringLiteral("Camera %1").arg(i)},
                  {"site", "s1"},
                  {"online", true}};
  if (password) row["password"] = QStringLiteral("pw%1").arg(i);
  return row;
}

QJsonObject seedOf(const QJsonArray& devices, const QJsonObject& claims = {}) {
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}, {"claims", claims}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Alpha"}}}},
      {"devices", devices}};
}

QJsonArray devices(int count) {
  QJsonArray out;
  for (int i = 1; i <= count; ++i) out.append(device(i));
  return out;
}

// A wall picture that says where each pixel came from, with a tint per frame number.
class RampTextures : public toolkit::TextureSource {
 public:
  QImage frame(int64_t, int width, int height) override {
    ++lends;
    width = std::max(width, 2);
    height = std::max(height, 2);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < width; ++x) line[x] = qRgb(x * 255 / (width - 1), y * 255 / (height - 1), 140);
    }
    if (draw) draw(image);
    return image;
  }
  int subscribe(int64_t, std::function<void()> onFrame) override {
    listeners[++next] = std::move(onFrame);
    return next;
  }
  void unsubscribe(int id) override { listeners.erase(id); }
  // Paints over the ramp, as a test's compositor would draw the frame.
  std::function<void(QImage&)> draw;
  // A pass of the compositor: every listener hears of a new frame.
  void mark() {
    const auto now = listeners;
    for (const auto& [id, onFrame] : now)
      if (listeners.count(id)) onFrame();
  }
  std::map<int, std::function<void()>> listeners;
  int next = 0;
  int lends = 0;  // frames handed out
};

class WallScreenTest : public ::testing::Test {
 protected:
  void boot(const QJsonObject& seed, bool withFeed = true, bool failStart = false) {
    cloud = std::make_unique<FakeCloudProcess>(seed);
    client = std::make_unique<ApiClient>(secureStore(), cloud->origin());
    session = std::make_unique<Session>(client.get());
    runTask(session->signIn("op@example.test", "pw"));
    repository = std::make_unique<CamerasRepository>(client.get());
    video = std::make_unique<WallVideo>(
        64, false, 1.0,
        [this, failStart](int, std::function<void(int)> onTexture, bool, double) {
          auto made = std::make_unique<ScriptedEngine>();
          made->failStart = failStart;
          engine = made.get();
          texture = std::move(onTexture);
          return made;
        },
        [this](const QString& line) { logs.append(line); });
    wall =
        std::make_unique<WallController>(QString(), 64, 0, std::nullopt, std::nullopt,
                                         prefsStore(QStringLiteral("prefs_test.json")), repository.get(), video.get());
    if (withFeed) {
      feed = std::make_unique<AlertFeed>(
          [this]() -> QCoro::Task<QList<VavivizAlert>> {
            QList<VavivizAlert> copy = alerts;
            co_return copy;
          },
          [] {});
      runTask(feed->poll());
    }
    runTask(video->start());
    texture(2027);
    window.resize(1440, 900);
    screen = new WallScreen({session.get(), wall.get(), video.get(), feed.get(), false, nullptr, &textures}, &window);
    screen->setGeometry(window.rect());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  void load() {
    runTask(wall->load());
    settle();
  }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wall->busy(); }, 30000));
    QCoreApplication::processEvents();
  }
  void state(int i, const QString& phase, int attempt = 0, std::optional<int> retryMs = std::nullopt) {
    engine->events.publish(CameraStateEvent(serial(i), i - 1, phase, attempt, retryMs, std::nullopt));
    // As the compositor does, the wall texture is drawn with the camera's first picture.
    if (phase == QLatin1String("live")) drawWall(LiveReveal::kMarks);
  }
  // `passes` of the compositor, each heard once the view has followed what came before.
  void drawWall(int passes = 1) {
    for (int k = 0; k < passes; ++k) {
      QCoreApplication::processEvents();
      textures.mark();
    }
    QCoreApplication::processEvents();
  }
  void stats(int i) { engine->events.publish(StatsEvent(serial(i), 25, 1850, 1920, 1080)); }
  void shoot(const QString& name) {
    QCoreApplication::processEvents();
    const QString file = QStringLiteral(TVV_BUILD_DIR "/artifacts/") + name;
    QDir().mkpath(QFileInfo(file).absolutePath());
    window.grab().save(file);
  }
  WallView* view() const { return screen->wallView(); }
  // The tile showing camera i, or null.
  _Tile* tileOf(int i) const {
    for (int c = 0; c < view()->tileCount(); ++c)
      if (view()->tile(c)->fields().camera && view()->tile(c)->fields().camera->serial() == serial(i))
        return view()->tile(c);
    return nullptr;
  }

  ScopedStationFolders folders;
  std::unique_ptr<FakeCloudProcess> cloud;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<Session> session;
  std::unique_ptr<CamerasRepository> repository;
  std::unique_ptr<WallVideo> video;
  ScriptedEngine* engine = nullptr;
  std::function<void(int)> texture;
  std::unique_ptr<WallController> wall;
  std::unique_ptr<AlertFeed> feed;
  QList<VavivizAlert> alerts;
  RampTextures textures;
  QStringList logs;
  QWidget window;
  WallScreen* screen = nullptr;
};

TEST_F(WallScreenTest, TilesSitOnTheirCellsInEveryState) {
  boot(seedOf(devices(9)));
  EXPECT_EQ(screen->body(), WallScreen::Body::loading);
  shoot("wall_screen_loading.png");
  load();
  ASSERT_EQ(screen->body(), WallScreen::Body::wall);
  ASSERT_EQ(wall->layout().id, "9");
  ASSERT_EQ(view()->tileCount(), 9);
  ASSERT_NE(view()->textureLayer(), nullptr);
  EXPECT_EQ(view()->textureLayer()->textureId(), 2027);

  state(1, "live");
  stats(1);
  state(2, "live");
  state(3, "connecting", 3);
  state(4, "starting");
  state(5, "offline", 1, 4000);
  state(6, "authFailed");
  state(7, "reconnecting", 1, 1500);
  state(8, "error");
  QCoreApplication::processEvents();
  wall->select(serial(1));

  // Each tile covers its cell of the 16:9 box, which matches the compositor's cells, and says
  // its camera's state; checked again after a switch to "25" and back, where tiles that "25"
  // needed no more come back for "9".
  const auto checkTiles = [&] {
    const QRectF box = view()->boxRect();
    EXPECT_NEAR(box.width() / box.height(), 16.0 / 9.0, 0.01);
    for (int c = 0; c < 9; ++c) {
      const QRect placed(view()->swappable(c)->mapTo(view(), QPoint(0, 0)), view()->swappable(c)->size());
      const QRectF cell = view()->cellRect(c);
      EXPECT_TRUE(view()->swappable(c)->isVisible()) << c;
      EXPECT_NEAR(placed.left(), cell.left(), 1) << c;
      EXPECT_NEAR(placed.top(), cell.top(), 1) << c;
      EXPECT_NEAR(placed.right() + 1, cell.right(), 1) << c;
      EXPECT_NEAR(placed.bottom() + 1, cell.bottom(), 1) << c;
    }
    // Overlays no cell needs take no room on the wall (nor input, nor paints). (_Swappable has no
    // meta-object of its own: told apart by dynamic_cast.)
    QSet<const QWidget*> onCells;
    for (int c = 0; c < 9; ++c) onCells.insert(view()->swappable(c));
    for (const QWidget* w : view()->findChildren<QWidget*>())
      if (dynamic_cast<const _Swappable*>(w) && !onCells.contains(w)) {
        EXPECT_TRUE(!w->isVisible() || w->size().isEmpty()) << w->width() << "x" << w->height();
      }
    struct Expect {
      int camera;
      QString label;  // empty: live, no message
      std::optional<QString> detail;
    };
    const std::vector<Expect> table = {
        {1, "", std::nullopt},
        {3, "Connecting", "Attempt 3"},
        {4, "Starting video", std::nullopt},
        {5, "Camera offline", "Trying again in 4 s"},
        {6, "Password refused: reset the camera",
         "Hold its reset button about 10 seconds, then set it up again in the mobile app"},
        {7, "Reconnecting", "Trying again in 2 s"},
        {8, "Could not play", "It will be tried again"},
        {9, "Waiting to connect", std::nullopt},
    };
    for (const Expect& e : table) {
      SCOPED_TRACE(e.camera);
      _Tile* tile = tileOf(e.camera);
      ASSERT_NE(tile, nullptr);
      EXPECT_EQ(tile->stateDot(), nullptr);
      if (e.label.isEmpty()) {
        EXPECT_EQ(tile->message(), nullptr);
        continue;
      }
      ASSERT_NE(tile->message(), nullptr);
      EXPECT_EQ(tile->message()->label(), e.label);
      EXPECT_EQ(tile->message()->detail(), e.detail);
    }
    // Nothing hidden keeps animating.
    for (const ui::StatusDot* dot : view()->findChildren<ui::StatusDot*>())
      EXPECT_TRUE(!dot->pulsing() || dot->isVisible());
  };
  checkTiles();
  EXPECT_TRUE(tileOf(1)->fields().selected);
  // A live camera's cell shows the wall picture through its tile.
  const QImage shot = window.grab().toImage();
  const QPoint middle = view()->mapTo(&window, view()->cellRect(1).center().toPoint());
  EXPECT_GT(qBlue(shot.pixel(middle)), 100);
  shoot("wall_screen_tiles.png");

  // Layout "25": compact tiles, the picture still under the live ones.
  runTask(wall->chooseLayout(layoutById("25")));
  settle();
  ASSERT_EQ(view()->tileCount(), 25);
  EXPECT_TRUE(view()->tile(0)->fields().compact);
  EXPECT_NE(view()->tile(2)->stateDot(), nullptr);  // connecting: only a dot
  EXPECT_EQ(view()->tile(24)->fields().camera, std::nullopt);
  shoot("wall_screen_layout_25.png");

  runTask(wall->chooseLayout(layoutById("9")));
  settle();
  ASSERT_EQ(view()->tileCount(), 9);
  checkTiles();
  EXPECT_TRUE(tileOf(1)->fields().selected);
  shoot("wall_screen_tiles_again.png");
}

// A camera is live once its first picture reached the compositor, but the wall texture shows that
// picture only from a later pass (seconds later on a loaded machine). Until the texture has been
// drawn a few times since, the camera's tile keeps its look (its waiting words over its last
// picture, or the plain cover) and lets the wall be drawn under it, so that the compositor goes on
// drawing; only then does the wall show through. Not for longer than a few seconds, and again
// after a drop.
TEST_F(WallScreenTest, ACameraJustLiveKeepsItsCoverUntilTheWallShowsItsPicture) {
  boot(seedOf(devices(8)));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  for (int i = 1; i <= 4; ++i) state(i, "live");
  wall->goToPage(1);
  settle();
  wall->goToPage(0);
  settle();
  const auto live = [&](int i) {  // live, the compositor not having drawn since
    engine->events.publish(CameraStateEvent(serial(i), i - 1, "live", 0, std::nullopt, std::nullopt));
    QCoreApplication::processEvents();
  };
  // Whether a point of the tile away from its words shows on screen what the wall picture has there.
  const auto wallShows = [&](int i) {
    _Tile* tile = tileOf(i);
    const QPoint at(tile->width() / 6, tile->height() / 6);
    const QImage shot = window.grab().toImage();
    const QImage wall = view()->textureLayer()->grab().toImage();
    const QPoint inWindow = tile->mapTo(&window, at);
    return shot.pixel(inWindow) == wall.pixel(view()->textureLayer()->mapFrom(&window, inWindow));
  };
  const auto covered = [&](int i, const QString& label, bool lastPicture = true) {
    _Tile* tile = tileOf(i);
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->live());
    ASSERT_NE(tile->message(), nullptr);
    EXPECT_EQ(tile->message()->label(), label);
    EXPECT_EQ(tile->fields().picture.isNull(), !lastPicture);
    EXPECT_FALSE(wallShows(i));
  };
  const auto shows = [&](int i) {
    _Tile* tile = tileOf(i);
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->live());
    EXPECT_EQ(tile->message(), nullptr);
    EXPECT_TRUE(tile->fields().picture.isNull());
    EXPECT_TRUE(wallShows(i));
  };

  // Back from the other page: camera 1 was starting its video, camera 2 waits as it came back.
  state(1, "starting");
  QCoreApplication::processEvents();
  ASSERT_NE(tileOf(2)->message(), nullptr);
  const QString waits = tileOf(2)->message()->label();
  live(1);
  live(2);
  {
    SCOPED_TRACE("live, not drawn yet");
    covered(1, "Starting video");
    covered(2, waits);
  }
  shoot("tiles/live_before_drawn.png");
  // The view takes the wall frame under the covers: the compositor draws again only then.
  const int lent = textures.lends;
  textures.mark();
  ASSERT_TRUE(QTest::qWaitFor([&] { return textures.lends > lent; }, 10000));
  {
    SCOPED_TRACE("one pass, which may have begun before the picture came");
    covered(1, "Starting video");
    covered(2, waits);
  }
  drawWall(LiveReveal::kMarks - 1);
  {
    SCOPED_TRACE("drawn since");
    shows(1);
    shows(2);
  }
  shoot("tiles/live_drawn.png");

  // A camera that drops and is live again waits for the wall again.
  state(1, "reconnecting", 1, 900);
  QCoreApplication::processEvents();
  live(1);
  covered(1, "Reconnecting", false);
  drawWall(LiveReveal::kMarks);
  shows(1);

  // A wall that is not drawn any more holds no tile back for long.
  ASSERT_NE(tileOf(3)->message(), nullptr);
  const QString waits3 = tileOf(3)->message()->label();
  live(3);
  covered(3, waits3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tileOf(3)->live(); }, WallView::kRevealLimitMs + 10000));
  EXPECT_EQ(tileOf(3)->message(), nullptr);
}

// A camera that comes back to the wall (a page turned back) starts its video anew: until it plays,
// its tile shows the picture its cell had when it left, dimmed under its waiting words, rather than
// an empty cell. Not a camera that failed, and not one that was never live.
TEST_F(WallScreenTest, ACameraBackFromAnotherPageShowsItsLastPictureUntilItPlays) {
  boot(seedOf(devices(8)));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  for (int i = 1; i <= 3; ++i) state(i, "live");
  state(4, "connecting", 2);
  QCoreApplication::processEvents();
  wall->goToPage(1);
  settle();
  ASSERT_EQ(tileOf(1), nullptr);
  wall->goToPage(0);
  settle();

  // The ramp texture: red grows to the right, green downwards, blue is 140 everywhere.
  const auto centreOf = [](const QImage& picture) { return picture.pixel(picture.width() / 2, picture.height() / 2); };
  const QImage shot = window.grab().toImage();
  // A point of the tile away from its words.
  const auto coverAt = [&](int i) {
    _Tile* tile = tileOf(i);
    return QColor(shot.pixel(tile->mapTo(&window, QPoint(tile->width() / 6, tile->height() / 6))));
  };
  const struct {
    int camera;
    int red, green;  // of the middle of its picture, as its cell showed it; -1: no picture
  } table[] = {{1, 64, 64}, {2, 191, 64}, {3, 64, 191}, {4, -1, -1}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.camera);
    _Tile* tile = tileOf(row.camera);
    ASSERT_NE(tile, nullptr);
    ASSERT_NE(tile->message(), nullptr);
    EXPECT_TRUE(tile->message()->busy() || tile->message()->label() == "Waiting")
        << tile->message()->label().toStdString();
    if (row.red < 0) {
      EXPECT_TRUE(tile->fields().picture.isNull());
      EXPECT_LT(coverAt(row.camera).blue(), 20);  // the plain cover
      continue;
    }
    ASSERT_FALSE(tile->fields().picture.isNull());
    EXPECT_NEAR(qRed(centreOf(tile->fields().picture)), row.red, 3);
    EXPECT_NEAR(qGreen(centreOf(tile->fields().picture)), row.green, 3);
    // On screen: the picture, dimmed.
    EXPECT_GT(coverAt(row.camera).blue(), 40);
    EXPECT_LT(coverAt(row.camera).blue(), 100);
  }
  shoot("tiles/page_back_last_pictures.png");
  EXPECT_TRUE(tileOf(1)->holdsCover());

  // Waiting words over it until it plays; then its own pictures. A failure shows on the plain cover.
  state(1, "starting");
  QCoreApplication::processEvents();
  ASSERT_NE(tileOf(1)->message(), nullptr);
  EXPECT_EQ(tileOf(1)->message()->label(), "Starting video");
  EXPECT_FALSE(tileOf(1)->fields().picture.isNull());
  state(1, "live");
  QCoreApplication::processEvents();
  EXPECT_EQ(tileOf(1)->message(), nullptr);
  EXPECT_TRUE(tileOf(1)->fields().picture.isNull());
  EXPECT_FALSE(tileOf(1)->holdsCover()) << "a tile whose camera plays again keeps no cover";
  state(1, "reconnecting", 1, 900);  // its picture went with its return
  QCoreApplication::processEvents();
  EXPECT_TRUE(tileOf(1)->fields().picture.isNull());
  state(2, "offline", 1, 4000);
  QCoreApplication::processEvents();
  EXPECT_TRUE(tileOf(2)->fields().picture.isNull());
  EXPECT_FALSE(tileOf(3)->fields().picture.isNull());
}

// Two live cameras dragged onto each other trade cells. The engine moves one after the other by
// stopping its video at its cell and starting it at the new one, so for a while the wall picture
// shows the other camera, or the compositor's empty picture, at each of the two cells: the tiles
// show each camera's last picture at its new cell at once, and let the wall show through only once
// the wall shows that camera there.
TEST_F(WallScreenTest, SwappedLiveCamerasShowTheirPicturesAtTheirNewCellsAtOnce) {
  boot(seedOf(devices(4)));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  // The compositor: each cell shows the camera the engine has there, in a colour of its own; the
  // empty picture while none is there or its camera's move is under way (its video stopped).
  const QRgb empty = qRgb(40, 60, 120);
  const auto colourOf = [](const QString& camera) { return qRgb(220, 40 * camera.right(1).toInt(), 30); };
  QString moving;
  textures.draw = [&](QImage& frame) {
    frame = QImage(frame.size(), QImage::Format_RGBA8888);  // as the compositor lends its frames
    QPainter p(&frame);
    for (int cell = 0; cell < 4; ++cell) {
      QRgb colour = empty;
      for (int i = 1; i <= 4; ++i)
        if (video->wallSlotOf(serial(i)) == cell && serial(i) != moving) colour = colourOf(serial(i));
      p.fillRect(wallCellRect(wall->layout().layout, cell, QSizeF(frame.size())).toAlignedRect(), colour);
    }
  };
  for (int i = 1; i <= 4; ++i) state(i, "live");
  // What the screen shows inside cell `cell`, away from the tile's name and frame.
  const auto onScreen = [&](int cell) {
    _Tile* tile = view()->tile(cell);
    return QColor(window.grab().toImage().pixel(tile->mapTo(&window, QPoint(tile->width() / 4, tile->height() / 4))));
  };
  const auto near = [](const QColor& a, QRgb b) {
    return std::abs(a.red() - qRed(b)) <= 3 && std::abs(a.green() - qGreen(b)) <= 3 &&
           std::abs(a.blue() - qBlue(b)) <= 3;
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int cell = 0; cell < 4; ++cell) {
      const QColor shown = onScreen(cell);
      const QString camera = wall->tiles()[cell]->serial();
      EXPECT_FALSE(near(shown, empty)) << "cell " << cell << " shows the empty picture";
      EXPECT_TRUE(near(shown, colourOf(camera)))
          << "cell " << cell << " shows " << shown.name().toStdString() << ", not " << camera.toStdString();
    }
  };
  check("before");

  engine->hold = true;
  engine->take();
  const QRegularExpression move(QStringLiteral("^move\\((\\w+),"));
  const auto nextMove = [&] {
    // The engine takes the next command the wall sends, and answers it once the test says so.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !engine->held.isEmpty() || !wall->busy(); }, 10000));
    moving = engine->held.isEmpty() ? QString() : move.match(engine->lines.last()).captured(1);
  };
  view()->swappable(0)->_drop(serial(2));
  QCoreApplication::processEvents();
  ASSERT_EQ(wall->tiles()[0]->serial(), serial(2));
  ASSERT_EQ(wall->tiles()[1]->serial(), serial(1));
  nextMove();
  ASSERT_FALSE(moving.isEmpty()) << engine->lines.join(", ").toStdString();
  check("swapped, the engine not told yet");
  shoot("tiles/swap_under_way.png");
  int moves = 0;
  while (!engine->held.isEmpty()) {
    drawWall(LiveReveal::kMarks);
    check(qPrintable(QStringLiteral("moving %1").arg(moving)));
    engine->held.takeFirst().resolve();
    ++moves;
    nextMove();
    drawWall(LiveReveal::kMarks - 1);
    check(qPrintable(QStringLiteral("a move answered, the wall not drawn as often since")));
  }
  EXPECT_GE(moves, 2) << engine->take().join(", ").toStdString();
  engine->hold = false;
  settle();
  drawWall(LiveReveal::kMarks);
  check("done");
  shoot("tiles/swap_done.png");
  // The wall shows the two cameras at their new cells again: no picture of their own stays.
  for (int cell = 0; cell < 2; ++cell) {
    EXPECT_TRUE(view()->tile(cell)->live());
    EXPECT_TRUE(view()->tile(cell)->fields().still.isNull()) << cell;
  }
}

// A swapped camera whose new cell the wall leaves black keeps its last picture up to the limit,
// then shows it loading over that picture: never a see-through tile over a black cell. Once the
// wall draws there, the tile shows the wall.
TEST_F(WallScreenTest, AMovedCameraWhoseCellStaysBlackShowsItLoadingAfterTheLimit) {
  boot(seedOf(devices(4)));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  const auto colourOf = [](const QString& camera) { return qRgb(220, 40 * camera.right(1).toInt(), 30); };
  bool blackWhereMoved = false;
  textures.draw = [&](QImage& frame) {
    frame = QImage(frame.size(), QImage::Format_RGBA8888);
    QPainter p(&frame);
    // Each cell shows the camera the engine has there; the two swapped ones draw nothing (black).
    for (int cell = 0; cell < 4; ++cell) {
      QRgb colour = qRgb(0, 0, 0);
      for (int i = 1; i <= 4; ++i)
        if (video->wallSlotOf(serial(i)) == cell && !(blackWhereMoved && i <= 2)) colour = colourOf(serial(i));
      p.fillRect(wallCellRect(wall->layout().layout, cell, QSizeF(frame.size())).toAlignedRect(), colour);
    }
  };
  for (int i = 1; i <= 4; ++i) state(i, "live");
  ASSERT_TRUE(tileOf(1)->live() && tileOf(2)->live());

  engine->hold = true;
  engine->take();
  view()->swappable(0)->_drop(serial(2));
  QCoreApplication::processEvents();
  blackWhereMoved = true;
  engine->hold = false;
  while (!engine->held.isEmpty()) engine->held.takeFirst().resolve();
  settle();
  ASSERT_EQ(wall->tiles()[0]->serial(), serial(2));
  drawWall(2 * LiveReveal::kMarks);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(tileOf(i)->live());
    EXPECT_FALSE(tileOf(i)->fields().still.isNull()) << "its last picture until the wall draws it";
  }
  QTest::qWait(WallView::kRevealLimitMs + 500);
  drawWall();
  shoot("tiles/moved_cell_black_after_limit.png");
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    const _Tile* tile = tileOf(i);
    EXPECT_FALSE(tile->live()) << "a live tile over a black cell";
    const TileWords words = describe(tile->fields().status, *tile->fields().camera);
    EXPECT_TRUE(words.busy);
    EXPECT_EQ(words.label, QStringLiteral("Starting video"));
    EXPECT_FALSE(tile->fields().picture.isNull()) << "shown loading over its last picture";
    EXPECT_FALSE(tile->fields().wallBelow);
  }

  blackWhereMoved = false;
  drawWall(LiveReveal::kMarks);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(tileOf(i)->live());
    EXPECT_TRUE(tileOf(i)->fields().still.isNull());
  }
}

// A camera just live whose cell the wall still leaves black (the compositor draws nothing there
// until the camera's first decoded picture) keeps its look however often the wall is drawn, and at
// the limit shows it loading, over its last picture where one is kept: never a see-through tile
// over a black cell. One whose cell is drawn shows the wall as before.
TEST_F(WallScreenTest, ACameraJustLiveWhoseCellStaysBlackShowsItLoadingAfterTheLimit) {
  boot(seedOf(devices(8)));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  QSet<int> black;  // the cameras whose cells the compositor leaves black
  textures.draw = [&](QImage& frame) {
    QPainter p(&frame);
    for (int i : std::as_const(black))
      if (const auto slot = video->wallSlotOf(serial(i)))
        p.fillRect(wallCellRect(wall->layout().layout, *slot, QSizeF(frame.size())).toAlignedRect(), Qt::black);
  };
  for (int i = 1; i <= 4; ++i) state(i, "live");
  // Back from the other page, the cameras start again: their last pictures are kept.
  wall->goToPage(1);
  settle();
  wall->goToPage(0);
  settle();
  const struct {
    int camera;
    bool blackCell;
    const char* before;  // the state it had before it went live
  } table[] = {{1, true, "starting"}, {2, true, "connecting"}, {3, false, "starting"}};
  for (const auto& row : table) {
    if (row.blackCell) black.insert(row.camera);
    state(row.camera, row.before, 1);
    QCoreApplication::processEvents();
    engine->events.publish(CameraStateEvent(serial(row.camera), row.camera - 1, "live", 0, std::nullopt, std::nullopt));
  }
  drawWall(3 * LiveReveal::kMarks);
  for (const auto& row : table) {
    SCOPED_TRACE(row.camera);
    _Tile* tile = tileOf(row.camera);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->live(), !row.blackCell) << "the wall drawn, but not the camera's cell";
    EXPECT_EQ(tile->fields().picture.isNull(), !row.blackCell);
  }
  shoot("wall9/just_live_cell_black_before_limit.png");
  QTest::qWait(WallView::kRevealLimitMs + 500);
  drawWall();
  shoot("wall9/just_live_cell_black_after_limit.png");
  for (const auto& row : table) {
    SCOPED_TRACE(row.camera);
    const _Tile* tile = tileOf(row.camera);
    EXPECT_EQ(tile->live(), !row.blackCell) << "a live tile over a black cell";
    if (!row.blackCell) continue;
    const TileWords words = describe(tile->fields().status, *tile->fields().camera);
    EXPECT_TRUE(words.busy);
    EXPECT_EQ(words.label, QStringLiteral("Starting video"));
    EXPECT_FALSE(tile->fields().picture.isNull()) << "shown loading over its last picture";
  }

  // The wall draws them at last: after as many passes as any camera just live, they show the wall.
  black.clear();
  drawWall(LiveReveal::kMarks);
  for (const auto& row : table) {
    SCOPED_TRACE(row.camera);
    EXPECT_TRUE(tileOf(row.camera)->live());
    EXPECT_TRUE(tileOf(row.camera)->fields().picture.isNull());
  }
}

TEST_F(WallScreenTest, PasswordNotes) {
  QJsonArray rows = devices(3);
  rows[1] = device(2, false);
  boot(seedOf(rows));
  // Refused every time: the recorder's start-up re-applies the wall, which asks again.
  const QJsonObject refused{{"status", 500}};
  cloud->script("GET", "/v2/devices/d3/credentials", {refused, refused, refused, refused});
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->startedUp(); }, 10000));
  settle();
  ASSERT_NE(tileOf(2), nullptr);
  ASSERT_NE(tileOf(2)->message(), nullptr);
  EXPECT_EQ(tileOf(2)->message()->label(), "No video");
  EXPECT_EQ(tileOf(2)->message()->detail(), "No password is saved for this camera.\nSet it in the mobile app.");
  ASSERT_NE(tileOf(3)->message(), nullptr);
  EXPECT_EQ(tileOf(3)->message()->detail(), "Could not get this camera’s password.\nIt will be tried again.");
  EXPECT_EQ(tileOf(1)->fields().passwordProblem, std::nullopt);
  shoot("wall_screen_password_notes.png");
}

TEST_F(WallScreenTest, WheelZoomMagnifiesALiveCellAndTheBadgeRestoresIt) {
  boot(seedOf(devices(5)));
  load();
  state(1, "live");
  state(2, "starting");
  QCoreApplication::processEvents();
  auto wheel = [&](_Tile* tile, int dy) {
    const QPointF at(tile->width() / 2.0, tile->height() / 2.0);
    QWheelEvent e(at, tile->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QCoreApplication::sendEvent(tile, &e);
  };
  wheel(tileOf(2), 120);  // not live: nothing
  EXPECT_FALSE(screen->zoom()->zoomed(serial(2)));
  wheel(tileOf(1), -120);  // down from the whole picture: nothing stored
  EXPECT_FALSE(screen->zoom()->zoomed(serial(1)));
  wheel(tileOf(1), 120);
  EXPECT_EQ(screen->zoom()->of(serial(1)), (ZoomView{1.25, 0.5, 0.5}));
  QCoreApplication::processEvents();
  QWidget* badge = tileOf(1)->zoomBadge();
  ASSERT_NE(badge, nullptr);
  ASSERT_EQ(view()->zoomLayers()->cells().size(), 1);
  EXPECT_EQ(view()->zoomLayers()->cells()[0].rect, wallCellRect(Layout::g3x3, 0, view()->boxRect().size()));
  // A zoomed camera cannot be dragged.
  EXPECT_EQ(view()->swappable(0)->serial(), std::nullopt);
  shoot("wall_screen_zoom_badge.png");
  QTest::mouseClick(badge, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(screen->zoom()->zoomed(serial(1)));
  EXPECT_TRUE(view()->zoomLayers()->cells().isEmpty());
  EXPECT_EQ(view()->swappable(0)->serial(), serial(1));
}

TEST_F(WallScreenTest, TilesSelectEnlargeAndSwap) {
  boot(seedOf(devices(5)));
  load();
  engine->take();
  QTest::mouseClick(tileOf(2), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(wall->selected(), serial(2));
  EXPECT_EQ(screen->cameraRail(), nullptr);  // five cameras: one page, no list
  QTest::mouseDClick(tileOf(2), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(wall->layout().id, "1");
  ASSERT_TRUE(wall->zoomedFrom());
  // The enlarged camera is not a page of more: the list stays away.
  EXPECT_FALSE(screen->_rail());
  EXPECT_EQ(screen->cameraRail(), nullptr);
  EXPECT_EQ(view()->swappable(0)->serial(), std::nullopt);  // enlarged: no swapping
  wall->toggleZoom(*wall->tiles()[0]);
  settle();
  EXPECT_EQ(wall->layout().id, "9");
  // Camera 4 dropped onto camera 1's tile: they trade places.
  view()->swappable(0)->_drop(serial(4));
  settle();
  EXPECT_EQ(wall->tiles()[0]->serial(), serial(4));
  EXPECT_EQ(wall->tiles()[3]->serial(), serial(1));
}

TEST_F(WallScreenTest, NoticesInPlaceOfTheWall) {
  {
    boot(seedOf({}));
    load();
    EXPECT_EQ(screen->body(), WallScreen::Body::noCameras);
    auto* notice = dynamic_cast<_Notice*>(screen->bodyWidget());
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->title(), "No cameras on this account yet");
    shoot("wall_screen_no_cameras.png");
  }
  // A failed load offers "Try again", which loads again.
  cloud->script("GET", "/v2/devices",
                {QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "The cloud is resting."}}}}});
  load();
  ASSERT_EQ(screen->body(), WallScreen::Body::loadFailed);
  auto* notice = dynamic_cast<_Notice*>(screen->bodyWidget());
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->title(), "Could not load the cameras");
  EXPECT_EQ(notice->body(), "The cloud is resting.");
  shoot("wall_screen_load_failed.png");
  QTest::mouseClick(notice, Qt::LeftButton, {}, notice->actionRect().center().toPoint());
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->body() == WallScreen::Body::noCameras; }, 10000));
}

TEST_F(WallScreenTest, VideoThatCannotStartShowsItsNotice) {
  boot(seedOf(devices(2)), true, true);
  load();
  EXPECT_EQ(video->phase(), VideoPhase::failed);
  ASSERT_EQ(screen->body(), WallScreen::Body::videoFailed);
  EXPECT_EQ(dynamic_cast<_Notice*>(screen->bodyWidget())->title(), "Video could not start on this computer");
  shoot("wall_screen_video_failed.png");
}

TEST_F(WallScreenTest, TroubleBarRetriesAndChecks) {
  boot(seedOf(devices(3)));
  load();
  engine->take();
  state(1, "connecting", 1);
  state(2, "offline", 2, 8000);
  state(3, "authFailed");
  QCoreApplication::processEvents();

  wall->select(serial(1));  // still connecting: no bar
  EXPECT_EQ(screen->troubleBar(), nullptr);
  wall->select(serial(2));
  ASSERT_NE(screen->troubleBar(), nullptr);
  auto* retry = screen->troubleBar()->findChild<ui::BarButton*>("tryAgainNow");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(screen->troubleBar()->findChild<ui::BarButton*>("checkCamera")->label(), "Find out why");
  shoot("wall_screen_trouble_bar.png");
  retry->press();
  settle();
  EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 1)", "assign(slot 1, camera CAM02, high)"}));

  wall->select(serial(3));
  ASSERT_NE(screen->troubleBar(), nullptr);
  EXPECT_EQ(screen->troubleBar()->findChild<ui::BarButton*>("tryAgainNow"), nullptr);
  auto* check = screen->troubleBar()->findChild<ui::BarButton*>("checkCamera");
  EXPECT_EQ(check->label(), "How to reset it");
  check->press();
  EXPECT_EQ(screen->view(), VavivizView::help);
  EXPECT_EQ(screen->helpSerial(), serial(3));
  EXPECT_NE(dynamic_cast<HelpPage*>(screen->page()), nullptr);
  EXPECT_EQ(screen->troubleBar(), nullptr);  // it belongs to the wall body

  screen->_go(VavivizView::wall);
  screen->troubleBar()->findChild<ui::BarButton*>("closeTrouble")->press();
  EXPECT_EQ(wall->selected(), std::nullopt);
  EXPECT_EQ(screen->troubleBar(), nullptr);
}

// A camera that keeps failing to connect: its tile and the Help page's list say the same about it.
// One the cloud calls offline reads as offline from its first failed try on, with when the
// station tries again; one the cloud calls online keeps the connecting words on its tile, but once
// its retry failed as well, Help no longer calls it fine.
TEST_F(WallScreenTest, ACameraThatNeverConnectsIsNotCalledFine) {
  QJsonArray list = devices(5);
  QJsonObject park = device(5);
  park["online"] = false;
  list[4] = park;
  boot(seedOf(list));
  load();
  window.resize(1280, 720);
  screen->setGeometry(window.rect());
  for (int i = 1; i <= 3; ++i) {
    state(i, "live");
    stats(i);
  }
  const QString fine = "All 5 look fine. Click one to check it anyway.";
  const QString oneTroubled = "1 of 5 is not playing. Click one to find out why.";
  const struct {
    int camera;  // 4: Aisle 3, online in the cloud; 5: Car park, offline in the cloud
    const char* phase;
    int attempt;
    std::optional<int> retryMs;
    QString label;
    std::optional<QString> detail;
    QString helpWords;
    bool troubled;
    const char* picture;
  } rows[] = {
      {5, "connecting", 0, std::nullopt, "Connecting", std::nullopt, "Connecting", false, nullptr},
      {5, "reconnecting", 1, 4000, "Camera offline", "Trying again in 4 s", "Not playing", true, nullptr},
      {5, "queued", 1, std::nullopt, "Camera offline", "Trying again now", "Not playing", true, nullptr},
      {5, "connecting", 6, std::nullopt, "Camera offline", "Trying again now", "Not playing", true, "offline_cloud"},
      {5, "reconnecting", 6, 30000, "Camera offline", "Trying again in 30 s", "Not playing", true, nullptr},
      {4, "connecting", 1, std::nullopt, "Connecting", std::nullopt, "Connecting", false, nullptr},
      {4, "reconnecting", 1, 2000, "Reconnecting", "Trying again in 2 s", "Connecting", false, nullptr},
      {4, "connecting", 2, std::nullopt, "Connecting", "Attempt 2", "Connecting", true, "online_cloud"},
      {4, "reconnecting", 3, 8000, "Reconnecting", "Trying again in 8 s", "Connecting", true, nullptr},
      {4, "authenticating", 3, std::nullopt, "Signing in to the camera", std::nullopt, "Connecting", false, nullptr},
  };
  const QString pictures = QStringLiteral(TVV_BUILD_DIR "/artifacts/words");
  QDir().mkpath(pictures);
  for (const auto& row : rows) {
    const std::string trace = std::to_string(row.camera) + " " + row.phase + " " + std::to_string(row.attempt);
    SCOPED_TRACE(trace);
    state(row.camera == 4 ? 5 : 4, "live");
    state(row.camera, row.phase, row.attempt, row.retryMs);
    settle();
    _Tile* tile = tileOf(row.camera);
    ASSERT_NE(tile, nullptr);
    ASSERT_NE(tile->message(), nullptr);
    EXPECT_EQ(tile->message()->label(), row.label);
    EXPECT_EQ(tile->message()->detail(), row.detail);
    if (row.picture) window.grab().save(pictures + QStringLiteral("/tile_%1_1280.png").arg(row.picture));

    screen->_go(VavivizView::help);
    auto* help = dynamic_cast<HelpPage*>(screen->page());
    ASSERT_NE(help, nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(page_test::shows(help, row.troubled ? oneTroubled : fine));
    EXPECT_TRUE(page_test::shows(help, row.helpWords));
    if (row.picture) window.grab().save(pictures + QStringLiteral("/help_%1_1280.png").arg(row.picture));
    screen->_go(VavivizView::wall);
    settle();
  }
}

TEST_F(WallScreenTest, WallModeShowsOnlyTheWallWithItsHint) {
  boot(seedOf(devices(4)));
  load();
  state(1, "live");
  runTask(screen->_setWallMode(true));
  EXPECT_TRUE(screen->wallMode());
  EXPECT_FALSE(screen->topBar()->isVisible());
  ASSERT_NE(screen->wallModeHint(), nullptr);
  EXPECT_TRUE(screen->wallModeHint()->visible());
  const QRect hint = screen->wallModeHint()->geometry();
  const QWidget* main = screen->wallModeHint()->parentWidget();
  EXPECT_EQ(main->width() - hint.right() - 1, 14);
  EXPECT_EQ(main->height() - hint.bottom() - 1, 12);
  // An alert opened meanwhile waits for the end of wall mode.
  screen->_showAlert(VavivizAlert("a1", "person", serial(1), QDateTime::currentDateTime()));
  EXPECT_EQ(screen->alertViewer(), nullptr);
  shoot("wall_screen_wall_mode.png");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->wallModeHint()->visible(); }, 15000));

  // Escape closes that alert first, then leaves wall mode.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(screen, &escape);
  EXPECT_FALSE(screen->alert().has_value());
  EXPECT_TRUE(screen->wallMode());
  QCoreApplication::sendEvent(screen, &escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->wallMode(); }, 5000));
  EXPECT_TRUE(screen->topBar()->isVisible());
  EXPECT_EQ(screen->wallModeHint(), nullptr);
  EXPECT_EQ(screen->alertViewer(), nullptr);
}

TEST_F(WallScreenTest, LeavingWallModeGivesTheWindowBackItsState) {
  boot(seedOf(devices(2)));
  load();
  for (const bool maximised : {false, true, false}) {
    SCOPED_TRACE(maximised);
    if (maximised)
      window.showMaximized();
    else
      window.showNormal();
    QCoreApplication::processEvents();
    const Qt::WindowStates before = window.windowState();
    runTask(screen->_setWallMode(true));
    EXPECT_TRUE(window.isFullScreen());
    runTask(screen->_setWallMode(false));
    EXPECT_FALSE(window.isFullScreen());
    EXPECT_EQ(window.isMaximized(), maximised);
    EXPECT_EQ(window.windowState(), before);
  }
}

TEST_F(WallScreenTest, TheStartInWallModeSettingEntersWallMode) {
  prefsStore().write("twk_vaviviz_start_wall", "1");
  boot(seedOf(devices(1)));
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->wallMode(); }, 10000));
}

TEST_F(WallScreenTest, PagesAlertsAndNamedCameras) {
  boot(seedOf(devices(12)));
  load();
  const std::vector<std::pair<VavivizView, std::function<bool(QWidget*)>>> pages = {
      {VavivizView::activity, [](QWidget* w) { return dynamic_cast<ActivityPage*>(w) != nullptr; }},
      {VavivizView::nerin, [](QWidget* w) { return dynamic_cast<NerinPage*>(w) != nullptr; }},
      {VavivizView::reports, [](QWidget* w) { return dynamic_cast<ReportsPage*>(w) != nullptr; }},
      {VavivizView::help, [](QWidget* w) { return dynamic_cast<HelpPage*>(w) != nullptr; }},
      {VavivizView::recordings, [](QWidget* w) { return w != nullptr; }},
  };
  // The status bar's hint is about the wall: it shows there and under no page.
  EXPECT_EQ(_StatusBar::words(screen->statusBar()->right()), _StatusBar::hint());
  for (const auto& [v, isPage] : pages) {
    SCOPED_TRACE(toString(v).toStdString());
    screen->_go(v);
    EXPECT_EQ(screen->view(), v);
    EXPECT_TRUE(isPage(screen->page()));
    EXPECT_EQ(screen->wallView(), nullptr);
    EXPECT_EQ(_StatusBar::words(screen->statusBar()->right()), QString());
  }
  shoot("wall_screen_recordings_place.png");
  EXPECT_EQ(toString(VavivizView::nerin), "VavivizView.nerin");

  // A camera named on a page: back to the wall, selected, on its page.
  runTask(wall->chooseLayout(layoutById("4")));
  screen->_showNamed("Garden");
  settle();
  EXPECT_EQ(screen->view(), VavivizView::wall);
  EXPECT_EQ(wall->selected(), serial(9));
  EXPECT_EQ(wall->page(), 2);
  screen->_go(VavivizView::activity);
  screen->_showNamed("Nobody");
  EXPECT_EQ(screen->view(), VavivizView::activity);
  screen->_go(VavivizView::wall);

  // A fresh alert: a banner and a lit tile; the panel clears the unseen count.
  alerts = {VavivizAlert("a1", "person", serial(9), QDateTime::currentDateTime())};
  runTask(feed->poll());
  QCoreApplication::processEvents();
  EXPECT_EQ(feed->unseen(), 1);
  ASSERT_NE(screen->banners(), nullptr);
  EXPECT_TRUE(tileOf(9)->fields().alert.has_value());
  screen->_toggleAlerts();
  EXPECT_TRUE(screen->alertsOpen());
  EXPECT_NE(screen->alertsPanel(), nullptr);
  EXPECT_EQ(feed->unseen(), 0);
  screen->_showAlert(alerts[0]);
  ASSERT_NE(screen->alertViewer(), nullptr);
  shoot("wall_screen_alerts.png");
  screen->_closeAlert();
  EXPECT_EQ(screen->alertViewer(), nullptr);
  screen->_toggleAlerts();
  EXPECT_EQ(screen->alertsPanel(), nullptr);
}

// The alert viewer closes itself from its own buttons and keys, while their handlers run: clicked
// through the real widgets, each way closes it and nothing of it is used once it is gone.
TEST_F(WallScreenTest, TheAlertViewerClosesFromItsOwnButtonsAndKeys) {
  boot(seedOf(devices(12)));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  const VavivizAlert alert("a1", "person", serial(9), QDateTime::currentDateTime());
  const auto buttonOf = [](AlertViewer* viewer, const QString& label, const QString& tooltip) -> ui::BarButton* {
    for (auto* b : viewer->findChildren<ui::BarButton*>())
      if ((!label.isEmpty() && b->label() == label) || (!tooltip.isEmpty() && b->toolTip() == tooltip)) return b;
    return nullptr;
  };
  struct Way {
    const char* name;
    std::function<void(AlertViewer*)> close;
    bool toTheCamera;
  };
  const Way ways[] = {
      {"See the camera live",
       [&](AlertViewer* v) {
         ui::BarButton* live = buttonOf(v, "See the camera live", {});
         ASSERT_NE(live, nullptr);
         QTest::mouseClick(live, Qt::LeftButton, {}, QPoint(6, 6));
       },
       true},
      {"Close button",
       [&](AlertViewer* v) {
         ui::BarButton* close = buttonOf(v, {}, "Close (Esc)");
         ASSERT_NE(close, nullptr);
         QTest::mouseClick(close, Qt::LeftButton, {}, QPoint(6, 6));
       },
       false},
      {"Escape", [](AlertViewer* v) { QTest::keyClick(v, Qt::Key_Escape); }, false},
      {"Click beside the card", [](AlertViewer* v) { QTest::mouseClick(v, Qt::LeftButton, {}, QPoint(3, 3)); }, false},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    screen->_go(VavivizView::activity);
    wall->select(std::nullopt);
    screen->_showAlert(alert);
    QPointer<AlertViewer> viewer = screen->alertViewer();
    ASSERT_NE(viewer, nullptr);
    QCoreApplication::processEvents();
    way.close(viewer);
    EXPECT_EQ(screen->alertViewer(), nullptr);
    EXPECT_FALSE(screen->alert().has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.isNull(); }, 5000));
    if (!way.toTheCamera) continue;
    settle();
    EXPECT_EQ(screen->view(), VavivizView::wall);
    EXPECT_TRUE(QTest::qWaitFor([&] { return wall->selected() == serial(9); }, 10000));
    EXPECT_EQ(wall->page(), 2);
  }
  shoot("wall_screen_alert_to_live.png");
}

TEST_F(WallScreenTest, TheRecorderStartsUpAfterTheFirstLoadAndKeepsItsCamerasConnected) {
  // Left by an earlier run: a recording file too small to hold a picture, and an always-record
  // camera that the wall cannot show on its first page of four.
  const QString leftover = LocalRecorder::defaultEngineFolder() + "/CAM02/20260305/20260305090730_000.mp4.zr";
  QDir().mkpath(QFileInfo(leftover).path());
  {
    QFile file(leftover);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(100, 'x'));
  }
  prefsStore().write("twk_vaviviz_record_keep", serial(5));
  prefsStore(QStringLiteral("prefs_test.json")).write("twk_vaviviz_layout", "4");
  boot(seedOf(devices(5)));
  LocalRecorder* recorder = screen->recorder();
  ASSERT_NE(recorder, nullptr);
  ASSERT_NE(screen->copier(), nullptr);
  ASSERT_TRUE(wall->holds);
  ASSERT_TRUE(video->pauseRecording);
  ASSERT_TRUE(video->resumeRecording);
  // Nothing is swept while the first load runs.
  QCoreApplication::processEvents();
  EXPECT_FALSE(screen->startedUp());
  EXPECT_TRUE(QFile::exists(leftover));

  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->startedUp(); }, 10000));
  EXPECT_FALSE(QFile::exists(leftover));
  EXPECT_TRUE(recorder->keeps(serial(5)));
  EXPECT_EQ(wall->holds().kept, QSet<QString>{serial(5)});
  settle();
  ASSERT_EQ(wall->layout().id, "4");
  // The always-record camera is kept connected off the wall, and recorded once it is live.
  EXPECT_TRUE(engine->lines.contains("assign(slot 63, camera CAM05, high, offscreen)"))
      << engine->lines.join('\n').toStdString();
  engine->take();
  state(5, "live");
  EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->since(serial(5)).has_value(); }, 10000));
  EXPECT_TRUE(engine->lines.contains("record(CAM05, true)")) << engine->lines.join('\n').toStdString();

  // A camera recorded by hand shows the mark on its tile, and loses it when stopped.
  state(1, "live");
  QCoreApplication::processEvents();
  EXPECT_EQ(tileOf(1)->recordingMark(), nullptr);
  EXPECT_EQ(runTask(recorder->start(*wall->tiles()[0])), std::nullopt);
  QCoreApplication::processEvents();
  EXPECT_NE(tileOf(1)->recordingMark(), nullptr);
  EXPECT_EQ(wall->holds().busy, QSet<QString>{serial(1)});  // recorded by hand
  shoot("wall_screen_recording_mark.png");
  runTask(recorder->stop(serial(1)));
  QCoreApplication::processEvents();
  EXPECT_EQ(tileOf(1)->recordingMark(), nullptr);

  // Gone with the screen: the wall's holds and the video's hooks.
  delete screen;
  screen = nullptr;
  EXPECT_FALSE(wall->holds);
  EXPECT_FALSE(video->pauseRecording);
  EXPECT_FALSE(video->resumeRecording);
}

// Turning "Always record" on for a live camera on a wall of nine: the wall switches it to high
// quality, and its recording begins only once the camera has answered that, whatever the camera's
// statistics do meanwhile (a recording begun before would hold pictures of the old size and be cut
// into a short file of its own when the new size comes).
TEST_F(WallScreenTest, AlwaysRecordBeginsAfterTheCamerasQualityChange) {
  prefsStore(QStringLiteral("prefs_test.json")).write("twk_vaviviz_layout", "9");
  boot(seedOf(devices(4)));
  LocalRecorder* recorder = screen->recorder();
  ASSERT_NE(recorder, nullptr);
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->startedUp(); }, 10000));
  settle();
  state(1, "live");
  stats(1);
  QCoreApplication::processEvents();
  engine->take();

  engine->hold = true;
  QCoro::Task<> keeping = recorder->setKeep(*wall->tiles()[0], true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->lines.contains("setQuality(CAM01, high)"); }, 10000))
      << engine->lines.join('\n').toStdString();
  for (int n = 0; n < 5; ++n) {
    stats(1);
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(engine->lines.contains("record(CAM01, true)")) << engine->lines.join('\n').toStdString();
  engine->release();
  runTask(std::move(keeping));
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->since(serial(1)).has_value(); }, 10000));
  const qsizetype quality = engine->lines.indexOf("setQuality(CAM01, high)");
  const qsizetype record = engine->lines.indexOf("record(CAM01, true)");
  EXPECT_TRUE(quality >= 0 && record > quality) << engine->lines.join('\n').toStdString();
  runTask(recorder->setKeep(*wall->tiles()[0], false), 60000);
}

TEST_F(WallScreenTest, ASelectedLiveCameraGetsItsControls) {
  boot(seedOf(devices(4)));
  load();
  state(1, "live");
  stats(1);
  state(2, "connecting", 1);
  engine->infos[serial(1)] = {{"firmware", "3.1.4"},   {"battery", "87"}, {"card", "1"},       {"cardTotalMb", "29819"},
                              {"cardFreeMb", "10000"}, {"viewers", "1"},  {"opticalZoom", "0"}};
  engine->settings[serial(1)] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  QCoreApplication::processEvents();
  // Still connecting: nothing; live: the panel at the bottom of the wall.
  wall->select(serial(2));
  EXPECT_EQ(screen->cameraControls(), nullptr);
  QTest::mouseClick(tileOf(1), Qt::LeftButton, {}, QPoint(20, 20));
  ASSERT_EQ(wall->selected(), serial(1));
  CameraControls* controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->camera().name(), "Front door");
  EXPECT_EQ(controls->groups(), (QStringList{"MOVE · HOLD", "ZOOM", "SOUND", "SAVE TO THIS PC", "THIS CAMERA"}));
  QCoreApplication::processEvents();
  const QRect placed = controls->geometry();
  EXPECT_EQ(screen->bodyWidget()->height() - placed.bottom() - 1, 16);
  EXPECT_NEAR(placed.center().x(), screen->bodyWidget()->width() / 2, 1);
  shoot("camera_controls.png");

  // Zoomed digitally: the title and the tile's badge.
  controls->button("zoomIn")->press();
  QCoreApplication::processEvents();
  EXPECT_EQ(controls->groups()[1], "ZOOM · 1.5×");
  EXPECT_NE(tileOf(1)->zoomBadge(), nullptr);
  controls->_say(QStringLiteral("Picture saved in Pictures › Tarnwick Vaviviz"));
  QCoreApplication::processEvents();
  shoot("camera_controls_message.png");

  // Details and settings above the bar.
  controls->button("details")->press();
  ASSERT_NE(controls->details(), nullptr);
  ASSERT_NE(controls->settingsCard(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->settings().has_value(); }, 10000));
  EXPECT_EQ(controls->details()->rows().value(1), (QPair<QString, QString>{"Picture", "1920 × 1080 · 25 fps"}));
  QCoreApplication::processEvents();
  QTest::qWait(50);
  shoot("camera_controls_settings.png");
  // Beside the cards the wall takes the pointer; on them the panel does.
  EXPECT_FALSE(controls->mask().contains(QPoint(2, 2)));
  EXPECT_TRUE(controls->mask().contains(controls->details()->geometry().center()));
  EXPECT_TRUE(controls->mask().contains(controls->button("close")->mapTo(controls, QPoint(3, 3))));

  // Enlarge and back; close puts the panel away.
  controls->button("enlarge")->press();
  settle();
  EXPECT_EQ(wall->layout().id, "1");
  ASSERT_NE(screen->cameraControls(), nullptr);
  EXPECT_EQ(screen->cameraControls()->button("enlarge")->label(), "Back to wall");
  screen->cameraControls()->button("enlarge")->press();
  settle();
  screen->cameraControls()->button("close")->press();
  EXPECT_EQ(wall->selected(), std::nullopt);
  EXPECT_EQ(screen->cameraControls(), nullptr);
}

// The enlarged camera fills the wall down to its bottom, where its controls float in one row (the
// least used show only their icon where the room is short, and say what they do when pointed at):
// the panel hides only the picture's lowest part, and the camera's name and state dot sit just
// above the bar, clear of the cards of its settings too, at both screen sizes.
TEST_F(WallScreenTest, TheEnlargedCamerasNameSitsAboveItsControls) {
  boot(seedOf(devices(4)));
  load();
  engine->settings[serial(1)] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  state(1, "live");
  stats(1);
  QCoreApplication::processEvents();
  wall->select(serial(1));
  QCoreApplication::processEvents();
  ASSERT_NE(screen->cameraControls(), nullptr);
  screen->cameraControls()->button("enlarge")->press();
  settle();
  ASSERT_EQ(wall->layout().id, "1");
  // Enlarging leaves the camera list away; opened by hand, it narrows the wall beside the bar.
  EXPECT_FALSE(screen->_rail());
  screen->topBar()->railSwitch()->press();
  ASSERT_TRUE(screen->_rail());
  QWidget* body = screen->bodyWidget();
  const auto at = [&](const QWidget* w) { return QRect(w->mapTo(body, QPoint()), w->size()); };
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    for (const bool open : {false, true}) {
      SCOPED_TRACE(
          QStringLiteral("%1 wide, settings %2").arg(size.width()).arg(open ? "open" : "closed").toStdString());
      window.resize(size);
      screen->setGeometry(window.rect());
      CameraControls* controls = screen->cameraControls();
      ASSERT_NE(controls, nullptr);
      if (controls->open() != open) controls->button("details")->press();
      if (open) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->settings().has_value(); }, 10000));
      }
      // The rail's slide over, the panel placed after it.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            for (auto* slide : screen->findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly))
              if (slide->state() == QAbstractAnimation::Running) return false;
            return true;
          },
          5000));
      QTest::qWait(50);
      shoot(QStringLiteral("wall_enlarged_controls_%1%2.png").arg(size.width()).arg(open ? "_settings" : ""));
      _Tile* tile = tileOf(1);
      ASSERT_NE(tile, nullptr);
      const QRect picture = at(tile);
      const QRect bar = controls->barGeometry().translated(controls->pos());
      // One row: the first and the last controls hang from the same line.
      const auto top = [&](const char* name) { return at(controls->control(name)).top(); };
      EXPECT_EQ(top("listen"), top("enlarge"));
      EXPECT_EQ(top("picture"), top("close"));
      EXPECT_EQ(controls->shortOfRoom(), size.width() < 1920);
      for (const char* name : {"left", "up", "down", "right", "zoomOut", "zoomIn", "listen", "talk", "picture",
                               "record", "always", "pictures", "enlarge", "details", "close"}) {
        QWidget* control = controls->control(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_TRUE(bar.contains(at(control))) << name;
        if (ui::BarButton* button = controls->button(name); button && button->label().isEmpty()) {
          EXPECT_FALSE(button->toolTip().isEmpty()) << name;
        }
      }
      EXPECT_LE(picture.bottom() - bar.top(), picture.height() / 6) << "the bar hides too much of the picture";
      // The name on the picture, clear of the bar; its words (at its left) clear of the cards.
      ASSERT_TRUE(tile->nameBarShown());
      const QRect name(tile->mapTo(body, tile->nameBarRect().topLeft()), tile->nameBarRect().size());
      EXPECT_TRUE(picture.contains(name));
      EXPECT_FALSE(name.intersects(bar));
      const QRect words(name.topLeft(), QSize(std::min(name.width(), 200), name.height()));
      for (QWidget* card :
           {static_cast<QWidget*>(controls->details()), static_cast<QWidget*>(controls->settingsCard())})
        if (card) {
          EXPECT_FALSE(words.intersects(at(card)));
        }
    }
  }
  // Back on the wall of four, with the panel put away, the names sit at the tiles' feet again.
  screen->cameraControls()->button("enlarge")->press();
  settle();
  screen->cameraControls()->button("close")->press();
  QCoreApplication::processEvents();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(tileOf(i)->hiddenBelow(), 0) << i;
}

// Names and words from the cloud or a camera are shown as written, never read as markup: no label
// of the screen takes such text as HTML.
TEST_F(WallScreenTest, CloudTextIsShownAsWritten) {
  const QString hostile = QStringLiteral("<b>x</b><img src=\"file:///nowhere/y.png\">");
  QJsonArray rows = devices(3);
  QJsonObject first = rows[0].toObject();
  first["name"] = hostile;
  rows[0] = first;
  QJsonObject seed = seedOf(rows);
  seed["sites"] = QJsonArray{QJsonObject{{"id", "s1"}, {"name", hostile}}};
  boot(seed);
  load();
  const auto markupLabels = [&] {
    QStringList out;
    for (const QLabel* l : window.findChildren<QLabel*>())
      if (l->text().contains(QLatin1String("<b>")) &&
          (l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()))))
        out << l->objectName() + ": " + l->text();
    return out;
  };

  // The selected camera's panel: its name, and a message quoting a camera's words.
  state(1, "live");
  QTest::mouseClick(tileOf(1), Qt::LeftButton, {}, QPoint(20, 20));
  CameraControls* controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  controls->_say(hostile + QStringLiteral(" could not save the picture."));
  QCoreApplication::processEvents();
  auto* name = controls->findChild<QLabel*>("cameraName");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->text().startsWith("<b>x</b>")) << name->text().toStdString();
  EXPECT_EQ(markupLabels(), QStringList());
  shoot("wall_screen_cloud_text.png");

  // An alert of that camera, open.
  screen->_showAlert(VavivizAlert("a1", hostile, serial(1), QDateTime::currentDateTime()));
  ASSERT_NE(screen->alertViewer(), nullptr);
  QCoreApplication::processEvents();
  EXPECT_EQ(markupLabels(), QStringList());
  shoot("wall_screen_cloud_text_alert.png");
  screen->_closeAlert();

  // With more than one page the rail shows; its words for a search that finds nothing quote it.
  runTask(wall->chooseLayout(layoutById("1")));
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->cameraRail() != nullptr; }, 5000));
  screen->cameraRail()->search()->setText("<i>nobody</i>");
  QCoreApplication::processEvents();
  const auto* empty = window.findChild<QLabel*>("railEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->text().contains("<i>nobody</i>"));
  EXPECT_EQ(markupLabels(), QStringList());
  EXPECT_NE(empty->textFormat(), Qt::RichText);
  EXPECT_FALSE(empty->textFormat() == Qt::AutoText && Qt::mightBeRichText(empty->text()));
  shoot("wall_screen_cloud_text_rail.png");
}

TEST_F(WallScreenTest, NoCopierWithoutTheRightToReadVideos) {
  boot(seedOf(devices(2), QJsonObject{{"permissions", QJsonArray{"devices:*"}}}));
  ASSERT_NE(screen->recorder(), nullptr);
  EXPECT_EQ(screen->copier(), nullptr);
  // The sweep and restore still run, also after a failed first load.
  cloud->script("GET", "/v2/devices", {QJsonObject{{"status", 503}}});
  load();
  ASSERT_EQ(screen->body(), WallScreen::Body::loadFailed);
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->startedUp(); }, 10000));
}

// Today's clips of camera 1 in the cloud, as real MP4 files (`file`; the two-second clip when
// empty).
QJsonObject withClips(QJsonObject seed, QString file = {}) {
  if (file.isEmpty()) file = rec_test::media().clip;
  seed["media"] = QJsonObject{{"clips/a.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", file}}},
                              {"clips/b.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", file}}},
                              {"clips/c.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", file}}}};
  seed["events"] = QJsonArray{rec_test::event("e1", serial(1), rec_test::at(9, 0), "clips/a.mp4"),
                              rec_test::event("e2", serial(1), rec_test::at(9, 7, 30), "clips/b.mp4"),
                              rec_test::event("e3", serial(1), rec_test::at(9, 30), "clips/c.mp4")};
  return seed;
}

// Ten minutes: a clip that plays on longer than any test looks at it, so it never ends and moves
// on to the next by itself meanwhile, however slowly the test runs.
QString longClip() {
  static const QString path = [] {
    const QString file = rec_test::media().dir.filePath("long.mp4");
    runTool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=320x240:r=5:d=600", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50", file});
    return file;
  }();
  return path;
}

TEST_F(WallScreenTest, TheRecordingsPagePlaysInTheClipPlayerAndRemovalMovesOn) {
  ui::initVideoKit();
  boot(withClips(seedOf(devices(2)), longClip()));
  load();
  screen->_go(VavivizView::recordings);
  QPointer<RecordingsPage> page = dynamic_cast<RecordingsPage*>(screen->page());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->clips() && page->clips()->size() == 3; }, 20000));
  ASSERT_NE(page->dayTimeline(), nullptr);
  page->dayTimeline()->_tap(serial(1), double(QTime(0, 0).secsTo(QTime(9, 7, 40))) / 86400);
  ASSERT_TRUE(screen->clip());
  EXPECT_EQ(screen->clip()->id, "e2");
  EXPECT_EQ(screen->clips().size(), 3);
  ClipPlayer* player = screen->clipPlayer();
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->geometry(), screen->page()->geometry());
  EXPECT_TRUE(player->headerText().contains("Front door"));
  EXPECT_TRUE(page->dayTimeline()->rowPlaying(DayTimeline::rows(*page->clips())[0]));
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->position() > 0; }, 30000));
  shoot("wall_screen_clip_player.png");

  // A failed removal keeps the clip and says why.
  cloud->script("DELETE", "/v2/events/e2",
                {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Storage is busy."}}}}});
  runTask(player->_delete());
  EXPECT_EQ(player->note(), "Storage is busy.");
  EXPECT_EQ(screen->clip()->id, "e2");

  // Removing one in the middle shows the clip that took its place; the page is made anew.
  const int key = screen->recordingsKey();
  runTask(player->_delete());
  EXPECT_EQ(cloud->requests("DELETE", "/v2/events/e2").size(), 2);
  ASSERT_TRUE(screen->clip());
  EXPECT_EQ(screen->clip()->id, "e3");
  EXPECT_EQ(screen->clips().size(), 2);
  EXPECT_EQ(screen->recordingsKey(), key + 1);
  EXPECT_EQ(screen->memory()->clips->size(), 2);
  EXPECT_TRUE(page.isNull());
  ASSERT_NE(dynamic_cast<RecordingsPage*>(screen->page()), nullptr);
  // Removing the last of the list shows the one before; removing the only one closes the player.
  runTask(screen->clipPlayer()->_delete());
  EXPECT_EQ(screen->clip()->id, "e1");
  runTask(screen->clipPlayer()->_delete());
  EXPECT_FALSE(screen->clip());
  EXPECT_EQ(screen->clipPlayer(), nullptr);
}

// "Open folder" of This PC: the page says what came of it, with the folder, in a line that reads
// whole; the next pick takes the line away. An opener that ends well may have shown nothing (no
// desktop session), so that outcome is said too rather than the line just going.
TEST_F(WallScreenTest, OpenFolderSaysWhatCameOfItOnTheRecordingsPage) {
  boot(seedOf(devices(2)));
  load();
  screen->_go(VavivizView::recordings);
  QPointer<RecordingsPage> page = dynamic_cast<RecordingsPage*>(screen->page());
  ASSERT_NE(page, nullptr);
  page->_pickSource(RecSource::pc);
  page->_pickCamera(wall->allCameras().first());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->clips().has_value(); }, 20000));
  const QString folder = screen->recorder()->folderOf(wall->allCameras().first());
  const struct {
    const char* name;
    bool present;
    int exitCode;
    QString said;
  } openers[] = {{"opened", true, 0, openedFolderWords(folder)},
                 {"failed", true, 1, noOpenerWords(folder)},
                 {"no_opener", false, 0, noOpenerWords(folder)}};
  for (const auto& o : openers) {
    ui::BarButton* open = nullptr;
    for (ui::BarButton* b : page->findChildren<ui::BarButton*>())
      if (b->label() == "Open folder") open = b;
    ASSERT_NE(open, nullptr) << o.name;
    {
      page_test::FakeOpener opener(o.present, o.exitCode);
      open->press();
      if (o.present) {
        ASSERT_TRUE(opener.waitFor(1)) << o.name;
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return page->note() && page->note() != openingFolderWords(); }, 10000))
          << o.name;
    }
    EXPECT_TRUE(QFileInfo(folder).isDir()) << o.name;
    ASSERT_EQ(page->note(), o.said) << o.name;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* note = page->findChild<QLabel*>("folderNote");
    ASSERT_NE(note, nullptr) << o.name;
    EXPECT_EQ(note->text(), o.said) << o.name;
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
      window.resize(size);
      screen->setGeometry(window.rect());
      shoot(QStringLiteral("recordings_folder_%1_%2.png").arg(QString::fromUtf8(o.name)).arg(size.width()));
      EXPECT_EQ(text_fit::cutTexts(page).toStdString(), "") << o.name << " " << size.width();
    }
  }
  page->_pickDay(QDate::currentDate().addDays(-1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->clips().has_value(); }, 20000));
  EXPECT_FALSE(page->note());
  EXPECT_TRUE(QTest::qWaitFor([&] { return page->findChild<QLabel*>("folderNote") == nullptr; }, 5000));
}

TEST_F(WallScreenTest, TheClipPlayerWinsOverTheAlertViewerAndSpaceOpensTheAlertsClip) {
  ui::initVideoKit();
  boot(withClips(seedOf(devices(2), QJsonObject{{"permissions", QJsonArray{"videos:read", "devices:*"}}})));
  load();
  const QString video = cloud->origin() + "/v2/media?key=clips/a.mp4";
  VavivizAlert alert("a9", "person", serial(1), QDateTime::currentDateTime(), std::nullopt, video);
  screen->_showAlert(alert);
  AlertViewer* viewer = screen->alertViewer();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->clip().has_value(); }, 20000));
  QTest::keyClick(viewer, Qt::Key_Space);
  ASSERT_TRUE(screen->clip());
  EXPECT_EQ(screen->clip()->id, "alert-a9");
  ASSERT_NE(screen->clipPlayer(), nullptr);
  EXPECT_FALSE(viewer->isVisible());
  // Without the right to delete, and for an alert clip, there is no removal; a recorder saves.
  EXPECT_FALSE(page_test::texts(screen->clipPlayer()).contains("Remove"));
  EXPECT_TRUE(page_test::texts(screen->clipPlayer()).contains("Save to this PC"));
  QTest::keyClick(screen->clipPlayer(), Qt::Key_Escape);
  EXPECT_FALSE(screen->clip());
  QCoreApplication::processEvents();
  EXPECT_EQ(screen->alertViewer(), viewer);
  EXPECT_TRUE(viewer->isVisible());
  // The keys go back to the viewer: the arrows step through the alerts, not the wall behind it.
  EXPECT_EQ(viewer->window()->focusWidget(), viewer);
  // Showing another alert clears a clip.
  screen->_playClip(*viewer->clip(), {*viewer->clip()});
  screen->_showAlert(VavivizAlert("a8", "person", serial(2), QDateTime::currentDateTime()));
  EXPECT_FALSE(screen->clip());
}

// The alerts list and the alert viewer word an alert's age against one moment, the feed's: at the
// boundaries of the words they say the same when the viewer opens between two polls and after the
// next poll, which comes while the alert's clip starts; the list keeps its chips throughout.
TEST_F(WallScreenTest, TheAlertsListAndTheViewerSayTheSameAge) {
  ui::initVideoKit();
  boot(withClips(seedOf(devices(2), QJsonObject{{"permissions", QJsonArray{"videos:read", "devices:*"}}})));
  load();
  const QDateTime t0(QDate(2026, 3, 5), QTime(12, 0));
  QDateTime now = t0;
  feed->setClock([&now] { return now; });
  const QString video = cloud->origin() + "/v2/media?key=clips/a.mp4";
  screen->_toggleAlerts();
  AlertsPanel* panel = screen->alertsPanel();
  ASSERT_NE(panel, nullptr);
  // The age is what follows the last " · " of the first line that has one.
  const auto ageIn = [](const QStringList& texts) {
    for (const QString& t : texts)
      if (t.contains(" · ")) return t.section(" · ", -1);
    return QString();
  };
  const auto rowOf = [&](const QString& id) -> QWidget* {
    for (int i = 0; i < panel->list()->count(); ++i)
      if (const auto* a = std::get_if<VavivizAlert>(&panel->shownRows()[size_t(i)]); a && a->id() == id)
        return panel->list()->rowAt(i);
    return nullptr;
  };
  const auto listSays = [&](const QString& id) { return rowOf(id) ? ageIn(page_test::texts(rowOf(id))) : QString(); };
  const auto viewerSays = [&] {
    return screen->alertViewer() ? ageIn(page_test::texts(screen->alertViewer())) : QString();
  };

  struct Case {
    const char* what;
    qint64 ageMs;  // at the poll the list is worded at
    int openAfterS;
    int pollAfterS;
    const char* atOpen;
    const char* afterPoll;
  };
  const Case cases[] = {
      {"just now, then a minute", 44000, 2, 5, "just now", "1 min ago"},
      {"13 minutes, then 14", (13 * 60 + 59) * 1000LL, 2, 8, "13 min ago", "14 min ago"},
      {"59 minutes, then an hour", (59 * 60 + 59) * 1000LL, 2, 8, "59 min ago", "1 h ago"},
      {"23 hours, then a day", ((23 * 60 + 59) * 60 + 59) * 1000LL, 2, 8, "23 h ago", "1 d ago"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString id = QStringLiteral("a%1").arg(++n);
    now = t0;
    // The cloud's page holds the alerts of the earlier cases too, newest first.
    alerts << VavivizAlert(id, "person", serial(1), t0.addMSecs(-c.ageMs), std::nullopt, video)
           << VavivizAlert(id + "v", "vehicle", serial(2), t0.addDays(-2).addSecs(-n));
    std::stable_sort(alerts.begin(), alerts.end(),
                     [](const VavivizAlert& a, const VavivizAlert& b) { return a.time() > b.time(); });
    runTask(feed->poll());
    ASSERT_EQ(panel->chips().size(), 3u);
    const std::vector<ui::Chip*> chips = panel->chips();
    EXPECT_EQ(listSays(id), c.atOpen);

    // The viewer opens from the list between two polls.
    now = t0.addSecs(c.openAfterS);
    page_test::click(rowOf(id));
    AlertViewer* viewer = screen->alertViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewerSays(), c.atOpen);
    EXPECT_EQ(listSays(id), c.atOpen);

    // Its clip starts, and the next poll comes meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->clip().has_value(); }, 20000));
    QTest::keyClick(viewer, Qt::Key_Space);
    ASSERT_NE(screen->clipPlayer(), nullptr);
    now = t0.addSecs(c.pollAfterS);
    runTask(feed->poll());
    EXPECT_EQ(panel->chips(), chips);
    for (ui::Chip* chip : chips) EXPECT_TRUE(chip->isVisible()) << chip->text().toStdString();
    EXPECT_EQ(listSays(id), c.afterPoll);
    if (n == 2) shoot("wall_screen_alerts_while_a_clip_starts.png");
    QTest::keyClick(screen->clipPlayer(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewerSays(), c.afterPoll);
    EXPECT_EQ(listSays(id), c.afterPoll);
    if (n == 2) shoot("wall_screen_alert_ages_agree.png");
    screen->_closeAlert();
  }
}

TEST_F(WallScreenTest, SavingAClipGoesIntoTheCamerasSavedFolder) {
  boot(withClips(seedOf(devices(2))));
  load();
  const QList<Camera> cameras = wall->allCameras();
  Recording cloudClip =
      rec_test::clipAt("e1", serial(1), rec_test::at(9, 0), cloud->origin() + "/v2/media?key=clips/a.mp4");
  const QString saved = runTask(screen->_saveClip(cloudClip));
  EXPECT_TRUE(saved.startsWith(screen->recorder()->folderOf(cameras[0]) + "/Saved/")) << saved;
  EXPECT_EQ(QFileInfo(saved).size(), QFileInfo(rec_test::media().clip).size());

  // A card stretch saved before is answered as it is; an empty leftover is fetched again.
  int asked = 0;
  Recording card = rec_test::clipAt("/card/a.ts", serial(1), rec_test::at(8, 0), QString());
  card.url.clear();
  const QString pieces = cloud->origin() + "/v2/nothing.m3u8";
  card.card = RecordingCard{rec_test::at(8, 0), [&asked, pieces]() -> QCoro::Task<CardPlaylist> {
                              ++asked;
                              throw ApiException(504, "The camera took too long to send that part.");
                              co_return CardPlaylist{};
                            }};
  const QString target =
      savedClipFile(screen->recorder()->folderOf(cameras[0]), cameras[0].name(), serial(1), rec_test::at(8, 0), "ts");
  QDir().mkpath(QFileInfo(target).path());
  QFile empty(target);
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  empty.close();
  EXPECT_THROW(runTask(screen->_saveClip(card)), ApiException);
  EXPECT_EQ(asked, 1);
  QFile full(target);
  ASSERT_TRUE(full.open(QIODevice::WriteOnly));
  full.write("stretch bytes");
  full.close();
  EXPECT_EQ(runTask(screen->_saveClip(card)), target);
  EXPECT_EQ(asked, 1);
  // A camera no longer on the account.
  EXPECT_THROW(runTask(screen->_saveClip(rec_test::clipAt("x", "GONE", rec_test::at(9, 0)))), std::logic_error);
}

// The settings card while it asks whether to restart: every text whole, the cards inside the wall,
// on the common screens.
TEST_F(WallScreenTest, TheRestartQuestionReadsWholeAtBothScreenSizes) {
  boot(seedOf(devices(4)));
  load();
  state(1, "live");
  stats(1);
  engine->infos[serial(1)] = {{"firmware", "3.1.4"}, {"card", "1"}, {"cardTotalMb", "29819"}, {"cardFreeMb", "10000"}};
  engine->settings[serial(1)] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  QCoreApplication::processEvents();
  wall->select(serial(1));
  QCoreApplication::processEvents();
  CameraControls* controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  controls->button("details")->press();
  ASSERT_NE(controls->settingsCard(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->settings().has_value(); }, 10000));
  ui::HoverRow* restart = controls->settingsCard()->row("Restart the camera");
  ASSERT_NE(restart, nullptr);
  QTest::mouseClick(restart, Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_EQ(controls->settingsCard()->confirming(), "restart");
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    window.resize(size);
    screen->setGeometry(window.rect());
    QCoreApplication::processEvents();
    QTest::qWait(50);
    shoot(QStringLiteral("camera_settings_restart_%1.png").arg(size.width()));
    controls = screen->cameraControls();
    ASSERT_NE(controls, nullptr);
    EXPECT_TRUE(screen->bodyWidget()->rect().contains(controls->geometry())) << size.width();
    EXPECT_EQ(text_fit::cutTexts(controls).toStdString(), "") << size.width();
  }
}

// "Restart now" taken: the card says so, and once the camera drops off (its controls go with it) its
// tile says so while it is away (never rested, no trouble bar); back, its controls say so once; a
// later drop is not the restart.
TEST_F(WallScreenTest, ARestartTheCameraTookIsSaidOnItsTileWhileItIsAway) {
  boot(seedOf(devices(4)));
  load();
  window.resize(1280, 720);
  screen->setGeometry(window.rect());
  state(1, "live");
  stats(1);
  engine->infos[serial(1)] = {{"firmware", "3.1.4"}, {"card", "1"}, {"cardTotalMb", "29819"}, {"cardFreeMb", "10000"}};
  engine->settings[serial(1)] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  QCoreApplication::processEvents();
  wall->select(serial(1));
  QCoreApplication::processEvents();
  CameraControls* controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  controls->button("details")->press();
  ASSERT_NE(controls->settingsCard(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->settings().has_value(); }, 10000));
  QTest::mouseClick(controls->settingsCard()->row("Restart the camera"), Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_NE(controls->settingsCard()->row("Restart now"), nullptr);
  QTest::mouseClick(controls->settingsCard()->row("Restart now"), Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->note() == CameraSettings::kRestarting; }, 10000));
  EXPECT_TRUE(engine->lines.contains("restart(" + serial(1) + ")"));
  QTest::qWait(50);
  shoot("tiles/restart_taken_1280.png");

  const struct {
    const char* phase;
    int attempt;
    std::optional<int> retryMs;
    QString label;
  } away[] = {{"reconnecting", 1, 900, "Reconnecting"},
              {"connecting", 2, std::nullopt, "Connecting"},
              {"offline", 1, 4000, "Camera offline"},
              {"offline", 5, 30000, "Camera offline"},  // tried long enough to rest, but it restarts
              {"starting", 0, std::nullopt, "Starting video"}};
  for (const auto& step : away) {
    SCOPED_TRACE(step.phase);
    state(1, step.phase, step.attempt, step.retryMs);
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->cameraControls(), nullptr);
    ASSERT_NE(tileOf(1)->message(), nullptr);
    EXPECT_EQ(tileOf(1)->message()->label(), step.label);
    EXPECT_EQ(tileOf(1)->message()->detail(), CameraSettings::kRestarting);
    EXPECT_EQ(screen->troubleBar(), nullptr) << "a restart is not trouble";
    EXPECT_FALSE(wall->resting(serial(1)));
    if (step.attempt == 1 && step.retryMs == 900) {
      QTest::qWait(50);
      shoot("tiles/restart_away_1280.png");
    }
  }
  state(1, "live");
  QCoreApplication::processEvents();
  EXPECT_EQ(tileOf(1)->message(), nullptr);
  controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->message(), CameraControls::kBackFromRestart);
  QTest::qWait(50);
  shoot("tiles/restart_back_1280.png");
  state(1, "reconnecting", 1, 900);
  QCoreApplication::processEvents();
  ASSERT_NE(tileOf(1)->message(), nullptr);
  EXPECT_EQ(tileOf(1)->message()->detail(), "Trying again now");
  state(1, "offline", 1, 4000);
  QCoreApplication::processEvents();
  EXPECT_NE(screen->troubleBar(), nullptr) << "a later drop is trouble";
  state(1, "live");
  QCoreApplication::processEvents();
  ASSERT_NE(screen->cameraControls(), nullptr);
  EXPECT_EQ(screen->cameraControls()->message(), std::nullopt);
}

// "Erase the card" taken: the camera drops off for it. Back, an open card page of it loads the card
// again by itself, and its controls say the erase happened, once, as after a restart; a card page
// of another camera stays as it is.
TEST_F(WallScreenTest, ACameraBackFromAnEraseSaysSoAndItsCardPageLoadsAgain) {
  boot(seedOf(devices(4)));
  load();
  window.resize(1280, 720);
  screen->setGeometry(window.rect());
  for (int i : {1, 2}) {
    state(i, "live");
    stats(i);
    engine->infos[serial(i)] = {{"card", "1"}, {"cardTotalMb", "29819"}, {"cardFreeMb", "10000"}};
    engine->settings[serial(i)] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  }
  QCoreApplication::processEvents();
  wall->select(serial(1));
  QCoreApplication::processEvents();
  CameraControls* controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  controls->button("details")->press();
  ASSERT_NE(controls->settingsCard(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->settings().has_value(); }, 10000));
  QTest::mouseClick(controls->settingsCard()->row("Erase the memory card"), Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_NE(controls->settingsCard()->row("Erase the card"), nullptr);
  QTest::mouseClick(controls->settingsCard()->row("Erase the card"), Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls->settingsCard()->note().has_value(); }, 10000));
  EXPECT_EQ(controls->settingsCard()->note(), "The card is being erased.");
  EXPECT_TRUE(engine->lines.contains("formatCard(" + serial(1) + ")"));
  state(1, "reconnecting", 1, 900);
  QCoreApplication::processEvents();
  ASSERT_NE(tileOf(1)->message(), nullptr);
  EXPECT_NE(tileOf(1)->message()->detail(), CameraSettings::kRestarting);

  screen->_go(VavivizView::recordings);
  auto* page = qobject_cast<RecordingsPage*>(screen->page());
  ASSERT_NE(page, nullptr);
  const auto settled = [&] { return page->days().has_value() || page->error().has_value(); };
  for (int which : {2, 1}) {
    SCOPED_TRACE(which);
    const QList<Camera> all = wall->allCameras();
    const auto camera =
        std::find_if(all.begin(), all.end(), [&](const Camera& c) { return c.serial() == serial(which); });
    ASSERT_NE(camera, all.end());
    page->_pickCamera(*camera);
    page->_pickSource(RecSource::card);
    ASSERT_TRUE(QTest::qWaitFor(settled, 10000)) << page->bodyWords().toStdString();
  }
  // Another camera's erase leaves this card as it is.
  page->cardErased(serial(2));
  EXPECT_TRUE(settled());
  // Heard without the compositor's passes, which would let the new reading end before the check.
  engine->events.publish(CameraStateEvent(serial(1), 0, "live", 0, std::nullopt, std::nullopt));
  EXPECT_FALSE(settled());
  ASSERT_TRUE(QTest::qWaitFor(settled, 10000)) << page->bodyWords().toStdString();
  screen->_go(VavivizView::wall);
  QCoreApplication::processEvents();
  wall->select(serial(1));
  QCoreApplication::processEvents();
  controls = screen->cameraControls();
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->message(), CameraControls::kBackFromErase);
  QTest::qWait(50);
  shoot("walk9/erase_back_1280.png");
}

// A message of the camera's controls reads whole where the wall puts them on the common screens:
// a long one (a folder's path) takes more lines instead of running past the panel, and a short
// one stays on one line.
TEST_F(WallScreenTest, ControlsMessagesReadWholeAtBothScreenSizes) {
  boot(seedOf(devices(4)));
  load();
  // One camera a page: the camera rail shows beside the wall, which leaves the panel less room.
  runTask(wall->chooseLayout(layoutById("1")));
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->cameraRail() != nullptr; }, 5000));
  state(1, "live");
  stats(1);
  QCoreApplication::processEvents();
  wall->select(serial(1));
  QCoreApplication::processEvents();
  const struct {
    QString text;
    bool oneLine;
  } messages[] = {
      {CameraControls::kTakingPicture, true},
      {noOpenerWords("/home/operator-of-the-station/Pictures/Tarnwick Vaviviz"), false},
  };
  for (const auto& message : messages) {
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
      window.resize(size);
      screen->setGeometry(window.rect());
      CameraControls* controls = screen->cameraControls();
      ASSERT_NE(controls, nullptr);
      controls->_say(message.text);
      QCoreApplication::processEvents();
      QTest::qWait(50);
      controls = screen->cameraControls();
      ASSERT_NE(controls, nullptr);
      auto* bubble = controls->findChild<QWidget*>(QStringLiteral("controlsMessage"));
      ASSERT_NE(bubble, nullptr);
      ASSERT_TRUE(bubble->isVisible()) << size.width();
      auto* words = bubble->findChild<QLabel*>();
      ASSERT_NE(words, nullptr);
      EXPECT_EQ(words->text(), message.text);
      if (!message.oneLine) shoot(QStringLiteral("camera_controls_long_message_%1.png").arg(size.width()));
      EXPECT_TRUE(screen->bodyWidget()->rect().contains(controls->geometry())) << size.width();
      EXPECT_TRUE(controls->rect().contains(bubble->geometry())) << size.width();
      EXPECT_EQ(text_fit::cutTexts(controls).toStdString(), "") << size.width();
      const int lineSpacing = QFontMetrics(words->font()).lineSpacing();
      EXPECT_EQ(words->height() < 2 * lineSpacing, message.oneLine) << size.width() << " " << words->height();
    }
  }
}

}  // namespace

int hubStationChild(const QString& program);

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc > 2 && std::strcmp(argv[1], "--hub-station") == 0) return hubStationChild(QString::fromLocal8Bit(argv[2]));
  ui::installTheme(&app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
