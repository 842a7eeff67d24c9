/*
 * A left press hands the move to the window system where it accepts; otherwise the move events
 * shift the window until the release.
 */
#include "app/ui/drag_area.h"

#include <QMouseEvent>
#include <QWindow>

namespace ui {

DragArea::DragArea(QWidget* parent) : QWidget(parent) {}

void DragArea::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return e->ignore();
  QWindow* handle = window()->windowHandle();
  // The window manager moves the window itself where it can (snapping, other screens).
  if (handle && handle->startSystemMove()) return;
  dragging_ = true;
  // The pointer's offset from the frame's corner: a press at (110, 60) on a window at (100, 50)
  // gives (10, 10), which every move subtracts again.
  grab_ = e->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void DragArea::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_ || window()->isMaximized() || window()->isFullScreen()) return;
  window()->move(e->globalPosition().toPoint() - grab_);
}

void DragArea::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

void DragArea::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  QWidget* w = window();
  if (w->isFullScreen()) return;
  if (w->isMaximized())
    w->showNormal();
  else
    w->showMaximized();
}

}  // namespace ui
