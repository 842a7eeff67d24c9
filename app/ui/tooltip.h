#pragma once
// The station's tooltips: light bubbles with a shadow, drawn in the target's window (not as
// native tooltip windows, which cannot carry a soft shadow without a compositor).
#include <QRect>
#include <QString>
#include <chrono>

class QWidget;
class QObject;

namespace ui {

// Shows `text` for `target`, 22 pixels from the centre of `anchor` (in target coordinates; the
// whole target when empty). Replaces any bubble shown.
void showTooltip(QWidget* target, const QString& text, const QRect& anchor = {});
void hideTooltip();
// The text shown now, or empty (tests).
QString shownTooltip();

// Shows `text` for `target` once the pointer has rested on it for `delay`, instead of after the
// application's tooltip delay; replaces a tooltip set with QWidget::setToolTip.
void setHoverTooltip(QWidget* target, const QString& text, std::chrono::milliseconds delay);
// The text that setHoverTooltip gave `target`, or empty.
QString hoverTooltipOf(const QWidget* target);

// Application-wide filter that turns tooltip events into bubbles and hides them on leave or press.
QObject* installTooltipFilter(QObject* parent);

}  // namespace ui
