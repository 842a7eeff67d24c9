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
    update();
  });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setPulse(pulse);
}

void StatusDot::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void StatusDot::setPulse(bool pulse) {
  if (pulse) {
    if (pulse_->state() != QAbstractAnimation::Running) pulse_->start();
    return;
  }
  pulse_->stop();
  opacity_ = 1.0;
  update();
}

bool StatusDot::pulsing() const { return pulse_->state() == QAbstractAnimation::Running; }

QSize StatusDot::sizeHint() const {
  const int s = int(std::ceil(size_));
  return {s, s};
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(QRectF((width() - size_) / 2, (height() - size_) / 2, size_, size_));
}

}  // namespace ui
