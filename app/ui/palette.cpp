/*
 * Derives new colours from given ones, clamping each computed channel so that a fraction or
 * opacity outside 0..1 still yields a valid colour.
 */
#include "app/ui/palette.h"

namespace ui::pal {

QColor lerp(const QColor& a, const QColor& b, double t) {
  auto mix = [t](int x, int y) { return qBound(0, qRound(x + (y - x) * t), 255); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

QColor withOpacity(const QColor& c, double opacity) {
  QColor r = c;
  r.setAlphaF(qBound(0.0, c.alphaF() * opacity, 1.0));
  return r;
}

}  // namespace ui::pal
