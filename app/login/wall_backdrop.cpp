#include "app/login/wall_backdrop.h"

#include <QPainter>
#include <QPainterPath>
#include <QEvent>
#include <QPaintEvent>
#include <QRegion>
#include <cmath>
#include <cstdint>

#include "app/ui/palette.h"

namespace {
struct Grid {
  double g, w, h, p;
};
Grid grid(const QSizeF& size) {
  const double W = size.width();
  Grid out;
  out.g = 0.006 * W;
  out.w = (W - 8 * out.g) / 9;
  out.h = 9 * out.w / 16;
  out.p = out.w + out.g;
  return out;
}

constexpr int kCycleMs = 14000;
constexpr int kFrameMs = 33;  // 30 frames a second

const QColor kFillFrom = QColor::fromRgba(0xFF0A0E14), kFillTo = QColor::fromRgba(0xFF0B2A3A);
const QColor kLineFrom = QColor::fromRgba(0x0FFFFFFF), kLineTo = QColor::fromRgba(0x5506B6D4);

void drawTile(QPainter& p, const QRectF& r, double m) {
  QPainterPath path;
  path.addRoundedRect(r, 3, 3);
  p.fillPath(path, ui::pal::lerp(kFillFrom, kFillTo, 0.9 * m));
  p.setPen(QPen(ui::pal::lerp(kLineFrom, kLineTo, m), 0.8));
  p.drawPath(path);
}

bool lit(int i, int j) { return _WallBackdrop::glow(i, j) > 0.82; }

// The shade: darkest behind the form, clear toward the edges.
QRadialGradient shadeOver(const QSizeF& size) {
  QRadialGradient shade(QPointF(size.width() / 2.0, size.height() / 2.0), std::max(size.width(), size.height()) * 0.62);
  QColor dark = ui::pal::windowBackground;
  dark.setAlphaF(0.94);
  shade.setColorAt(0, dark);
  dark.setAlphaF(0.78);
  shade.setColorAt(0.35, dark);
  dark.setAlphaF(0.0);
  shade.setColorAt(1, dark);
  return shade;
}

QRgb faceAt(double m) { return ui::pal::lerp(kFillFrom, kFillTo, 0.9 * m).rgb(); }
QRgb lineAt(double m) { return ui::pal::lerp(kLineFrom, kLineTo, m).rgba(); }

// Device pixels along the edge of a lit tile's box that its outline can touch: the margin,
// half the line, antialiasing and the rounded corners.
int ringOf(qreal ratio) { return int(std::ceil(3 * ratio)) + 4; }
}  // namespace

_WallBackdrop::_WallBackdrop(QWidget* parent) : QWidget(parent) {
  ticker_.setInterval(kFrameMs);
  connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void _WallBackdrop::setDrift(double t) {
  if (t >= 1.0) t = 0;  // the end of a cycle is its start
  if (t == t_) return;
  t_ = t;
  // Nothing to draw until the wall has slid by a whole device pixel; the lit tiles' colours
  // change far more slowly than that.
  const int slide = slidePixels(t_);
  if (slide == queuedSlide_) return;
  queuedSlide_ = slide;
  update(dirtyFor(slide));
}

QRegion _WallBackdrop::dirtyFor(int slide) const {
  const qreal ratio = devicePixelRatioF();
  const QSizeF area(size());
  const Grid gr = grid(area);
  const int pitch = int(std::ceil(gr.p * ratio));
  // A new cycle, a first frame or a jump: everything.
  if (tiles_.isNull() || cacheSize_ != size() || cacheRatio_ != ratio || shownSlide_ < 0 || slide < shownSlide_ ||
      slide - shownSlide_ > pitch / 4) {
    return QRegion(rect());
  }
  // Slid by a few pixels, the wall only changes along the tiles' upright edges (inside a tile,
  // and in a gap, every column of pixels is like its neighbour), plus the lit tiles whose colour
  // changed.
  QRegion dirty;
  const double reach = 3 * ratio + 2;  // corner radius and antialiasing, device pixels
  for (int j = -1; j <= 9; ++j) {
    const double left = (j * gr.p - gr.g) * ratio;
    for (const double edge : {left, left + gr.w * ratio}) {
      const int x0 = int(std::floor((edge + shownSlide_ - reach) / ratio));
      const int x1 = int(std::ceil((edge + slide + reach) / ratio));
      dirty += QRect(x0, 0, x1 - x0, height()) & rect();
    }
  }
  const int band = int(std::ceil(ringOf(ratio) / ratio)) + 2;
  for (const LitTile& tile : lit_) {
    const double m = brightness(tile.i, tile.j, t_);
    const bool face = !tile.drawn || faceAt(m) != tile.face;
    if (!face && lineAt(m) == tile.line) continue;
    const QRect r =
        tileRect(tile.i, tile.j, area, 0).translated(slide / ratio, 0).adjusted(-2, -2, 2, 2).toAlignedRect() & rect();
    if (face) {
      dirty += r;
    } else {  // only the outline changed colour
      dirty += QRect(r.left(), r.top(), r.width(), band) & r;
      dirty += QRect(r.left(), r.bottom() + 1 - band, r.width(), band) & r;
      dirty += QRect(r.left(), r.top(), band, r.height()) & r;
      dirty += QRect(r.right() + 1 - band, r.top(), band, r.height()) & r;
    }
  }
  return dirty;
}

void _WallBackdrop::setRunning(bool running) {
  if (running && !ticker_.isActive()) {
    clockStartMs_ = qint64(t_ * kCycleMs);
    clock_.start();
    ticker_.start();
  }
  if (!running) ticker_.stop();
}

void _WallBackdrop::tick() { setDrift(double((clockStartMs_ + clock_.elapsed()) % kCycleMs) / kCycleMs); }

void _WallBackdrop::follow() {
  QWidget* w = window();
  setRunning(isVisible() && !(w && w->isMinimized()));
}

void _WallBackdrop::showEvent(QShowEvent*) {
  QWidget* w = window();
  if (w != watchedWindow_ && w != this) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = w;
    w->installEventFilter(this);
    connect(w, &QObject::destroyed, this, [this] { watchedWindow_ = nullptr; });
  }
  follow();
}

void _WallBackdrop::hideEvent(QHideEvent*) { setRunning(false); }

bool _WallBackdrop::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ &&
      (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Hide || event->type() == QEvent::Show)) {
    follow();
  }
  return false;
}

int _WallBackdrop::slidePixels(double t) const {
  return int(std::floor(t * grid(QSizeF(size())).p * devicePixelRatioF()));
}

void _WallBackdrop::buildCache() {
  const qreal ratio = devicePixelRatioF();
  if (cacheSize_ == size() && cacheRatio_ == ratio && !tiles_.isNull()) return;
  cacheSize_ = size();
  cacheRatio_ = ratio;
  lit_.clear();
  const QSizeF area(size());
  const Grid gr = grid(area);
  // One pitch (in whole device pixels) left of the widget, so the strip can slide right by it.
  const int pitch = int(std::ceil(gr.p * ratio));
  tiles_ = QImage(int(std::ceil(width() * ratio)) + pitch + 1, int(std::ceil(height() * ratio)), QImage::Format_RGB32);
  tiles_.setDevicePixelRatio(ratio);
  tiles_.fill(ui::pal::windowBackground);
  {
    QPainter p(&tiles_);
    p.setRenderHint(QPainter::Antialiasing);
    const double shift = pitch / ratio;
    const int rows = lastRow(area);
    for (int i = 0; i <= rows; ++i) {
      for (int j = -1; j <= 9; ++j) {
        const QRectF r = tileRect(i, j, area, 0).translated(shift, 0);
        if (lit(i, j)) {
          lit_.push_back(litTile(i, j, r, ratio));  // drawn when its colour changes
        } else {
          drawTile(p, r, 0);
          ++cachedTileDraws_;
        }
      }
    }
  }
  shade_ =
      QImage(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)), QImage::Format_ARGB32_Premultiplied);
  shade_.setDevicePixelRatio(ratio);
  shade_.fill(Qt::transparent);
  QPainter p(&shade_);
  p.fillRect(QRectF(QPointF(0, 0), area), shadeOver(area));
}

_WallBackdrop::LitTile _WallBackdrop::litTile(int i, int j, const QRectF& r, qreal ratio) const {
  LitTile tile;
  tile.i = i;
  tile.j = j;
  tile.box = QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio)
                 .adjusted(-2, -2, 2, 2)
                 .toAlignedRect() &
             tiles_.rect();
  if (tile.box.isEmpty()) return tile;
  // How much of each pixel the tile's face and its outline cover, drawn once.
  QPainterPath path;
  path.addRoundedRect(r, 3, 3);
  for (QImage* mask : {&tile.faceCover, &tile.outlineCover}) {
    *mask = QImage(tile.box.size(), QImage::Format_Alpha8);
    mask->fill(0);
    QPainter p(mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-tile.box.x(), -tile.box.y());
    p.scale(ratio, ratio);
    if (mask == &tile.faceCover)
      p.fillPath(path, Qt::white);
    else
      p.strokePath(path, QPen(Qt::white, 0.8));
  }
  return tile;
}

double _WallBackdrop::glow(int i, int j) {
  const uint32_t seed = uint32_t(17 * j + 31 * i);
  const uint32_t hash = seed * 0x9E3779B1u;
  return double(hash & 0xFFFFu) / 65535.0;
}

double _WallBackdrop::brightness(int i, int j, double t) {
  const double k = glow(i, j);
  if (k <= 0.82) return 0;
  return 0.5 + 0.5 * std::sin(2 * M_PI * (k + t));
}

int _WallBackdrop::lastRow(const QSizeF& size) {
  const Grid gr = grid(size);
  return int(std::ceil(size.height() / (gr.h + gr.g)));
}

QRectF _WallBackdrop::tileRect(int i, int j, const QSizeF& size, double t) {
  const Grid gr = grid(size);
  const double left = j * gr.p + std::fmod(t * gr.p, gr.p) - gr.g;
  return QRectF(left, i * (gr.h + gr.g), gr.w, gr.h);
}

void _WallBackdrop::paint(QPainter& p, const QSizeF& size, double t) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(QRectF(QPointF(0, 0), size), ui::pal::windowBackground);
  const int rows = lastRow(size);
  for (int i = 0; i <= rows; ++i) {
    for (int j = -1; j <= 9; ++j) drawTile(p, tileRect(i, j, size, t), brightness(i, j, t));
  }
  p.fillRect(QRectF(QPointF(0, 0), size), shadeOver(size));
  p.restore();
}

namespace {
// a over b at coverage c (0..255), per channel.
inline QRgb mix(QRgb a, QRgb b, int c) {
  const int k = 255 - c;
  return qRgb((qRed(a) * k + qRed(b) * c + 127) / 255, (qGreen(a) * k + qGreen(b) * c + 127) / 255,
              (qBlue(a) * k + qBlue(b) * c + 127) / 255);
}
}  // namespace

void _WallBackdrop::refreshLitTiles(double t) {
  // Composed pixel by pixel from the tile's coverage: drawing the rounded tile with QPainter on
  // every change costs far more, and its fills wake Qt's thread pool.
  const QRgb bg = ui::pal::windowBackground.rgb();
  const int ring = ringOf(cacheRatio_);
  for (LitTile& tile : lit_) {
    const double m = brightness(tile.i, tile.j, t);
    const QRgb face = faceAt(m), line = lineAt(m);
    const bool wholeTile = !tile.drawn || face != tile.face;
    if (!wholeTile && line == tile.line) continue;
    tile.drawn = true;
    tile.face = face;
    tile.line = line;
    ++cachedTileDraws_;
    const int w = tile.box.width(), h = tile.box.height();
    const int lineAlpha = qAlpha(line);
    for (int y = 0; y < h; ++y) {
      const uchar* f = tile.faceCover.constScanLine(y);
      const uchar* o = tile.outlineCover.constScanLine(y);
      auto* out = reinterpret_cast<QRgb*>(tiles_.scanLine(tile.box.y() + y)) + tile.box.x();
      // When only the outline changed, the middle of the row keeps its face colour.
      const bool fullRow = wholeTile || y < ring || y >= h - ring;
      for (int x = 0; x < w; ++x) {
        if (!fullRow && x == ring && w - ring > x) x = w - ring;
        const QRgb under = f[x] == 255 ? face : f[x] == 0 ? bg : mix(bg, face, f[x]);
        out[x] = o[x] == 0 ? under : mix(under, line, (lineAlpha * o[x] + 127) / 255);
      }
    }
  }
}

void _WallBackdrop::paintEvent(QPaintEvent* event) {
  buildCache();
  const qreal ratio = devicePixelRatioF();
  shownSlide_ = queuedSlide_ = slidePixels(t_);
  // The lit pattern belongs to the columns as they stand at the start of the cycle.
  refreshLitTiles(t_);
  const int pitch = int(std::ceil(grid(QSizeF(size())).p * ratio));
  const QRect device(0, 0, int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
  QPainter p(this);
  for (const QRect& r : event->region()) {
    const QRect d =
        QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio).toAlignedRect() & device;
    // In bands of 64 device rows: Qt hands a taller fill to its thread pool, and waking the pool
    // for every frame costs more than the copy itself.
    for (int y = d.top(); y <= d.bottom(); y += 64) {
      const int band = std::min(64, d.bottom() + 1 - y);
      const QRectF target(d.x() / ratio, y / ratio, d.width() / ratio, band / ratio);
      p.drawImage(target, tiles_, QRectF(d.x() + pitch - shownSlide_, y, d.width(), band));
      p.drawImage(target, shade_, QRectF(d.x(), y, d.width(), band));
    }
  }
  ++paints_;
}
