/*
 * Draws a pill-shaped button whose colours follow its selected and hovered state, and reports a
 * left click through a callback. The selected state is fixed at construction, so a click changes
 * nothing in the chip itself. The contents margins set in the constructor serve both the size hint
 * and the place of the text.
 */
#include "app/ui/chip.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {
// Selected text is heavier and so can be wider; measuring and painting must both take the style
// from here.
TextStyle chipStyle(bool selected) {
  return T::label(selected ? pal::accentLight : pal::textSecondary).withWeight(selected ? 600 : 500);
}
}  // namespace

Chip::Chip(QString text, bool selected, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), selected_(selected), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The words' place and font, as the chip draws them: what a check of the text's bounds reads.
  setContentsMargins(12, 6, 12, 6);
  setFont(chipStyle(selected_).font);
}

QSize Chip::sizeHint() const {
  const QSizeF s = textSize(chipStyle(selected_), text_);
  const QMargins m = contentsMargins();
  return {int(std::ceil(s.width())) + m.left() + m.right(), int(std::ceil(s.height())) + m.top() + m.bottom()};
}

void Chip::resizeEvent(QResizeEvent*) {
  // Narrower than its words (a line shorter than the chip): shortened, and whole under the pointer.
  const bool shortened = width() < sizeHint().width();
  setToolTip(shortened ? text_ : QString());
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  // A radius of half the height turns the ends into half circles.
  path.addRoundedRect(r, r.height() / 2, r.height() / 2);
  p.fillPath(path, selected_ ? pal::accentTint : (hovered_ ? pal::hover : pal::control));
  p.setPen(QPen(selected_ ? pal::accent : pal::border, 1));
  p.drawPath(path);
  drawText(p, QRectF(contentsRect()), chipStyle(selected_), text_, Qt::AlignCenter, true);
}

void Chip::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}
void Chip::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}
// A click needs both the press and the release of the left button, with the release inside the
// chip. Pressing and then dragging off cancels it.
void Chip::mousePressEvent(QMouseEvent* e) { pressed_ = e->button() == Qt::LeftButton; }
void Chip::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  // Cleared before the callback runs, so the state is already settled if the callback comes back
  // to this chip.
  pressed_ = false;
  if (click && onTap_) onTap_();
}

}  // namespace ui
