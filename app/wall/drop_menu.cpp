/*
 * Opens, places, refreshes and closes the card of one bar button. open and refresh both end in
 * _show, which builds the content, puts it in a new overlay and replaces the one before; overlay_
 * being set is what counts as open. While it is, _follow watches the button and its parents, and
 * eventFilter moves the card along with them.
 */
#include "app/wall/drop_menu.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QLayout>
#include <QWidget>

#include "app/ui/bar_button.h"
#include "app/ui/menu_overlay.h"

const ui::MenuStyle& _menuStyle() {
  static const ui::MenuStyle style = ui::vavivizMenuStyle();
  return style;
}

_DropMenu::_DropMenu(ui::BarButton* button, int width, Align align, std::function<QWidget*()> build,
                     std::function<void()> onOpenChanged, QObject* parent)
    : QObject(parent),
      button_(button),
      width_(width),
      align_(align),
      build_(std::move(build)),
      onOpenChanged_(std::move(onOpenChanged)) {
  ui::MenuOverlay::prepare();
  if (button_) ui::MenuOverlay::markOpener(button_);
}

// Takes the overlay along at once and without calling onOpenChanged_, whose owner may be going
// too.
_DropMenu::~_DropMenu() {
  _follow(false);
  if (overlay_) delete overlay_.data();
}

void _DropMenu::toggle() {
  if (isOpen())
    close();
  else
    open();
}

void _DropMenu::open() {
  if (isOpen() || !button_ || !button_->window()) return;
  _show();
  if (onOpenChanged_) onOpenChanged_();
}

void _DropMenu::close() {
  if (!overlay_) return;
  // overlay_ is cleared first, so a nested close returns early and the callback already finds the
  // menu closed. The overlay's own callback can lead here, hence deleteLater.
  QWidget* gone = overlay_;
  overlay_ = nullptr;
  content_ = nullptr;
  _follow(false);
  gone->hide();
  gone->deleteLater();
  if (button_) button_->setActive(false);
  if (onOpenChanged_) onOpenChanged_();
}

void _DropMenu::refresh() {
  if (!isOpen()) return;
  if (!shows_) {
    _show();
    return;
  }
  QString now = shows_();
  if (now == shown_) return;
  // Made anew, the card would build, polish and show its widgets again and ask the X server
  // where the pointer is: a layout switch with the menu open spent most of its time there.
  if (update_ && content_ && update_(content_)) {
    // Noted only after the update succeeded; otherwise _show notes it itself.
    shown_ = std::move(now);
    return;
  }
  _show();
}

QRect _DropMenu::_card(QSize size) const {
  QWidget* window = button_->window();
  const QPoint below = button_->mapTo(window, QPoint(0, button_->height() + 6));
  int left = align_ == Align::left ? below.x() : below.x() + button_->width() - size.width();
  // Keeps 8 pixels to the window's sides: a card of 300 in a window of 400 starts between 8 and
  // 92. The inner max keeps the bounds in order when the window is narrower than the card, as
  // std::clamp requires.
  left = std::clamp(left, 8, std::max(8, window->width() - 8 - size.width()));
  return QRect(QPoint(left, below.y()), size);
}

void _DropMenu::_follow(bool on) {
  for (const auto& w : followed_)
    if (w) w->removeEventFilter(this);
  followed_.clear();
  if (!on || !button_) return;
  // A parent that moves shifts the button in the window without a Move event for the button
  // itself, so the parents below the window are watched too.
  for (QWidget* w = button_; w && !w->isWindow(); w = w->parentWidget()) {
    w->installEventFilter(this);
    followed_.append(w);
  }
}

bool _DropMenu::eventFilter(QObject* watched, QEvent* event) {
  if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && overlay_ && button_) {
    auto* overlay = static_cast<ui::MenuOverlay*>(overlay_.data());
    const QRect card = _card(overlay->card().size());
    if (card != overlay->card()) overlay->moveCard(card.topLeft());
  }
  return QObject::eventFilter(watched, event);
}

void _DropMenu::prepare() {
  QWidget* content = build_();
  const int inner = width_ - 2 * (int(_menuStyle().padding) + 6);
  // At least one pixel high, since an empty size would give a null image to draw on.
  content->resize(inner, std::max(1, content->sizeHint().height()));
  QImage sink(content->size(), QImage::Format_ARGB32_Premultiplied);
  content->render(&sink);
  delete content;
}

// Needs a live button with a window; open checks that. Replacing an open card does not call
// onOpenChanged_, as the menu stays open.
void _DropMenu::_show() {
  QWidget* window = button_->window();
  // The card hangs under where the button is: a bar still to be laid out (the window was just
  // resized, a face just grew) is laid out first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (shows_) shown_ = shows_();
  QWidget* content = build_();
  const int pad = int(_menuStyle().padding) + 6;
  QLayout* layout = content->layout();
  if (layout) layout->activate();
  const int inner = width_ - 2 * pad;
  // Content that wraps gets its height from the inner width; its plain size hint could be wrong
  // for that width.
  const int height =
      layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(inner) : content->sizeHint().height();
  const QRect card = _card(QSize(width_, height + 2 * pad));
  QPointer<_DropMenu> self(this);
  auto* overlay = new ui::MenuOverlay(
      window, card,
      [self] {
        if (self) self->close();
      },
      button_);
  overlay->setObjectName(QStringLiteral("menuOverlay"));
  content->setParent(overlay);
  content->setGeometry(overlay->rect().adjusted(pad, pad, -pad, -pad));
  if (overlay_) {
    overlay_->hide();
    overlay_->deleteLater();
  }
  overlay_ = overlay;
  content_ = content;
  button_->setActive(true);
  overlay->show();
  overlay->raise();
  overlay->setFocus();
  _follow(true);
}
