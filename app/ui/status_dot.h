#pragma once
// A status light that can pulse (opacity 1.0 -> 0.45 -> 1.0, 1100 ms each way).
#include <QColor>
#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

namespace ui {

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(const QColor& colour, bool pulse, qreal size, QWidget* parent = nullptr);
  void setColour(const QColor& colour);
  // The disc's diameter; the owner gives the widget its new size hint.
  void setSize(qreal size);
  void setPulse(bool pulse);
  bool pulsing() const;
  qreal opacity() const { return opacity_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  static constexpr qreal kPulseStep = 0.02;
  QColor colour_;
  qreal size_;
  qreal opacity_ = 1.0;
  qreal drawn_ = -1;  // the opacity last painted
  QColor discColour_;
  QPixmap disc_;  // the disc as last drawn
  QVariantAnimation* pulse_;
};

}  // namespace ui
