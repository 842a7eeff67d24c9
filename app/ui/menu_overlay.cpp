#include "app/ui/menu_overlay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/theme.h"

namespace ui {

MenuOverlay::MenuOverlay(QWidget* window, QRect card, std::function<void()> onDismiss)
    : QWidget(window), card_(card), onDismiss_(std::move(onDismiss)) {
  setGeometry(window->rect());
  setObjectName(QStringLiteral("menuOverlay"));
  setFocusPolicy(Qt::StrongFocus);
}

void MenuOverlay::mousePressEvent(QMouseEvent* e) {
  if (!card_.contains(e->position().toPoint())) {
    auto f = onDismiss_;
    f();
  }
}

void MenuOverlay::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    auto f = onDismiss_;
    f();
  }
}

void MenuOverlay::paintEvent(QPaintEvent*) {
  const MenuStyle m = vavivizMenuStyle();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawShadow(p, QRectF(card_), m.radius, pal::withOpacity(m.shadow, 0.5), m.elevation / 2.0, m.elevation);
  QPainterPath path;
  path.addRoundedRect(QRectF(card_), m.radius, m.radius);
  p.fillPath(path, m.background);
  p.setPen(QPen(m.border, 1));
  p.drawRoundedRect(QRectF(card_).adjusted(0.5, 0.5, -0.5, -0.5), m.radius - 0.5, m.radius - 0.5);
}

}  // namespace ui
