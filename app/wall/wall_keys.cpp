// The wall's keyboard: arrows move the selection (and turn pages at the edges), Page Up and Down
// turn pages, Enter enlarges, F11 enters and leaves wall mode, Escape steps back out. Keys reach
// the screen when the focused element and those between it and the screen left them.
#include <QAbstractSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "app/platform/guard.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"

namespace {

// Typing in a text field never moves the wall.
bool editingText(const QWidget* screen) {
  for (const QWidget* w = screen->window()->focusWidget(); w && w != screen; w = w->parentWidget())
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
        qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w))
      return true;
  return false;
}

}  // namespace

void WallScreen::keyPressEvent(QKeyEvent* event) {
  if (!_onKey(event)) QWidget::keyPressEvent(event);
}

bool WallScreen::_onKey(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress || event->isAutoRepeat()) return false;
  if (editingText(this)) return false;
  if (view_ != VavivizView::wall && !alert_) return false;
  const int key = event->key();
  if (alert_) {
    if (key != Qt::Key_Escape) return false;
    _closeAlert();
    return true;
  }
  WallController* wall = in_.controller;
  switch (key) {
    case Qt::Key_Escape:
      if (wall->zoomedFrom())
        wall->exitZoom();
      else if (wallMode_)
        spawn(_setWallMode(false));
      else
        wall->select(std::nullopt);
      return true;
    case Qt::Key_F11:
      spawn(_setWallMode(!wallMode_));
      return true;
    case Qt::Key_PageDown:
      wall->goToPage(wall->page() + 1);
      return true;
    case Qt::Key_PageUp:
      wall->goToPage(wall->page() - 1);
      return true;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
      const int dx = key == Qt::Key_Left ? -1 : key == Qt::Key_Right ? 1 : 0;
      const int dy = key == Qt::Key_Up ? -1 : key == Qt::Key_Down ? 1 : 0;
      if (!wall->moveSelection(dx, dy) && dx != 0) wall->goToPage(wall->page() + dx);
      return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (const auto selected = wall->selected())
        for (const auto& tile : wall->tiles())
          if (tile && tile->serial() == *selected) {
            wall->toggleZoom(*tile);
            break;
          }
      return true;
    default:
      return false;
  }
}
