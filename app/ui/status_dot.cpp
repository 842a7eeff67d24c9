/*
 * Paints a coloured disc whose opacity can pulse, at little cost per frame. The animation updates
 * the opacity and asks the owner to repaint only once it has moved far enough from the last
 * painted one. The owner's paint reports that opacity back, then blends a cached picture of the
 * disc, so a pulse step draws no new shape.
 */
#include "app/ui/status_dot.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

namespace ui {

DotPulse::DotPulse(std::function<void()> onStep, QObject* parent)
    : QObject(parent), onStep_(std::move(onStep)), animation_(new QVariantAnimation(this)) {
  animation_->setDuration(2200);
  animation_->setStartValue(1.0);
  animation_->setKeyValueAt(0.5, 0.45);
  animation_->setEndValue(1.0);
  animation_->setLoopCount(-1);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    opacity_ = v.toDouble();
    // With 1.0 last painted, 0.99 is skipped and 0.97 asks for a repaint. Before the first paint
    // the painted value is -1, so any step passes.
    if (std::abs(opacity_ - drawn_) >= kStep) onStep_();
  });
}

void DotPulse::setRunning(bool running) {
  if (running) {
    if (animation_->state() != QAbstractAnimation::Running) animation_->start();
    return;
  }
  animation_->stop();
  // Stopping leaves the animation's last value in place, so full opacity is restored by hand
  // below, unless it is both current and already painted.
  if (opacity_ == 1.0 && drawn_ == 1.0) return;
  opacity_ = 1.0;
  onStep_();
}

bool DotPulse::running() const { return animation_->state() == QAbstractAnimation::Running; }

void Disc::draw(QPainter& p, QPoint at, const QColor& colour, QSize box, qreal diameter, qreal ratio, qreal opacity) {
  // Opacity is not part of this check, so a pulse reuses the picture. Sizes compare in logical
  // pixels: a box of 8 at ratio 1.25 is stored as 10 device pixels and still matches 8.
  if (picture_.isNull() || colour_ != colour || diameter_ != diameter || picture_.devicePixelRatio() != ratio ||
      picture_.deviceIndependentSize() != QSizeF(box)) {
    colour_ = colour;
    diameter_ = diameter;
    picture_ = QPixmap(box * ratio);
    picture_.setDevicePixelRatio(ratio);
    picture_.fill(Qt::transparent);
    QPainter d(&picture_);
    d.setRenderHint(QPainter::Antialiasing);
    d.setPen(Qt::NoPen);
    d.setBrush(colour);
    d.drawEllipse(QRectF((box.width() - diameter) / 2, (box.height() - diameter) / 2, diameter, diameter));
  }
  const qreal before = p.opacity();
  p.setOpacity(opacity);
  p.drawPixmap(at, picture_);
  p.setOpacity(before);
}

StatusDot::StatusDot(const QColor& colour, bool pulse, qreal size, QWidget* parent)
    : QWidget(parent), colour_(colour), size_(size), pulse_(new DotPulse([this] { update(); }, this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setPulse(pulse);
}

void StatusDot::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void StatusDot::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  updateGeometry();
  update();
}

void StatusDot::setPulse(bool pulse) { pulse_->setRunning(pulse); }

QSize StatusDot::sizeHint() const {
  const int s = int(std::ceil(size_));
  return {s, s};
}

void StatusDot::paintEvent(QPaintEvent*) {
  // Without this the painted value would stay at -1 and every animation step would cause a
  // repaint.
  pulse_->drawn();
  QPainter p(this);
  disc_.draw(p, QPoint(), colour_, size(), size_, devicePixelRatioF(), pulse_->opacity());
}

}  // namespace ui
