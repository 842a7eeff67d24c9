/*
 * Turns a looping animation into a phase from 0 to 1, and each new value asks for a repaint of the
 * ring at that phase. Showing the widget starts the animation and hiding it stops it, so a hidden
 * spinner asks for no repaints.
 */
#include "app/ui/spinner.h"

#include <QPainter>
#include <QVariantAnimation>

#include "app/ui/paint.h"

namespace ui {

Spinner::Spinner(qreal size, const QColor& colour, qreal stroke, QWidget* parent)
    : QWidget(parent), size_(size), colour_(colour), stroke_(stroke), turn_(new QVariantAnimation(this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  turn_->setStartValue(0.0);
  turn_->setEndValue(1.0);
  turn_->setDuration(900);
  turn_->setLoopCount(-1);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    phase_ = v.toReal();
    update();
  });
}

// Rounded up so that a fractional size still fits: 14.5 gives 15 by 15.
QSize Spinner::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawSpinner(p, QRectF(0, 0, size_, size_), colour_, phase_, stroke_);
}

void Spinner::showEvent(QShowEvent*) { turn_->start(); }
void Spinner::hideEvent(QHideEvent*) { turn_->stop(); }

}  // namespace ui
