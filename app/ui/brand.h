#pragma once
// The brand marks: the eye and the word mark "Tarnwick™" with an optional suffix.
#include <QColor>
#include <QString>
#include <QWidget>

class QPainter;

namespace ui {

inline const QColor kMarkGrey = QColor::fromRgba(0xFF8A94A3);

// Paints the eye `width` wide (0.9 x `width` high) with its top-left at `origin`.
void paintEyeMark(QPainter& p, const QPointF& origin, qreal width, const QColor& colour = kMarkGrey);

class EyeMark : public QWidget {
 public:
  explicit EyeMark(qreal size, const QColor& colour = kMarkGrey, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal size_;
  QColor colour_;
};

class Wordmark : public QWidget {
 public:
  explicit Wordmark(qreal size, const QString& suffix = {}, QWidget* parent = nullptr);
  void setSuffix(const QString& suffix);
  QString suffix() const { return suffix_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal size_;
  QString suffix_;
};

}  // namespace ui
