/*
 * Chooses a screen by the requested origin and fits the requested rectangle into that screen's
 * available area; with no screen at all the rectangle is returned unchanged.
 */
#include "window_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace host {

QRect fitWithin(const QRect& wanted, const QRect& available) {
  if (available.isEmpty() || available.contains(wanted)) return wanted;
  const QSize size = wanted.size().boundedTo(available.size());
  // QRect::right() is x + width - 1, hence the + 1: a 1000 wide window on a 1920 wide area at 0
  // gets x from 0 to 920. Bounding the size first keeps the limits from crossing.
  const int x = std::clamp(wanted.x(), available.left(), available.right() + 1 - size.width());
  const int y = std::clamp(wanted.y(), available.top(), available.bottom() + 1 - size.height());
  return QRect(QPoint(x, y), size);
}

QRect firstWindowRect(QPoint origin, QSize size) {
  QScreen* screen = QGuiApplication::screenAt(origin);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect wanted(origin, size);
  return screen ? fitWithin(wanted, screen->availableGeometry()) : wanted;
}

}  // namespace host
