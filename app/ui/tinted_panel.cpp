/*
 * Fills and outlines a rounded rectangle in one tone, leaving the painter's state as it was.
 */
#include "app/ui/tinted_panel.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/palette.h"

namespace ui {

void drawTintedPanel(QPainter& p, const QRectF& rect, const QColor& tone, qreal lineOpacity, qreal radius) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Half a pixel of inset keeps the one-pixel pen inside `rect`: a left edge at 0 is stroked from
  // 0 to 1.
  path.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  p.fillPath(path, pal::withOpacity(tone, 0.12));
  p.setPen(QPen(pal::withOpacity(tone, lineOpacity), 1));
  p.drawPath(path);
  p.restore();
}

}  // namespace ui
