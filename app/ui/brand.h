#pragma once
// The brand marks: the eye and the word mark "Tarnwick™" with an optional suffix.
#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>

class QPainter;

namespace ui {

inline const QColor kMarkGrey = QColor::fromRgba(0xFF8A94A3);

// Paints the eye `width` wide (0.9 x `width` high) with its top-left at `origin`.
void paintEyeMark(QPainter& p, const QPointF& origin, qreal width, const QColor& colour = kMarkGrey);

// The program's icon: the eye on the window colour, drawn at 16, 24, 32, 48, 64, 128 and 256 px.
QIcon appIcon();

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
