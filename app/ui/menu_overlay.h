#pragma once
// A drop-down menu's card in `vavivizMenuStyle`, drawn over the whole window; a click outside the
// card or Esc dismisses it. Put the menu's content in a child placed over `card()`.
#include <QImage>
#include <QRect>
#include <QWidget>
#include <functional>

namespace ui {

class MenuOverlay : public QWidget {
 public:
  MenuOverlay(QWidget* window, QRect card, std::function<void()> onDismiss);
  QRect card() const { return card_; }

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QRect card_;
  std::function<void()> onDismiss_;
  QImage picture_;  // the card with its shadow, drawn once
};

}  // namespace ui
