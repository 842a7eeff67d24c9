/*
 * Paints one line of text and runs a stored callback when the left button is released over it.
 */
#include "app/ui/text_link.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "app/ui/paint.h"

namespace ui {

TextLink::TextLink(QString text, TextStyle style, std::function<void()> onTap, QWidget* parent, int extraHeight,
                   Qt::Alignment alignment)
    : QWidget(parent),
      text_(std::move(text)),
      style_(std::move(style)),
      onTap_(std::move(onTap)),
      alignment_(alignment) {
  setCursor(Qt::PointingHandCursor);
  // The size is fixed here from the text and style: a text 40.2 wide gives 43, which is 41 after
  // rounding up plus 2.
  setFixedSize(int(std::ceil(textSize(style_, text_).width())) + 2, int(style_.lineSpacing()) + extraHeight);
}

void TextLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawText(p, QRectF(rect()), style_, text_, alignment_ | Qt::AlignVCenter, false);
}

void TextLink::mouseReleaseEvent(QMouseEvent* e) {
  // Releasing outside the widget cancels the click, even though the press began on it.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // A copy: the action may destroy this widget.
  auto f = onTap_;
  if (f) f();
}

}  // namespace ui
