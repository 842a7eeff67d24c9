#pragma once
// A rounded panel tinted in one tone: the tone at 12 % fills it, and a one-pixel line of the tone
// at `lineOpacity` outlines it inside its edge (banners of a finding, status pills).
#include <QtGlobal>

class QColor;
class QPainter;
class QRectF;

namespace ui {

void drawTintedPanel(QPainter& p, const QRectF& rect, const QColor& tone, qreal lineOpacity, qreal radius = 10);

}  // namespace ui
