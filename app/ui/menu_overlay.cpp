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

// The card and its shadow are drawn once into a picture: whatever moves beneath the overlay (the
// wall's video) repaints it many times a second, and the layered shadow is costly to draw.
void MenuOverlay::paintEvent(QPaintEvent*) {
  const MenuStyle m = vavivizMenuStyle();
  const qreal ratio = devicePixelRatioF();
  // The shadow lies half the elevation lower and spreads half of it: at most `elevation` out.
  const int margin = m.elevation + 2;
  const QRect area = card_.adjusted(-margin, -margin, margin, margin);
  if (picture_.isNull() || picture_.devicePixelRatio() != ratio) {
    picture_ = QImage((QSizeF(area.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    picture_.setDevicePixelRatio(ratio);
    picture_.fill(Qt::transparent);
    QPainter p(&picture_);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-area.topLeft());
    drawShadow(p, QRectF(card_), m.radius, pal::withOpacity(m.shadow, 0.5), m.elevation / 2.0, m.elevation);
    QPainterPath path;
    path.addRoundedRect(QRectF(card_), m.radius, m.radius);
    p.fillPath(path, m.background);
    p.setPen(QPen(m.border, 1));
    p.drawRoundedRect(QRectF(card_).adjusted(0.5, 0.5, -0.5, -0.5), m.radius - 0.5, m.radius - 0.5);
  }
  QPainter p(this);
  p.drawImage(area.topLeft(), picture_);
}

}  // namespace ui
