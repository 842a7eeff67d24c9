#pragma once
// A small indeterminate progress ring that turns while it is shown.
#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace ui {

class Spinner : public QWidget {
  Q_OBJECT

 public:
  Spinner(qreal size, const QColor& colour, qreal stroke = 2, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  qreal size_;
  QColor colour_;
  qreal stroke_;
  qreal phase_ = 0;
  QVariantAnimation* turn_;
};

}  // namespace ui
