#pragma once
// Where the main window first shows. Nothing else may place it (no window manager on a bare X
// display, and a window manager honours what it is given): a window larger than the screen, or
// reaching past it, would show with its edges cut off.
#include <QPoint>
#include <QRect>
#include <QSize>

namespace host {

// `wanted` as it is when it lies within `available`; else as large as `available` allows and
// moved inside it, as close to where it was wanted as it can be.
QRect fitWithin(const QRect& wanted, const QRect& available);

// The window's first rectangle for `origin` and `size`, fitted to the available area of the
// screen that holds `origin` (the primary screen when none does). Logical units.
QRect firstWindowRect(QPoint origin, QSize size);

}  // namespace host
