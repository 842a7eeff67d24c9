/*
 * Draws an eye symbol from arcs and circles sized as fractions of its width, so one function
 * serves the plain widget, the application icon and the wordmark. paintEyeMark() fills a box w
 * wide and 0.9 w high; its callers choose the width and place that box. The wordmark measures and
 * draws its text with the same styles and factors, so its sizeHint() and paintEvent() must change
 * together.
 */
#include "app/ui/brand.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {

void paintEyeMark(QPainter& p, const QPointF& origin, qreal w, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(origin.x() + w / 2, origin.y() + 0.9 * w / 2);
  const qreal r = 0.62 * w;
  // Each lid reaches 0.46 w to either side of the middle on a circle of radius 0.62 w: asin(0.46 /
  // 0.62) is about 47.9 degrees, so the arc spans about 95.8.
  const qreal span = 2 * std::asin(0.46 / 0.62) * 180.0 / M_PI;
  QPen lid(colour, 0.062 * w);
  lid.setCapStyle(Qt::RoundCap);
  p.setPen(lid);
  p.setBrush(Qt::NoBrush);
  // Upper lid: the top of a circle whose centre sits 0.22 w below the middle.
  QPainterPath upper;
  const QRectF upperCircle(c.x() - r, c.y() + 0.22 * w - r, 2 * r, 2 * r);
  // Qt counts these angles anticlockwise from three o'clock, so 90 is the top. Without the move,
  // arcTo would first draw a line from the path's origin.
  upper.arcMoveTo(upperCircle, 90 - span / 2);
  upper.arcTo(upperCircle, 90 - span / 2, span);
  p.drawPath(upper);
  QPainterPath lower;
  const QRectF lowerCircle(c.x() - r, c.y() - 0.22 * w - r, 2 * r, 2 * r);
  lower.arcMoveTo(lowerCircle, 270 - span / 2);
  lower.arcTo(lowerCircle, 270 - span / 2, span);
  p.drawPath(lower);
  p.setPen(Qt::NoPen);
  const QColor iris = QColor::fromRgba(0xFF0A95F5);
  const qreal irisR = 0.285 * w;
  p.setBrush(iris);
  p.drawEllipse(c, irisR, irisR);
  const qreal pupil = 0.45 * irisR;
  p.setBrush(Qt::black);
  p.drawEllipse(c, pupil, pupil);
  p.setBrush(iris);
  // The highlight has the iris colour and crosses the pupil's edge, so it looks like a notch in
  // the black; it has to be painted after the pupil.
  p.drawEllipse(QPointF(c.x() - 0.62 * pupil, c.y() - 0.62 * pupil), pupil / 2, pupil / 2);
  p.restore();
}

EyeMark::EyeMark(qreal size, const QColor& colour, QWidget* parent) : QWidget(parent), size_(size), colour_(colour) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize EyeMark::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(0.9 * size_))}; }

QIcon appIcon() {
  QIcon icon;
  for (int px : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(pal::windowBackground);
    p.drawRoundedRect(QRectF(0, 0, px, px), 0.22 * px, 0.22 * px);
    const qreal w = 0.78 * px;
    // At 64 pixels the mark is 49.92 wide and about 44.93 high, leaving margins of about 7 and
    // 9.5.
    paintEyeMark(p, QPointF((px - w) / 2, (px - 0.9 * w) / 2), w, QColor(0xE6, 0xEA, 0xF0));
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

void EyeMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintEyeMark(p, QPointF((width() - size_) / 2, (height() - 0.9 * size_) / 2), size_, colour_);
}

namespace {
TextStyle nameStyle(qreal size) { return T::title().withSize(size).withWeight(600); }
TextStyle suffixStyle(qreal size) { return T::title(pal::textDim).withSize(size).withWeight(400); }
const QString kName = QStringLiteral("Tarnwick™");
}  // namespace

Wordmark::Wordmark(qreal size, const QString& suffix, QWidget* parent) : QWidget(parent), size_(size), suffix_(suffix) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Wordmark::setSuffix(const QString& suffix) {
  if (suffix == suffix_) return;
  suffix_ = suffix;
  updateGeometry();
  update();
}

QSize Wordmark::sizeHint() const {
  // Eye, gap, name: at size 20 the first two take 35 + 11, so the name starts at 46, as in
  // paintEvent().
  qreal w = 1.75 * size_ + 0.55 * size_ + textSize(nameStyle(size_), kName).width();
  if (!suffix_.isEmpty()) w += textSize(suffixStyle(size_), QStringLiteral("  ") + suffix_).width();
  const qreal h = qMax(0.9 * 1.75 * size_, nameStyle(size_).lineSpacing());
  return {int(std::ceil(w)) + 1, int(std::ceil(h))};
}

void Wordmark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const qreal eye = 1.75 * size_;
  paintEyeMark(p, QPointF(0, (height() - 0.9 * eye) / 2), eye, kMarkGrey);
  qreal x = eye + 0.55 * size_;
  const TextStyle n = nameStyle(size_);
  const qreal nw = textSize(n, kName).width();
  drawText(p, QRectF(x, 0, nw + 1, height()), n, kName, Qt::AlignLeft | Qt::AlignVCenter, false);
  if (!suffix_.isEmpty()) {
    x += nw;
    drawText(p, QRectF(x, 0, width() - x, height()), suffixStyle(size_), QStringLiteral("  ") + suffix_,
             Qt::AlignLeft | Qt::AlignVCenter);
  }
}

}  // namespace ui
