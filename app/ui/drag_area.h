#pragma once
// A strip that moves the frameless window when dragged and maximises or restores it on a double
// click, like a system title bar.
#include <QWidget>

namespace ui {

class DragArea : public QWidget {
 public:
  explicit DragArea(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  QPoint grab_;
  bool dragging_ = false;
};

}  // namespace ui
