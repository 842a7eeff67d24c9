#include "app/ui/menu_overlay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <cmath>
#include <map>
#include <tuple>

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

namespace {

// The card with its shadow, by card size and pixel ratio: a menu opens anew each time, and
// drawing the layered shadow costs more than a frame's time.
QImage cardPicture(QSize card, qreal ratio) {
  static std::map<std::tuple<int, int, qreal>, QImage> pictures;
  const auto key = std::make_tuple(card.width(), card.height(), ratio);
  if (auto it = pictures.find(key); it != pictures.end()) return it->second;
  const MenuStyle m = vavivizMenuStyle();
  // The shadow lies half the elevation lower and spreads half of it: at most `elevation` out.
  const int margin = m.elevation + 2;
  const QRect at(QPoint(margin, margin), card);
  QImage picture((QSizeF(card + QSize(2 * margin, 2 * margin)) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The card is opaque: the shadow's layers are drawn only where they can show, around it.
  const int r = int(std::ceil(m.radius)) + 1;
  const QRegion hidden = QRegion(at.adjusted(r, 1, -r, -1)) + QRegion(at.adjusted(1, r, -1, -r));
  if (m.background.alpha() == 255) p.setClipRegion(QRegion(QRect(QPoint(), card + QSize(2 * margin, 2 * margin))) - hidden);
  drawShadow(p, QRectF(at), m.radius, pal::withOpacity(m.shadow, 0.5), m.elevation / 2.0, m.elevation);
  p.setClipping(false);
  QPainterPath path;
  path.addRoundedRect(QRectF(at), m.radius, m.radius);
  p.fillPath(path, m.background);
  p.setPen(QPen(m.border, 1));
  p.drawRoundedRect(QRectF(at).adjusted(0.5, 0.5, -0.5, -0.5), m.radius - 0.5, m.radius - 0.5);
  p.end();
  if (pictures.size() >= 8) pictures.clear();
  pictures.emplace(key, picture);
  return picture;
}

}  // namespace

// The card and its shadow come from a picture: whatever moves beneath the overlay (the wall's
// video) repaints it many times a second.
void MenuOverlay::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  if (picture_.isNull() || picture_.devicePixelRatio() != ratio) picture_ = cardPicture(card_.size(), ratio);
  const int margin = vavivizMenuStyle().elevation + 2;
  QPainter p(this);
  p.drawImage(card_.topLeft() - QPoint(margin, margin), picture_);
}

}  // namespace ui
