/*
 * Tracks hover and press from mouse events, takes the selection from its owner, and paints the
 * background these call for beneath the child. Selection wins over hover. A tap is a left press
 * followed by a release inside the row; with no action set, presses are ignored and so pass on to
 * the parent.
 */
#include "app/ui/hover_row.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/palette.h"

namespace ui {

HoverRow::HoverRow(QWidget* child, Options options, QWidget* parent)
    : QWidget(parent), child_(child), options_(std::move(options)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(options_.padding);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);
  setCursor(options_.onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAttribute(Qt::WA_Hover);
}

void HoverRow::setSelected(bool selected) {
  options_.selected = selected;
  update();
}

QColor HoverRow::background() const {
  if (options_.selected) return pal::accentTint;
  if (hovered_) return pal::hover;
  return Qt::transparent;
}

void HoverRow::paintEvent(QPaintEvent*) {
  const QColor bg = background();
  if (!bg.alpha()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 5, 5);
  p.fillPath(path, bg);
}

void HoverRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void HoverRow::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  update();
}

void HoverRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && (options_.onTap || options_.onDoubleTap)) {
    pressed_ = true;
    return;
  }
  e->ignore();
}

void HoverRow::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  if (tap && options_.onTap) {
    // Run from a copy: the action may delete this row, and options_ with it, while the function is
    // still running.
    auto action = options_.onTap;
    action();
  }
}

// Qt sends press, release, double click, release. The first release has already run onTap; the
// second does not, as this handler leaves pressed_ false.
void HoverRow::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && options_.onDoubleTap) {
    auto action = options_.onDoubleTap;
    action();
  }
}

}  // namespace ui
