/*
 * Holds one child widget in a margin-free column and swaps it on request.
 */
#include "app/ui/slot.h"

#include <QVBoxLayout>

#include "app/ui/lazy_list.h"

namespace ui {

Slot::Slot(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

void Slot::set(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    discard(content_);
  }
  // Null is allowed and leaves the slot empty.
  content_ = content;
  if (content_) {
    layout()->addWidget(content_);
    // A child added to an already visible parent stays hidden until shown.
    content_->show();
  }
}

}  // namespace ui
