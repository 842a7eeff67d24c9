#pragma once
// The top bar's clock: HH:MM:SS over "Mon 5 Jan", local time, redrawn every second.
#include <QDateTime>
#include <QWidget>
#include <functional>

class QTimer;

namespace ui {

class BoothClock : public QWidget {
  Q_OBJECT
 public:
  explicit BoothClock(QWidget* parent = nullptr, std::function<QDateTime()> now = {});
  static QString timeText(const QDateTime& t);
  static QString dateText(const QDateTime& t);
  QSize sizeHint() const override;
  bool ticking() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  std::function<QDateTime()> now_;
  QTimer* timer_;
};

}  // namespace ui
