#pragma once
// A drop-down menu's card in `vavivizMenuStyle` over the window: the overlay covers the card
// alone (its shadow is drawn by a sibling just under it that lets the mouse through), so opening
// and closing repaint only that much of the window; its face is opaque, so what moves under an
// open menu repaints nothing of it. A press anywhere else in the window, or Esc, dismisses it;
// that press and the rest of its click reach nothing else, unless it lands on the button of another
// menu: then it goes on and opens that one. Put the menu's content in a child of the overlay (its
// own coordinates: `rect()` is the card).
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>

namespace ui {

class MenuOverlay : public QWidget {
 public:
  // `opener`: the menu's own button, whose press only closes the menu.
  MenuOverlay(QWidget* window, QRect card, std::function<void()> onDismiss, QWidget* opener = nullptr);
  ~MenuOverlay() override;
  // Marks `button` as one that opens a menu: while another menu shows, a press on it closes that
  // menu and reaches the button, so that one click moves from one menu to the next.
  static void markOpener(QWidget* button);
  // Draws ahead what every card is made from, so that a menu's first opening does not.
  static void prepare();
  QRect card() const { return card_; }  // in the window's coordinates
  // Moves the card and its shadow, the same size, to `topLeft` of the window.
  void moveCard(QPoint topLeft);
  QWidget* shadow() const { return shadow_; }
  void setVisible(bool visible) override;

 protected:
  bool event(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  friend class OutsideClicks;
  void dismiss();
  // Whether a press on `w` is one on another menu's button.
  bool opensAnother(QWidget* w) const;
  QRect card_;
  std::function<void()> onDismiss_;
  QPointer<QWidget> shadow_;
  QPointer<QWidget> opener_;
};

}  // namespace ui
