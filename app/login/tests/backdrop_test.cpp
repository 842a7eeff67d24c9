#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include "app/login/qr_pane.h"
#include "app/login/wall_backdrop.h"

TEST(WallBackdrop, GridAndDrift) {
  const QSizeF size(1440, 900);
  const double g = 0.006 * 1440, w = (1440 - 8 * g) / 9, h = 9 * w / 16;
  EXPECT_DOUBLE_EQ(_WallBackdrop::tileRect(0, 0, size, 0).left(), -g);
  EXPECT_DOUBLE_EQ(_WallBackdrop::tileRect(2, 3, size, 0).top(), 2 * (h + g));
  EXPECT_DOUBLE_EQ(_WallBackdrop::tileRect(0, 0, size, 0).width(), w);
  EXPECT_EQ(_WallBackdrop::lastRow(size), int(std::ceil(900 / (h + g))));
  // Near the end of a cycle every tile stands where its right neighbour stood at the start.
  for (int j = -1; j < 9; ++j) {
    const QRectF late = _WallBackdrop::tileRect(1, j, size, 1 - 1e-9);
    const QRectF start = _WallBackdrop::tileRect(1, j + 1, size, 0);
    EXPECT_NEAR(late.left(), start.left(), 1e-4);
  }
}

TEST(WallBackdrop, GlowHash) {
  // k = ((17 j + 31 i) * 0x9E3779B1 mod 2^32, low 16 bits) / 65535, negative columns wrapping.
  auto k = [](int i, int j) { return double((uint32_t(17 * j + 31 * i) * 0x9E3779B1u) & 0xFFFFu) / 65535.0; };
  int lit = 0;
  for (int i = 0; i < 12; ++i) {
    for (int j = -1; j <= 9; ++j) {
      EXPECT_DOUBLE_EQ(_WallBackdrop::glow(i, j), k(i, j));
      if (k(i, j) > 0.82) {
        ++lit;
        EXPECT_NEAR(_WallBackdrop::brightness(i, j, 0.25), 0.5 + 0.5 * std::sin(2 * M_PI * (k(i, j) + 0.25)), 1e-12);
      } else {
        EXPECT_EQ(_WallBackdrop::brightness(i, j, 0.25), 0.0);
      }
    }
  }
  EXPECT_GT(lit, 0);
  EXPECT_EQ(_WallBackdrop::glow(0, 0), 0.0);
}

TEST(WallBackdrop, TilesAreDrawnOncePerSize) {
  _WallBackdrop backdrop;
  backdrop.resize(1280, 720);
  const QImage first = backdrop.grab().toImage();
  const int once = backdrop.cachedTileDraws();
  EXPECT_GT(once, 80);  // every tile of the wall
  // A second paint draws no tile again.
  backdrop.grab();
  EXPECT_EQ(backdrop.cachedTileDraws(), once);
  // Later frames move the cached wall; only lit tiles whose colour changed are drawn again.
  backdrop.setDrift(0.5);
  const QImage moved = backdrop.grab().toImage();
  EXPECT_NE(first, moved);
  const int litRedrawn = backdrop.cachedTileDraws() - once;
  EXPECT_GT(litRedrawn, 0);
  EXPECT_LT(litRedrawn, once / 4);
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  moved.save(dir + "/login_backdrop_1280x720.png");
  // A new size draws the tiles anew, once.
  backdrop.resize(960, 600);
  backdrop.grab();
  const int twice = backdrop.cachedTileDraws();
  EXPECT_GT(twice, once + 80);
  backdrop.grab();
  EXPECT_EQ(backdrop.cachedTileDraws(), twice);
}

// Largest difference of a colour channel between two pictures.
int worstDifference(const QImage& one, const QImage& other) {
  const QImage a = one.convertToFormat(QImage::Format_RGB32), b = other.convertToFormat(QImage::Format_RGB32);
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      worst = std::max({worst, std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                        std::abs(qBlue(p[x]) - qBlue(q[x]))});
    }
  }
  return worst;
}

QImage drawnDirectly(const QSize& size, double t) {
  QImage direct(size, QImage::Format_RGB32);
  QPainter p(&direct);
  _WallBackdrop::paint(p, QSizeF(size), t);
  return direct;
}

// Frame after frame, only the pixels that change are painted again; painting just those gives
// the picture a new backdrop paints at once, and it looks like the picture drawn directly.
TEST(WallBackdrop, RepaintsOnlyWhatMoves) {
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    _WallBackdrop backdrop;
    backdrop.resize(size);
    const double pitch = _WallBackdrop::tileRect(0, 1, size, 0).left() - _WallBackdrop::tileRect(0, 0, size, 0).left();
    // Whole pixels of slide, where the cached wall and the direct drawing stand alike.
    auto at = [&](int slide) { return (slide + 1e-7) / pitch; };
    int slide = int(0.2 * pitch);
    backdrop.setDrift(at(slide));
    QImage screen = backdrop.grab().toImage();
    const double whole = double(size.width()) * size.height();
    double painted = 0;
    int frames = 0;
    // Steps of one and two pixels, as the timer makes them, across a stretch where lit tiles
    // change colour.
    for (int step = 0; step < 16; ++step) {
      slide += 1 + step % 2;
      backdrop.setDrift(at(slide));
      const QRegion dirty = backdrop.dirtyFor(slide);
      for (const QRect& r : dirty) painted += double(r.width()) * r.height();
      ++frames;
      QPainter p(&screen);
      backdrop.render(&p, dirty.boundingRect().topLeft(), dirty);
      p.end();
      // The same picture as a backdrop that draws it all at once, at this drift.
      _WallBackdrop fresh;
      fresh.resize(size);
      fresh.setDrift(at(slide));
      ASSERT_EQ(screen, fresh.grab().toImage()) << "slide " << slide;
    }
    // Lit tiles' outlines are composed with a rounding of their own: a few levels at most.
    EXPECT_LE(worstDifference(screen, drawnDirectly(size, at(slide))), 6);
    // Most of the window stays as it was from one frame to the next.
    EXPECT_LT(painted / frames / whole, 0.3);
  }
}

TEST(WallBackdrop, RunsOnlyWhileShownAndNotMinimised) {
  QWidget window;
  window.resize(960, 600);
  auto* backdrop = new _WallBackdrop(&window);
  backdrop->resize(window.size());
  EXPECT_FALSE(backdrop->running());
  window.show();
  EXPECT_TRUE(backdrop->running());
  const double start = backdrop->drift();
  ASSERT_TRUE(QTest::qWaitFor([&] { return backdrop->drift() != start; }, 5000));
  window.setWindowState(Qt::WindowMinimized);
  EXPECT_FALSE(backdrop->running());
  window.setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(backdrop->running());
  window.hide();
  EXPECT_FALSE(backdrop->running());
}

TEST(QrPane, RefreshDelayIsHeldBetween30And240Seconds) {
  EXPECT_EQ(QrPane::refreshDelayMs(600000), 240000);
  EXPECT_EQ(QrPane::refreshDelayMs(70000), 30000);
  EXPECT_EQ(QrPane::refreshDelayMs(180000), 120000);
  EXPECT_EQ(QrPane::refreshDelayMs(-5000), 30000);
  int side = 0;
  const auto modules = QrPane::modules(QStringLiteral("{\"sessionId\":\"abc\"}"), &side);
  EXPECT_GE(side, 21);
  EXPECT_EQ(modules.size(), size_t(side * side));
  EXPECT_TRUE(modules[0]);  // the finder pattern's corner
}
