/*
 * One routine, place(), does the wrapping for both of Qt's questions: a dry run answers
 * heightForWidth(), and setGeometry() runs it again to move the items. The layout owns its items
 * and deletes those still in it when it goes.
 */
#include "app/ui/flow_layout.h"

#include <QWidget>

namespace ui {

FlowLayout::FlowLayout(QWidget* parent, int gap, int lineGap)
    : QLayout(parent), gap_(gap), lineGap_(lineGap < 0 ? gap : lineGap) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

QSize FlowLayout::minimumSize() const {
  QSize s;
  for (auto* item : items_)
    if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
  return s;
}

void FlowLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  place(r, true);
}

int FlowLayout::place(const QRect& r, bool apply) const {
  int x = r.x(), y = r.y(), lineHeight = 0;
  QList<QPair<QLayoutItem*, QRect>> line;
  // Items wait in `line` because centring needs the height of the finished line.
  auto flush = [&] {
    if (apply)
      for (auto& [item, rect] : line) {
        rect.moveTop(y + (lineHeight - rect.height()) / 2);
        item->setGeometry(rect);
      }
    line.clear();
  };
  for (auto* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint().boundedTo(QSize(qMax(1, r.width()), QWIDGETSIZE_MAX));
    // The gap after an item does not count: at width 100 and gap 10, two items of 45 end at
    // exactly 100 and share the line.
    if (x + s.width() > r.right() + 1 && lineHeight > 0) {
      flush();
      x = r.x();
      y += lineHeight + lineGap_;
      lineHeight = 0;
    }
    line.append({item, QRect(QPoint(x, y), s)});
    x += s.width() + gap_;
    lineHeight = qMax(lineHeight, s.height());
  }
  flush();
  return y + lineHeight - r.y();
}

}  // namespace ui
