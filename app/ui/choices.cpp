/*
 * Builds a segmented control and a drop-down button, both working on indexes alone. A tap on a row
 * only calls the callback with that row's index; the shown selection changes when the owner sets
 * the new index. The drop-down creates its rows afresh at each opening, inside an overlay on the
 * window, and a non-null overlay pointer is what counts as open. Closing hides the overlay at once
 * but deletes it later, because the request can come from a handler of a widget inside it.
 */
#include "app/ui/choices.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/hover_row.h"
#include "app/ui/icons.h"
#include "app/ui/menu_overlay.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/theme.h"

namespace ui {
namespace {

// Icon and label of one segment; colours follow the selection.
class SegmentLabel : public QWidget {
 public:
  SegmentLabel(ChoicesBase::Item item, QWidget* parent) : QWidget(parent), item_(std::move(item)) {
    // Lets taps fall through to the row around the label.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setSelected(bool s) {
    selected_ = s;
    update();
  }
  QSize sizeHint() const override {
    qreal w = textSize(T::label(), item_.label).width();
    // Icon and gap make the 21 px at which paintEvent starts the text.
    if (!item_.icon.isEmpty()) w += 15 + 6;
    return {int(std::ceil(w)), 16};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor c = selected_ ? pal::accentLight : pal::textSecondary;
    qreal x = 0;
    if (!item_.icon.isEmpty()) {
      drawIcon(p, QRectF(0, 0, 15, height()), item_.icon, c, 15);
      x = 21;
    }
    drawText(p, QRectF(x, 0, width() - x, height()), T::label(c), item_.label, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  ChoicesBase::Item item_;
  bool selected_ = false;
};

// Label and detail of one menu entry.
class EntryLabel : public QWidget {
 public:
  EntryLabel(PickButtonBase::Entry entry, QWidget* parent) : QWidget(parent), entry_(std::move(entry)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumHeight(int(std::ceil(T::body().lineSpacing())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    qreal right = width();
    if (!entry_.detail.isEmpty()) {
      // The detail may take at most half the width. In a 200 px entry a 150 px detail is cut to
      // 100, and the label gets 200 - 100 - 8 = 92.
      const qreal w = qMin<qreal>(textSize(T::caption(), entry_.detail).width() + 1, width() / 2.0);
      drawText(p, QRectF(width() - w, 0, w, height()), T::caption(), entry_.detail, Qt::AlignRight | Qt::AlignVCenter);
      right -= w + 8;
    }
    drawText(p, QRectF(0, 0, right, height()), T::body(), entry_.label, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  PickButtonBase::Entry entry_;
};

}  // namespace

ChoicesBase::ChoicesBase(std::vector<Item> items, int selected, std::function<void(int)> onChanged, QWidget* parent)
    : QWidget(parent), selected_(selected), onChanged_(std::move(onChanged)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(0);
  setFixedHeight(34);
  for (size_t i = 0; i < items.size(); ++i) {
    auto* label = new SegmentLabel(items[i], nullptr);
    label->setSelected(int(i) == selected_);
    auto* r =
        new HoverRow(label, {[this, i] { tapped(int(i)); }, {}, int(i) == selected_, QMargins(10, 0, 10, 0)}, this);
    rows_.push_back(r);
    row->addWidget(r);
  }
}

// Does not call the callback, so an owner may set the index from inside it without a loop. An
// index that matches no row, such as -1, clears the highlight.
void ChoicesBase::setSelectedIndex(int index) {
  selected_ = index;
  for (size_t i = 0; i < rows_.size(); ++i) {
    rows_[i]->setSelected(int(i) == index);
    // The cast relies on the constructor having given each row a SegmentLabel as its child.
    static_cast<SegmentLabel*>(rows_[i]->child())->setSelected(int(i) == index);
  }
}

// Leaves `selected_` as it is; an owner that accepts the choice has to call setSelectedIndex.
void ChoicesBase::tapped(int index) {
  if (index == selected_) return;  // the selected option does not react
  if (onChanged_) onChanged_(index);
}

void ChoicesBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
  p.fillPath(path, pal::control);
  p.setPen(QPen(pal::border, 1));
  p.drawPath(path);
}

PickButtonBase::PickButtonBase(QString prefix, std::vector<Entry> entries, int current,
                               std::function<void(int)> onChanged, QString icon, int menuWidth, QWidget* parent)
    : QWidget(parent),
      prefix_(std::move(prefix)),
      entries_(std::move(entries)),
      current_(current),
      onChanged_(std::move(onChanged)),
      icon_(std::move(icon)),
      menuWidth_(menuWidth) {
  setFixedHeight(34);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  MenuOverlay::markOpener(this);
}

PickButtonBase::~PickButtonBase() {
  // The callbacks of a menu still open hold a guarded pointer, so they do nothing in the time
  // between this and the overlay's deletion.
  if (overlay_) overlay_->deleteLater();
}

void PickButtonBase::setCurrentIndex(int index) {
  current_ = index;
  // The size hint includes the current label, so the layout has to ask for it again.
  updateGeometry();
  update();
}

// An index outside the list, such as -1 for an unknown value, gives an empty label instead of an
// error.
QString PickButtonBase::currentLabel() const {
  if (current_ < 0 || current_ >= int(entries_.size())) return {};
  return entries_[size_t(current_)].label;
}

bool PickButtonBase::menuOpen() const { return overlay_ != nullptr; }

std::vector<HoverRow*> PickButtonBase::menuRows() const { return menuRows_; }

// The terms follow paintEvent from left to right: margin, icon, gap, prefix, gap, label up to 220
// px, gap, arrow, margin. The icon's room is counted even when there is none.
QSize PickButtonBase::sizeHint() const {
  qreal w = 10 + 16 + 6 + textSize(T::label(), prefix_).width() + 8 +
            qMin<qreal>(220, textSize(T::label(), currentLabel()).width()) + 4 + 16 + 8;
  return {int(std::ceil(w)), 34};
}

void PickButtonBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
  p.fillPath(path, pal::control);
  p.setPen(QPen(menuOpen() ? pal::accent : pal::border, 1));
  p.drawPath(path);
  qreal x = 10;
  if (!icon_.isEmpty()) {
    drawIcon(p, QRectF(x, 0, 16, height()), icon_, pal::textSecondary, 16);
    x += 22;
  }
  const qreal pw = textSize(T::label(), prefix_).width();
  drawText(p, QRectF(x, 0, pw + 1, height()), T::label(pal::textDim), prefix_, Qt::AlignLeft | Qt::AlignVCenter);
  x += pw + 8;
  const qreal room = qMin<qreal>(220, width() - x - 4 - 16 - 8);
  drawText(p, QRectF(x, 0, room, height()), T::label(pal::text), currentLabel(), Qt::AlignLeft | Qt::AlignVCenter);
  drawIcon(p, QRectF(width() - 8 - 16, 0, 16, height()), icon::expand, pal::textDim, 16);
}

// Acts on release, and only inside the button, so a press can be called off by dragging away.
void PickButtonBase::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  if (menuOpen())
    closeMenu();
  else
    openMenu();
}

void PickButtonBase::openMenu() {
  if (overlay_) return;
  QWidget* window = this->window();
  // The rows and the overlay can outlive the button for a moment, so their handlers check this
  // pointer before using it.
  QPointer<PickButtonBase> self(this);
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(0);
  menuRows_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto* r = new HoverRow(new EntryLabel(entries_[i], nullptr),
                           {[self, i] {
                              if (self) self->chosen(int(i));
                            },
                            {},
                            int(i) == current_,
                            QMargins(12, 7, 12, 7)},
                           list);
    menuRows_.push_back(r);
    column->addWidget(r);
  }
  // Takes up spare height, so the rows stay together at the top.
  column->addStretch(1);
  // As high as the rows really are, and the card's border round them: a guess from the line
  // height came out a few pixels short, and a short list then showed a scroll bar.
  const QPoint below = mapTo(window, QPoint(0, height() + 6));
  // The 2 px are the border above and below, which the scroll area's inset of 1 px leaves free.
  // Past 420 px the list scrolls.
  const int height = qMin(420, list->sizeHint().height() + 2);
  QRect card(below, QSize(menuWidth_, height));
  // Keeps the card off the window's right edge: in a window 800 wide, a 300 px card starting at
  // 600 would end at 899, so it is moved to end at 796 and starts at 497.
  if (card.right() > window->width() - 4) card.moveRight(window->width() - 4);
  auto* overlay = new MenuOverlay(
      window, card,
      [self] {
        if (self) self->closeMenu();
      },
      this);
  auto* scroll = new QScrollArea(overlay);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea,QScrollArea>QWidget>QWidget{background:transparent;}"));
  scroll->setGeometry(overlay->rect().adjusted(1, 1, -1, -1));
  // The scroll area takes ownership of the list, so deleting the overlay deletes the rows as well.
  scroll->setWidget(list);
  overlay_ = overlay;
  overlay->show();
  overlay->raise();
  overlay->setFocus();
  update();
}

// Does nothing when no menu is open, so it can be called twice. The row pointers are dropped here
// because the rows go with the overlay.
void PickButtonBase::closeMenu() {
  if (!overlay_) return;
  overlay_->hide();
  overlay_->deleteLater();
  overlay_ = nullptr;
  menuRows_.clear();
  update();
}

void PickButtonBase::chosen(int index) {
  // The menu closes first, so the callback finds the button in its closed state. The row whose tap
  // led here still exists, as its deletion waits for the event loop.
  closeMenu();
  if (onChanged_) onChanged_(index);  // also for the current entry
}

}  // namespace ui
