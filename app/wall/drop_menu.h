#pragma once
// The wall screen's drop-down menus: a bar button toggles a card 6 pixels under it, drawn over
// the window in the one menu style; the button shows accent while its menu is open. The card's
// content is built afresh by `refresh`, so an open menu follows its model.
#include <QList>
#include <QObject>
#include <QRect>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/ui/theme.h"

class QWidget;
namespace ui {
class BarButton;
class MenuOverlay;
}  // namespace ui

// The style of every drop-down menu of the wall screen, taken once.
const ui::MenuStyle& _menuStyle();

class _DropMenu : public QObject {
 public:
  enum class Align { left, right };
  // `build` makes the content for a card `width` wide; `onOpenChanged` runs after opening and
  // closing (the owner redraws its face).
  _DropMenu(ui::BarButton* button, int width, Align align, std::function<QWidget*()> build,
            std::function<void()> onOpenChanged, QObject* parent);
  ~_DropMenu() override;

  bool isOpen() const { return overlay_ != nullptr; }
  void toggle();
  void open();
  void close();
  // Brings an open menu up to date: nothing when `shows` (when set) tells that what it would show
  // is what it shows (a menu open over the live wall is asked many times a second), else
  // `update` on the open content when it can bring it up to date in place (false: it cannot),
  // else the content is built anew.
  void refresh();
  void setShows(std::function<QString()> shows, std::function<bool(QWidget*)> update = {}) {
    shows_ = std::move(shows);
    update_ = std::move(update);
  }
  // Builds the content once and draws it where nobody sees it, when the bar is built: the first
  // opening would otherwise polish its widgets and load and rasterise its fonts in one frame.
  void prepare();
  QWidget* content() const { return content_; }
  QWidget* overlay() const { return overlay_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _show();
  // Where the card of `size` hangs under the button now, in the window.
  QRect _card(QSize size) const;
  // While open, the card follows the button when the bar lays it out elsewhere.
  void _follow(bool on);
  QPointer<ui::BarButton> button_;
  int width_;
  Align align_;
  std::function<QWidget*()> build_;
  std::function<void()> onOpenChanged_;
  std::function<QString()> shows_;
  std::function<bool(QWidget*)> update_;
  QString shown_;  // what the open content shows, by `shows_`
  QPointer<QWidget> overlay_;
  QWidget* content_ = nullptr;
  QList<QPointer<QWidget>> followed_;
};
