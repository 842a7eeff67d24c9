/*
 * Hands its whole rectangle to drawIcon() and lets the mouse through to what lies beneath; a size
 * of 16.5 makes a widget 19 pixels square.
 */
#include "app/ui/icon_view.h"

#include <QPainter>

#include "app/ui/paint.h"

namespace ui {

IconView::IconView(QString glyph, QColor colour, qreal size, QWidget* parent)
    : QWidget(parent), glyph_(std::move(glyph)), colour_(colour), size_(size) {
  setFixedSize(int(std::ceil(size)) + 2, int(std::ceil(size)) + 2);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawIcon(p, QRectF(rect()), glyph_, colour_, size_);
}

}  // namespace ui
