#pragma once
// A status light that can pulse (opacity 1.0 -> 0.45 -> 1.0, 1100 ms each way).
#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QWidget>
#include <functional>

class QPainter;
class QVariantAnimation;

namespace ui {

// The pulse of a light drawn by its owner. `onStep` is called when the opacity has moved far
// enough from the one last drawn to be seen, or is back at 1.0 after the pulse stopped: each
// repaint of a light repaints what lies under it too (a tile, a row, the wall's picture).
class DotPulse : public QObject {
 public:
  DotPulse(std::function<void()> onStep, QObject* parent);
  void setRunning(bool running);
  bool running() const;
  qreal opacity() const { return opacity_; }
  // The owner paints the light at opacity() now.
  void drawn() { drawn_ = opacity_; }

 private:
  static constexpr qreal kStep = 0.02;
  std::function<void()> onStep_;
  qreal opacity_ = 1.0;
  qreal drawn_ = -1;  // the opacity last painted
  QVariantAnimation* animation_;
};

// A disc as last drawn: drawn again only when what it shows changed, else only blended.
struct Disc {
  // `colour`, `diameter` across, in the middle of a `box` (logical pixels at `ratio`) whose corner
  // is at `at`, at `opacity`.
  void draw(QPainter& p, QPoint at, const QColor& colour, QSize box, qreal diameter, qreal ratio, qreal opacity);

 private:
  QPixmap picture_;
  QColor colour_;
  qreal diameter_ = 0;
};

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(const QColor& colour, bool pulse, qreal size, QWidget* parent = nullptr);
  void setColour(const QColor& colour);
  // The disc's diameter; the owner gives the widget its new size hint.
  void setSize(qreal size);
  void setPulse(bool pulse);
  bool pulsing() const { return pulse_->running(); }
  qreal opacity() const { return pulse_->opacity(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
  qreal size_;
  Disc disc_;
  DotPulse* pulse_;
};

}  // namespace ui
