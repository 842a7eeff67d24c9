#pragma once
// 24 bars over the clip grid, one per hour, as high as the hour holds clips; a click on a bar
// shows only that hour.
#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class HourStrip : public QWidget {
  Q_OBJECT
 public:
  HourStrip(std::array<int, 24> counts, std::optional<int> selected, std::function<void(int)> onPick,
            QWidget* parent = nullptr);

  // 8 plus a share of 36 by the fullest hour; 3 for an empty hour.
  static qreal barHeight(int count, int max);
  static QColor barColour(int hour, int count, std::optional<int> selected);
  // "07:00 · 1 clip"
  static QString tooltipOf(int hour, int count);
  // The bar's rectangle within the strip.
  QRectF barRect(int hour) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  int hourAt(const QPointF& point) const;
  std::array<int, 24> counts_;
  std::optional<int> selected_;
  std::function<void(int)> onPick_;
  int shownTip_ = -1;
};
