#include "app/ui/page_boxes.h"

#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <memory>
#include <QVBoxLayout>

namespace ui {

namespace {

QScrollArea* dressed(QScrollArea* area, QWidget* content) {
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  area->setWidget(content);
  return area;
}

// Its minimum height is its content's height at its present width: the layout gives it that
// before it shares out what is left. A new width asks the layout again. Layouts that work
// heights out from widths (a column holding wrapped words) ask for the same height.
class WholeScroller : public QScrollArea {
 public:
  bool hasHeightForWidth() const override { return widget() && widget()->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return widget() ? widget()->heightForWidth(width) : -1; }
  QSize minimumSizeHint() const override {
    const QWidget* content = widget();
    if (!content || width() <= 0) return QScrollArea::minimumSizeHint();
    const int needed =
        content->hasHeightForWidth() ? content->heightForWidth(width()) : content->minimumSizeHint().height();
    return {QScrollArea::minimumSizeHint().width(), std::max(needed, 0)};
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QScrollArea::resizeEvent(e);
    if (width() != laidOutFor_) {
      laidOutFor_ = width();
      updateGeometry();
    }
  }

 private:
  int laidOutFor_ = -1;
};

}  // namespace

QWidget* scrolling(QWidget* content) { return dressed(new QScrollArea, content); }

QWidget* scrollingWhole(QWidget* content) { return dressed(new WholeScroller, content); }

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
