#pragma once
// A drop-down menu's card in `vavivizMenuStyle` over the window: the overlay covers the card
// alone (its shadow is drawn by a sibling just under it that lets the mouse through), so opening
// and closing repaint only that much of the window; its face is opaque, so what moves under an
// open menu repaints nothing of it. A press anywhere else in the window, or Esc, dismisses it;
// that press and the rest of its click reach nothing else. Put the menu's content in a child of
// the overlay (its own coordinates: `rect()` is the card).
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>

namespace ui {

class MenuOverlay : public QWidget {
 public:
  MenuOverlay(QWidget* window, QRect card, std::function<void()> onDismiss);
  ~MenuOverlay() override;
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
  QRect card_;
  std::function<void()> onDismiss_;
  QPointer<QWidget> shadow_;
};

}  // namespace ui
