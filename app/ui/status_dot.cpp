#include "app/ui/status_dot.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

namespace ui {

StatusDot::StatusDot(const QColor& colour, bool pulse, qreal size, QWidget* parent)
    : QWidget(parent), colour_(colour), size_(size), pulse_(new QVariantAnimation(this)) {
  pulse_->setDuration(2200);
  pulse_->setStartValue(1.0);
  pulse_->setKeyValueAt(0.5, 0.45);
  pulse_->setEndValue(1.0);
  pulse_->setLoopCount(-1);
  connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    opacity_ = v.toDouble();
    // A step the eye cannot tell from the last drawn one is not drawn: each repaint of a dot
    // repaints what lies under it too (a tile, a row, the wall's picture).
    if (std::abs(opacity_ - drawn_) >= kPulseStep) update();
  });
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
  disc_ = QPixmap();
  updateGeometry();
  update();
}

void StatusDot::setPulse(bool pulse) {
  if (pulse) {
    if (pulse_->state() != QAbstractAnimation::Running) pulse_->start();
    return;
  }
  pulse_->stop();
  if (opacity_ == 1.0 && drawn_ == 1.0) return;
  opacity_ = 1.0;
  update();
}

bool StatusDot::pulsing() const { return pulse_->state() == QAbstractAnimation::Running; }

QSize StatusDot::sizeHint() const {
  const int s = int(std::ceil(size_));
  return {s, s};
}

void StatusDot::paintEvent(QPaintEvent*) {
  drawn_ = opacity_;
  // The disc is drawn once per colour and size, then only blended at the pulse's opacity.
  const qreal ratio = devicePixelRatioF();
  if (disc_.isNull() || discColour_ != colour_ || disc_.devicePixelRatio() != ratio ||
      disc_.deviceIndependentSize() != QSizeF(size())) {
    discColour_ = colour_;
    disc_ = QPixmap(size() * ratio);
    disc_.setDevicePixelRatio(ratio);
    disc_.fill(Qt::transparent);
    QPainter d(&disc_);
    d.setRenderHint(QPainter::Antialiasing);
    d.setPen(Qt::NoPen);
    d.setBrush(colour_);
    d.drawEllipse(QRectF((width() - size_) / 2, (height() - size_) / 2, size_, size_));
  }
  QPainter p(this);
  p.setOpacity(opacity_);
  p.drawPixmap(0, 0, disc_);
}

}  // namespace ui
