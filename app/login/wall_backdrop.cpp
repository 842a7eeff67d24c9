#include "app/login/wall_backdrop.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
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
}  // namespace

_WallBackdrop::_WallBackdrop(QWidget* parent) : QWidget(parent), drift_(new QVariantAnimation(this)) {
  drift_->setStartValue(0.0);
  drift_->setEndValue(1.0);
  drift_->setDuration(14000);
  drift_->setLoopCount(-1);
  connect(drift_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setDrift(v.toDouble()); });
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void _WallBackdrop::setDrift(double t) {
  if (t >= 1.0) t = 0;  // the end of a cycle is its start
  if (t == t_) return;
  t_ = t;
  update();
}

void _WallBackdrop::setRunning(bool running) {
  if (running && drift_->state() != QAbstractAnimation::Running) drift_->start();
  if (!running) drift_->stop();
}

void _WallBackdrop::showEvent(QShowEvent*) { setRunning(true); }
void _WallBackdrop::hideEvent(QHideEvent*) { setRunning(false); }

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
  const QColor fillFrom = QColor::fromRgba(0xFF0A0E14), fillTo = QColor::fromRgba(0xFF0B2A3A);
  const QColor lineFrom = QColor::fromRgba(0x0FFFFFFF), lineTo = QColor::fromRgba(0x5506B6D4);
  const int rows = lastRow(size);
  for (int i = 0; i <= rows; ++i) {
    for (int j = -1; j <= 9; ++j) {
      const double m = brightness(i, j, t);
      const QRectF r = tileRect(i, j, size, t);
      QPainterPath path;
      path.addRoundedRect(r, 3, 3);
      p.fillPath(path, ui::pal::lerp(fillFrom, fillTo, 0.9 * m));
      p.setPen(QPen(ui::pal::lerp(lineFrom, lineTo, m), 0.8));
      p.drawPath(path);
    }
  }
  p.restore();
}

void _WallBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QSizeF(size()), t_);
  // The shade: darkest behind the form, clear toward the edges.
  QRadialGradient shade(QPointF(width() / 2.0, height() / 2.0), std::max(width(), height()) * 0.62);
  QColor dark = ui::pal::windowBackground;
  dark.setAlphaF(0.94);
  shade.setColorAt(0, dark);
  dark.setAlphaF(0.78);
  shade.setColorAt(0.35, dark);
  dark.setAlphaF(0.0);
  shade.setColorAt(1, dark);
  p.fillRect(rect(), shade);
}
