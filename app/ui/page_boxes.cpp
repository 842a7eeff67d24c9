#include "app/ui/page_boxes.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

QWidget* scrolling(QWidget* content) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  area->setWidget(content);
  return area;
}

QWidget* centred(QWidget* child) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->addStretch(1);
  column->addWidget(child, 0, Qt::AlignHCenter);
  column->addStretch(1);
  child->setParent(box);
  return box;
}

}  // namespace ui
