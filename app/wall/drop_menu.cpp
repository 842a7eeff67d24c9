#include "app/wall/drop_menu.h"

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
}

_DropMenu::~_DropMenu() {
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
  QWidget* gone = overlay_;
  overlay_ = nullptr;
  content_ = nullptr;
  gone->hide();
  gone->deleteLater();
  if (button_) button_->setActive(false);
  if (onOpenChanged_) onOpenChanged_();
}

void _DropMenu::refresh() {
  if (isOpen() && (!shows_ || shows_() != shown_)) _show();
}

void _DropMenu::prepare() {
  QWidget* content = build_();
  const int inner = width_ - 2 * (int(_menuStyle().padding) + 6);
  content->resize(inner, std::max(1, content->sizeHint().height()));
  QImage sink(content->size(), QImage::Format_ARGB32_Premultiplied);
  content->render(&sink);
  delete content;
}

void _DropMenu::_show() {
  QWidget* window = button_->window();
  if (shows_) shown_ = shows_();
  QWidget* content = build_();
  const int pad = int(_menuStyle().padding) + 6;
  QLayout* layout = content->layout();
  if (layout) layout->activate();
  const int inner = width_ - 2 * pad;
  const int height =
      layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(inner) : content->sizeHint().height();
  const QPoint below = button_->mapTo(window, QPoint(0, button_->height() + 6));
  int left = align_ == Align::left ? below.x() : below.x() + button_->width() - width_;
  left = std::clamp(left, 8, std::max(8, window->width() - 8 - width_));
  const QRect card(left, below.y(), width_, height + 2 * pad);
  QPointer<_DropMenu> self(this);
  auto* overlay = new ui::MenuOverlay(window, card, [self] {
    if (self) self->close();
  });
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
}
