// The wall's cells: their rectangles against the compositor's own table, the tile overlay in every
// state (pictures in build/artifacts), its input, swapping and the zoom layers.
#include <QDir>
#include <QGridLayout>
#include <QJsonObject>
#include <QMimeData>
#include <QPainter>
#include <QSet>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/status_dot.h"
#include "app/wall/wall_layouts.h"
#include "app/wall/wall_tile.h"
#include "app/wall/wall_view.h"
#include "toolkit/pixel_memory.h"
#include "scene/layout_geometry.h"
#include "toolkit/app_host.h"

namespace {

void shoot(QWidget& w, const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  w.grab().save(dir + '/' + name);
}

Camera camera(const QString& name = "Front door", bool cellular = false) {
  QJsonObject row{{"id", "d1"}, {"serial_number", "TWK0001"}, {"name", name}, {"is_online", true}};
  if (cellular) row["connection_type"] = "4g";
  return *Camera::fromJson(row);
}

TileStatus status(const QString& state, int attempt = 0, std::optional<int> retryMs = std::nullopt,
                  std::optional<QString> reason = std::nullopt) {
  return TileStatus(state, attempt, retryMs, reason);
}

// The fields of a live camera's tile.
_Tile::Fields liveCamera() {
  _Tile::Fields f;
  f.camera = camera();
  f.status = status("live");
  return f;
}

// A picture that shows where it came from: red grows to the right, green downwards.
QImage ramp(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / (w - 1), y * 255 / (h - 1), 90));
  return image;
}

// A widget filled with the ramp, as the wall texture lies under the tiles.
void layOverRamp(QWidget& under, int w, int h) {
  under.resize(w, h);
  QPalette pal;
  pal.setBrush(QPalette::Window, QBrush(ramp(w, h)));
  under.setPalette(pal);
  under.setAutoFillBackground(true);
}

class FakeTextures : public toolkit::TextureSource {
 public:
  // Another texture than the first (the next layout's scene) shows the ramp mirrored.
  QImage frame(int64_t id, int width, int height) override {
    ++copies;
    const QImage picture = own ? ramp(own->width(), own->height()) : ramp(width, height);
    last = (id == 2027 ? picture : picture.mirrored(true, false)).convertToFormat(format);
    return last;
  }
  int subscribe(int64_t, std::function<void()> onFrame) override {
    listeners[++next] = std::move(onFrame);
    return next;
  }
  void unsubscribe(int id) override { listeners.erase(id); }
  void mark() {
    for (auto& [id, f] : listeners) f();
  }
  std::map<int, std::function<void()>> listeners;
  int next = 0;
  int copies = 0;
  std::optional<QSize> own;                         // a texture that keeps its own size, whatever is asked
  QImage::Format format = QImage::Format_RGBA8888;  // the compositor's
  QImage last;                                      // the frame last handed out
};

TEST(WallCells, EveryLayoutMatchesTheCompositorCells) {
  const deck_player::LayoutTable table = deck_player::ComputeLayoutTable(1920, 1080);
  for (const WallLayout& entry : wallLayouts()) {
    SCOPED_TRACE(entry.id.toStdString());
    const deck_player::LayoutCells& native = table[entry.layout.nativeType()];
    ASSERT_EQ(native.count, entry.cells());
    for (int i = 0; i < entry.cells(); ++i) {
      const QRectF mine = wallCellRect(entry.layout, i, QSizeF(1920, 1080));
      const deck_player::CellRect& theirs = native.cells[i];
      EXPECT_NEAR(mine.left(), theirs.x, 0.01) << "cell " << i;
      EXPECT_NEAR(mine.top(), theirs.y, 0.01) << "cell " << i;
      EXPECT_NEAR(mine.width(), theirs.width, 0.01) << "cell " << i;
      EXPECT_NEAR(mine.height(), theirs.height, 0.01) << "cell " << i;
    }
  }
}

// The box is whole pixels of one size wherever the area around it lets it lie: the camera rail
// comes and goes with layouts and changes the view's width, and a box one pixel wider or narrower
// after a switch means wall frames of another size. Cases: height-limited views of several
// widths (odd and even room on either side), width-limited ones of several heights.
TEST(WallCells, TheBoxKeepsItsSizeWhereverItLies) {
  const struct {
    QSize box;
    std::vector<QSize> views;
  } cases[] = {{{889, 500}, {{1000, 500}, {1001, 500}, {1002, 500}, {1003, 500}, {1248, 500}, {1249, 500}}},
               {{1465, 824}, {{1672, 824}, {1920, 824}, {1921, 824}, {1919, 824}}},
               {{800, 450}, {{800, 451}, {800, 500}, {800, 613}, {800, 614}}}};
  for (const auto& c : cases) {
    for (const QSize& size : c.views) {
      SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
      WallView view(WallView::Inputs{});
      view.resize(size);
      view.show();  // placed as it shows
      const QRectF box = view.boxRect();
      EXPECT_EQ(box, QRectF(box.toAlignedRect()));
      EXPECT_EQ(box.size().toSize(), c.box);
      EXPECT_LE(std::abs(box.left() * 2 + box.width() - size.width()), 1);  // in the middle
      EXPECT_LE(std::abs(box.top() * 2 + box.height() - size.height()), 1);
      const auto* placed = view.findChild<QWidget*>(QStringLiteral("wallBox"));
      ASSERT_NE(placed, nullptr);
      EXPECT_EQ(placed->geometry(), box.toAlignedRect());
    }
  }
}

TEST(WallTile, RateTexts) {
  EXPECT_EQ(_rate(999.6), "1000 kb/s");
  EXPECT_EQ(_rate(1000), "1.0 Mb/s");
  EXPECT_EQ(_rate(2450), "2.5 Mb/s");
  EXPECT_EQ(_rateLine(std::nullopt, 640), "– fps  640 kb/s");
  EXPECT_EQ(_rateLine(24.6, 1250), "25 fps  1.3 Mb/s");
}

struct Case {
  const char* title;
  std::optional<TileStatus> status;
  std::optional<QString> password;
  bool cellular;
  QString label;  // empty: no message (live)
  std::optional<QString> detail;
  bool busy;
};

TEST(WallTile, SaysWhatEveryStateMeans) {
  const QString missing = "No password is saved for this camera.\nSet it in the mobile app.";
  const QString unread = "Could not get this camera’s password.\nIt will be tried again.";
  const std::vector<Case> cases = {
      {"not reported", std::nullopt, {}, false, "Waiting", std::nullopt, false},
      {"live", status("live"), {}, false, "", std::nullopt, false},
      {"queued", status("queued"), {}, false, "Waiting to connect", std::nullopt, true},
      {"connecting 1", status("connecting", 1), {}, false, "Connecting", std::nullopt, true},
      {"connecting 3", status("connecting", 3), {}, false, "Connecting", "Attempt 3", true},
      {"authenticating", status("authenticating"), {}, false, "Signing in to the camera", std::nullopt, true},
      {"starting", status("starting"), {}, false, "Starting video", std::nullopt, true},
      {"reconnecting", status("reconnecting", 2, 1500), {}, false, "Reconnecting", "Trying again in 2 s", true},
      {"offline", status("offline", 1, 2000), {}, false, "Camera offline", "Trying again in 2 s", false},
      {"resting",
       status("offline", 0, std::nullopt, "resting"),
       {},
       true,
       "Cannot be reached",
       "The station has stopped trying. It tries again when the camera is back, and every 30 minutes.",
       false},
      {"refused",
       status("authFailed"),
       {},
       false,
       "Password refused: reset the camera",
       "Hold its reset button about 10 seconds, then set it up again in the mobile app",
       false},
      {"error", status("error"), {}, false, "Could not play", "It will be tried again", false},
      {"no password", status("connecting", 1), missing, false, "No video", missing, false},
      {"password unread", std::nullopt, unread, false, "No video", unread, false},
  };
  QWidget sheet;
  sheet.setStyleSheet("background: #203040;");
  auto* grid = new QGridLayout(&sheet);
  grid->setSpacing(6);
  std::vector<_Tile*> tiles;
  for (size_t i = 0; i < cases.size(); ++i) {
    _Tile::Fields f;
    f.camera = camera("Reception", cases[i].cellular);
    f.status = cases[i].status;
    f.passwordProblem = cases[i].password;
    f.roomy = true;
    auto* tile = new _Tile(f);
    tile->setFixedSize(320, 180);
    grid->addWidget(tile, int(i / 4), int(i % 4));
    tiles.push_back(tile);
  }
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    _Message* message = tiles[i]->message();
    if (cases[i].label.isEmpty()) {
      EXPECT_EQ(message, nullptr);
      continue;
    }
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->label(), cases[i].label);
    EXPECT_EQ(message->detail(), cases[i].detail);
    EXPECT_EQ(message->busy(), cases[i].busy);
    EXPECT_TRUE(message->large());
    const bool red = cases[i].label != "Waiting" && !cases[i].busy;
    EXPECT_EQ(message->icon(), red ? "wifi_off" : "videocam");
  }
  shoot(sheet, "wall_tile_states.png");
}

TEST(WallTile, ALiveTileIsTransparentApartFromItsMarks) {
  // The tile over a picture, as the wall texture lies under it.
  QWidget under;
  layOverRamp(under, 480, 270);
  _Tile::Fields f = liveCamera();
  f.status = f.status->withStats(24.6, 1250, 1920, 1080);
  f.zoom = 1.25;
  f.recording = true;
  f.selected = true;
  f.roomy = true;
  f.alert = VavivizAlert("a1", "person", "TWK0001", QDateTime::currentDateTime());
  int wholes = 0;
  f.onWholePicture = [&] { ++wholes; };
  auto* tile = new _Tile(f, &under);
  tile->setGeometry(under.rect());
  under.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&under));
  EXPECT_EQ(tile->message(), nullptr);
  ASSERT_NE(tile->zoomBadge(), nullptr);
  ASSERT_NE(tile->recordingMark(), nullptr);
  // The badge reads one decimal (halves away from zero) and sits right of the recording mark.
  auto* badge = tile->zoomBadge();
  EXPECT_GT(badge->x(), tile->recordingMark()->geometry().right());
  EXPECT_EQ(tile->rateText(), "25 fps  1.3 Mb/s");  // selected: the rate shows
  const QImage shot = under.grab().toImage();
  // The middle of the tile is the picture itself.
  EXPECT_EQ(shot.pixel(240, 135), ramp(480, 270).pixel(240, 135));
  shoot(under, "wall_tile_live_zoomed.png");
  QTest::mouseClick(badge, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(wholes, 1);

  // A zoom step shows on the badge as on one made for it.
  const QRect before = badge->geometry();
  f.zoom = 1.4;
  tile->setFields(f);
  ASSERT_EQ(tile->zoomBadge(), badge);
  const QImage stepped = under.grab().toImage().copy(badge->geometry());
  EXPECT_NE(stepped, shot.copy(before));
  {
    _Tile made(f, &under);
    made.setGeometry(under.rect());
    made.show();
    tile->hide();
    EXPECT_EQ(under.grab().toImage().copy(made.zoomBadge()->geometry()), stepped);
    tile->show();
  }

  // No zoom badge while not live or at the whole picture.
  f.zoom = 1.0;
  tile->setFields(f);
  EXPECT_EQ(tile->zoomBadge(), nullptr);
  f.zoom = 2;
  f.status = status("reconnecting");
  tile->setFields(f);
  EXPECT_EQ(tile->zoomBadge(), nullptr);
}

// Layout switches and page turns hand tiles on from camera to camera: a tile taken through other
// states must look as one made for what it shows now, and nothing it no longer shows animates.
TEST(WallTile, ATileHandedOnLooksAsOneMadeForItsLastState) {
  const auto fields = [](std::optional<TileStatus> s, bool recording = false, bool compact = false,
                         bool camera = true) {
    _Tile::Fields f;
    if (camera) f.camera = ::camera();
    f.status = std::move(s);
    f.recording = recording;
    f.compact = compact;
    f.roomy = !compact;
    return f;
  };
  const std::optional<TileStatus> none;
  const auto narrow = [](_Tile::Fields f) {
    f.roomy = false;
    return f;
  };
  const auto zoomed = [](_Tile::Fields f) {
    f.zoom = 2.5;
    return f;
  };
  struct Steps {
    const char* title;
    std::vector<_Tile::Fields> steps;
  };
  const std::vector<Steps> table = {
      {"words back after live",
       {fields(status("connecting", 1)), fields(status("live")), fields(status("offline", 1, 2000))}},
      {"words gone when live", {fields(status("offline", 1, 2000)), fields(status("live"))}},
      {"compact dot gone when live",
       {fields(status("connecting", 3), false, true), fields(status("live"), false, true)}},
      {"compact dot back",
       {fields(status("connecting", 3), false, true), fields(status("live"), false, true),
        fields(status("error"), false, true)}},
      {"marks gone in an empty cell", {fields(status("live"), true), fields(none, false, false, false)}},
      {"marks back", {fields(status("live"), true), fields(none, false, false, false), fields(status("live"), true)}},
      {"zoom badge gone at the whole picture", {zoomed(fields(status("live"), true)), fields(status("live"), true)}},
      {"zoom badge back", {zoomed(fields(status("live"))), fields(status("live")), zoomed(fields(status("live")))}},
      {"name dot a size smaller", {fields(status("live")), narrow(fields(status("live")))}},
      {"name dot a size larger",
       {narrow(fields(status("connecting", 1))), fields(status("connecting", 1)), fields(status("offline", 1, 2000))}},
  };
  QWidget under;
  layOverRamp(under, 320, 180);
  under.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&under));
  for (const Steps& row : table) {
    SCOPED_TRACE(row.title);
    auto* handed = new _Tile(row.steps.front(), &under);
    handed->setGeometry(under.rect());
    handed->show();
    for (size_t i = 1; i < row.steps.size(); ++i) {
      QCoreApplication::processEvents();
      handed->setFields(row.steps[i]);
    }
    for (const ui::StatusDot* dot : handed->findChildren<ui::StatusDot*>())
      EXPECT_TRUE(!dot->pulsing() || (dot->isVisible() && !dot->size().isEmpty()));
    EXPECT_TRUE(!handed->nameDotPulsing() || handed->nameBarShown());
    const QImage seen = under.grab().toImage();
    const std::optional<QString> words =
        handed->message() ? std::optional<QString>(handed->message()->label()) : std::nullopt;
    const bool dot = handed->stateDot() != nullptr, rec = handed->recordingMark() != nullptr;
    const bool badge = handed->zoomBadge() != nullptr;
    delete handed;
    auto* made = new _Tile(row.steps.back(), &under);
    made->setGeometry(under.rect());
    made->show();
    EXPECT_EQ(words, made->message() ? std::optional<QString>(made->message()->label()) : std::nullopt);
    EXPECT_EQ(dot, made->stateDot() != nullptr);
    EXPECT_EQ(rec, made->recordingMark() != nullptr);
    EXPECT_EQ(badge, made->zoomBadge() != nullptr);
    const QImage expected = under.grab().toImage();
    EXPECT_TRUE(seen == expected);
    if (seen != expected) {
      seen.save(QStringLiteral(TVV_BUILD_DIR "/artifacts/wall_tile_handed_") + QString(row.title).replace(' ', '_') +
                ".png");
      expected.save(QStringLiteral(TVV_BUILD_DIR "/artifacts/wall_tile_made_") + QString(row.title).replace(' ', '_') +
                    ".png");
    }
    delete made;
  }
}

// Which widgets were sent paint events.
class PaintLog : public QObject {
 public:
  void watch(QWidget* w) {
    w->installEventFilter(this);
    for (QWidget* child : w->findChildren<QWidget*>()) child->installEventFilter(this);
  }
  QSet<QObject*> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted.insert(watched);
    return false;
  }
};

// Every wall frame repaints what lies over the picture: a live cell is one widget, its name dot
// drawn by the tile itself. The dot still follows the camera's state: its colour, a pulse while
// the state is busy, whole again when it is not.
TEST(WallTile, ANewFrameRepaintsOneWidgetPerCellWhoseDotFollowsTheState) {
  QWidget under;
  layOverRamp(under, 480, 270);
  _Tile::Fields f = liveCamera();
  f.roomy = true;
  auto* cell = new _Swappable(f, QString("TWK0001"), "Front door", {}, &under);
  cell->setGeometry(under.rect());
  under.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&under));
  // The dot, 9 across, 8 from the left in the middle of the 32-high name bar: its middle pixel.
  const QPoint middle(8 + 4, int(270 - 16 - 4.5) + 4);
  const auto seen = [&] { return under.grab().toImage().pixel(middle); };
  const auto colourOf = [&](const TileStatus& s) { return describe(s, *f.camera).colour.rgb(); };
  const QRgb live = colourOf(status("live")), connecting = colourOf(status("connecting", 1));
  ASSERT_NE(live, connecting);
  EXPECT_EQ(seen(), live);

  // Handed through a state with words of their own (a widget, of no size while live).
  f.status = status("connecting", 1);
  cell->setFields(f);
  f.status = status("live");
  cell->setFields(f);
  QTest::qWait(20);
  PaintLog log;
  log.watch(cell);
  under.update();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.painted.isEmpty(); }, 2000));
  EXPECT_EQ(log.painted, QSet<QObject*>{cell});

  f.status = status("connecting", 1);
  cell->setFields(f);
  EXPECT_TRUE(cell->nameDotPulsing());
  ASSERT_TRUE(QTest::qWaitFor([&] { return cell->nameDotOpacity() < 0.8; }, 3000));
  const QRgb pulsed = seen();
  EXPECT_NE(pulsed, connecting);
  // Fainter: nearer the dark bar under it than the full colour is.
  EXPECT_LT(qGray(pulsed), qGray(connecting));

  f.status = status("live");
  cell->setFields(f);
  EXPECT_FALSE(cell->nameDotPulsing());
  EXPECT_EQ(cell->nameDotOpacity(), 1.0);
  EXPECT_EQ(seen(), live);
  shoot(under, "wall_tile_live_dot.png");
}

TEST(WallTile, CompactTilesShowADotAndTheNameOnlyOnHoverOrSelection) {
  _Tile::Fields f;
  f.camera = camera();
  f.status = status("connecting", 3);
  f.compact = true;
  f.recording = true;
  _Tile tile(f);
  tile.resize(120, 68);
  tile.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
  EXPECT_EQ(tile.message(), nullptr);
  ASSERT_NE(tile.stateDot(), nullptr);
  EXPECT_TRUE(tile.stateDot()->pulsing());
  EXPECT_FALSE(tile.nameBarShown());
  f.selected = true;
  tile.setFields(f);
  EXPECT_TRUE(tile.nameBarShown());
  EXPECT_EQ(tile.borderWidth(), 1.5);
  shoot(tile, "wall_tile_compact.png");
}

TEST(WallTile, InputGoesToItsCallbacks) {
  QStringList calls;
  _Tile::Fields f;
  f.camera = camera();
  f.status = status("live");
  f.onTap = [&] { calls << "tap"; };
  f.onDoubleTap = [&] { calls << "double"; };
  f.onZoom = [&](double factor, double u, double v) { calls << QString("zoom %1 at %2,%3").arg(factor).arg(u).arg(v); };
  _Tile tile(f);
  tile.resize(400, 200);
  tile.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));

  auto wheel = [&](int dy, QPointF at) {
    QWheelEvent e(at, tile.mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QCoreApplication::sendEvent(&tile, &e);
  };
  wheel(120, QPointF(200, 100));
  wheel(-120, QPointF(400, 50));
  wheel(0, QPointF(10, 10));
  QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_EQ(calls, (QStringList{"zoom 1.25 at 0.5,0.5", "zoom 0.8 at 1,0.25", "tap"}));
  calls.clear();
  QTest::mouseDClick(&tile, Qt::LeftButton, {}, QPoint(30, 30));
  ASSERT_FALSE(calls.isEmpty());
  EXPECT_EQ(calls.last(), "double");

  // Not live: the wheel does nothing.
  calls.clear();
  f.status = status("starting");
  tile.setFields(f);
  wheel(120, QPointF(200, 100));
  EXPECT_TRUE(calls.isEmpty());

  // Zoomed: a drag pans by fractions of the tile's size and is no tap.
  QList<QPointF> pans;
  f.status = status("live");
  f.zoom = 2;
  f.onPan = [&](double du, double dv) { pans << QPointF(du, dv); };
  tile.setFields(f);
  QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(100, 100));
  QMouseEvent move(QEvent::MouseMove, QPointF(200, 150), tile.mapToGlobal(QPointF(200, 150)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&tile, &move);
  QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(200, 150));
  calls.removeAll("double");
  ASSERT_EQ(pans.size(), 1);
  EXPECT_DOUBLE_EQ(pans[0].x(), 0.25);
  EXPECT_DOUBLE_EQ(pans[0].y(), 0.25);
  EXPECT_TRUE(calls.isEmpty());
}

TEST(WallTile, AnEmptyCellTakesNoInput) {
  int taps = 0;
  _Tile::Fields f;
  f.onTap = [&] { ++taps; };
  _Tile tile(f);
  tile.resize(200, 120);
  tile.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
  QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(taps, 0);
  EXPECT_FALSE(tile.nameBarShown());
  shoot(tile, "wall_tile_empty.png");
}

TEST(WallTile, ADraggedCameraSwapsWithAnotherTile) {
  QStringList swaps;
  auto onSwap = [&](const QString& dragged, const QString& target) { swaps << dragged + ">" + target; };
  _Tile::Fields f;
  f.camera = camera();
  _Swappable target(f, QString("TWK0001"), "Front door", onSwap);
  target.resize(300, 170);
  target.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
  EXPECT_FALSE(target.accepts("TWK0001"));  // onto itself
  EXPECT_TRUE(target.accepts("TWK0002"));

  QMimeData data;
  data.setData(_Swappable::kMime, "TWK0002");
  QDragEnterEvent enter(QPoint(50, 50), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(target.highlighted());
  shoot(target, "wall_tile_swap_target.png");
  QDropEvent drop(QPointF(50, 50), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &drop);
  EXPECT_FALSE(target.highlighted());
  EXPECT_EQ(swaps, QStringList{"TWK0002>TWK0001"});

  // Without a serial (zoomed, enlarged, single cell, empty) the tile is no drop target.
  target.set(std::nullopt, "Front door");
  EXPECT_FALSE(target.acceptDrops());
  target._drop("TWK0002");
  EXPECT_EQ(swaps.size(), 1);
}

// A point of each cell shows the picture's point at (L + u w, T + v h) plus its distance from the
// cell's middle divided by the scale.
void expectMagnified(const QImage& shot, const QList<_ZoomLayers::Cell>& cells, const QImage& picture,
                     const char* what) {
  auto near = [](QRgb a, QRgb b) { return std::abs(qRed(a) - qRed(b)) <= 3 && std::abs(qGreen(a) - qGreen(b)) <= 3; };
  for (const _ZoomLayers::Cell& c : cells) {
    const QPointF focus(c.rect.left() + c.u * c.rect.width(), c.rect.top() + c.v * c.rect.height());
    for (const QPointF offset : {QPointF(0, 0), QPointF(0.25, 0), QPointF(-0.4, -0.4), QPointF(0.4, 0.4)}) {
      const QPointF at = c.rect.center() + QPointF(offset.x() * c.rect.width(), offset.y() * c.rect.height());
      const QPointF shows = focus + (at - c.rect.center()) / c.scale;
      EXPECT_TRUE(near(shot.pixel(at.toPoint()), picture.pixel(shows.toPoint())))
          << "cell at " << c.rect.left() << "," << c.rect.top() << " offset " << offset.x() << "," << offset.y() << " ("
          << what << ")";
    }
  }
}

// A zoom layer over the whole of a 960 x 540 box.
class WallZoom : public ::testing::Test {
 protected:
  WallZoom() {
    box.resize(960, 540);
    layers.setGeometry(box.rect());
  }
  FakeTextures textures;
  QWidget box;
  _ZoomLayers layers{&textures, &box};
};

TEST_F(WallZoom, AZoomLayerMagnifiesItsCellFromOneCopyPerMark) {
  // Of a 3 x 3 grid: the middle cell at scale 2 about its centre, the top-left one at 1.6 about a
  // point left of and below its centre.
  const QList<_ZoomLayers::Cell> cells = {{wallCellRect(Layout::g3x3, 4, QSizeF(960, 540)), 2, 0.5, 0.5},
                                          {wallCellRect(Layout::g3x3, 0, QSizeF(960, 540)), 1.6, 0.4, 0.7}};
  layers.set(2027, cells);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  const QImage picture = ramp(960, 540);
  // Whatever size and format the texture's frames have, the cells show their part of it (the last
  // frame is smaller than the one before: its parts go into memory kept from it).
  const std::pair<std::optional<QSize>, QImage::Format> frames[] = {{std::nullopt, QImage::Format_RGBA8888},
                                                                    {QSize(1920, 1080), QImage::Format_RGB32},
                                                                    {std::nullopt, QImage::Format_RGBA8888}};
  for (const auto& [own, format] : frames) {
    textures.own = own;
    textures.format = format;
    textures.mark();
    layers.repaint();
    const QImage shot = box.grab().toImage();
    if (&own == &frames[0].first) shoot(box, "wall_zoom_layers.png");
    expectMagnified(shot, cells, picture, own ? "own size" : "size asked");
    // Outside the cells nothing is drawn.
    const QPoint outside(cells[0].rect.right() + 10, cells[1].rect.top() + 10);
    EXPECT_EQ(qAlpha(shot.pixel(outside)), 255);
    EXPECT_NE(shot.pixel(outside), picture.pixel(outside));
  }
  textures.own.reset();
  textures.format = QImage::Format_RGBA8888;

  const int copies = layers.copies();
  layers.repaint();
  EXPECT_EQ(layers.copies(), copies);  // a repaint without a mark copies nothing
  // Nor does the layer hold the frame: held, the texture's memory could not go to the next one.
  EXPECT_TRUE(textures.last.isDetached());
  textures.mark();
  EXPECT_TRUE(QTest::qWaitFor([&] { return layers.copies() == copies + 1; }, 5000));

  layers.set(2027, {});
  EXPECT_TRUE(textures.listeners.empty());  // no zoom, no listening
}

// A layout switch while zoomed hands the layer another texture, and cells of other sizes: the
// parts kept from before never show, not even before the new texture's first mark.
TEST_F(WallZoom, AZoomLayerShowsOnlyTheTextureItIsGiven) {
  const QList<_ZoomLayers::Cell> large = {{wallCellRect(Layout::g2x2, 0, QSizeF(960, 540)), 1.5, 0.5, 0.5},
                                          {wallCellRect(Layout::g2x2, 3, QSizeF(960, 540)), 2, 0.3, 0.6}};
  const QList<_ZoomLayers::Cell> small = {{wallCellRect(Layout::g4x4, 5, QSizeF(960, 540)), 1.25, 0.5, 0.5},
                                          {wallCellRect(Layout::g4x4, 10, QSizeF(960, 540)), 2.5, 0.6, 0.4}};
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  const QImage first = ramp(960, 540), other = first.mirrored(true, false);
  const struct {
    int texture;
    QList<_ZoomLayers::Cell> cells;
    const QImage& picture;
    const char* what;
  } steps[] = {{2027, large, first, "first texture"},
               {2028, small, other, "next texture, smaller cells"},
               {2027, small, first, "first texture again, same cells"},
               {2028, large, other, "next texture, larger cells"}};
  for (const auto& step : steps) {
    layers.set(step.texture, step.cells);
    layers.repaint();
    expectMagnified(box.grab().toImage(), step.cells, step.picture, step.what);
  }
}

// The next zoom's picture goes into memory made before it, faulted in off the UI thread: with no
// camera zoomed the layer already holds it, a zoom takes it and a new one is made for the zoom
// after, and the picture shows as from any other memory.
TEST_F(WallZoom, TheNextZoomsMemoryIsMadeAhead) {
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  layers.set(2027, {});
  const toolkit::PixelMemory* ahead = layers.memoryOf(0);
  ASSERT_NE(ahead, nullptr);
  EXPECT_GE(ahead->capacity(), size_t(960) * 540 * 4);
  const QList<_ZoomLayers::Cell> one = {{wallCellRect(Layout::g3x3, 4, QSizeF(960, 540)), 2, 0.5, 0.5}};
  layers.set(2027, one);
  layers.repaint();
  expectMagnified(box.grab().toImage(), one, ramp(960, 540), "into memory made ahead");
  EXPECT_EQ(layers.memoryOf(0), ahead);
  EXPECT_NE(layers.memoryOf(1), nullptr);
  // No texture, nothing to zoom: no memory is made for it.
  _ZoomLayers idle(&textures, &box);
  idle.set(std::nullopt, {});
  EXPECT_EQ(idle.memoryOf(0), nullptr);
}

}  // namespace
