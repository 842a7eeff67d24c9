#include "app/ui/page_boxes.h"

#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <memory>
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

namespace {
const char* const kBodyScroll = "bodyScroll";
}

void markBodyScroll(QWidget* area) { area->setObjectName(QLatin1String(kBodyScroll)); }

int bodyScroll(const QWidget* root) {
  const auto* area = root ? root->findChild<QScrollArea*>(QLatin1String(kBodyScroll)) : nullptr;
  return area ? area->verticalScrollBar()->value() : 0;
}

void restoreBodyScroll(const QWidget* root, int value) {
  auto* area = root ? root->findChild<QScrollArea*>(QLatin1String(kBodyScroll)) : nullptr;
  if (!area || value <= 0) return;
  QScrollBar* bar = area->verticalScrollBar();
  bar->setValue(value);
  if (bar->value() == value) return;
  // The new content is laid out later: follow its height until the place is there, or until the
  // reader scrolls first.
  auto following = std::make_shared<QList<QMetaObject::Connection>>();
  const auto stop = [following] {
    for (const QMetaObject::Connection& c : *following) QObject::disconnect(c);
  };
  following->append(QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar, value, stop](int, int max) {
    bar->setValue(std::min(value, max));
    if (max >= value) stop();
  }));
  following->append(QObject::connect(bar, &QScrollBar::actionTriggered, bar, [stop](int) { stop(); }));
}

}  // namespace ui
