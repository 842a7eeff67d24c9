#include "app/ui/menu_overlay.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/theme.h"

namespace ui {

namespace {

// The shadow lies half the elevation lower and spreads half of it: at most `elevation` out.
int shadowMargin() { return vavivizMenuStyle().elevation + 2; }

// Where a card of `size` is its flat face, in its own coordinates: all but the border and the
// rounded corners. Two rectangles, a tall one and a wide one.
std::array<QRect, 2> faceRects(QSize size) {
  const int r = int(std::ceil(vavivizMenuStyle().radius)) + 1;
  const QRect card(QPoint(), size);
  return {card.adjusted(r, 1, -r, -1), card.adjusted(1, r, -1, -r)};
}

// The card with its shadow, drawn.
QImage drawCard(QSize card, qreal ratio) {
  const MenuStyle m = vavivizMenuStyle();
  const int margin = shadowMargin();
  const QRect at(QPoint(margin, margin), card);
  QImage picture((QSizeF(card + QSize(2 * margin, 2 * margin)) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The card is opaque: the shadow's layers are drawn only where they can show, around it.
  const auto [tall, wide] = faceRects(card);
  const QRegion hidden = QRegion(tall.translated(at.topLeft())) + QRegion(wide.translated(at.topLeft()));
  if (m.background.alpha() == 255)
    p.setClipRegion(QRegion(QRect(QPoint(), card + QSize(2 * margin, 2 * margin))) - hidden);
  drawShadow(p, QRectF(at), m.radius, pal::withOpacity(m.shadow, 0.5), m.elevation / 2.0, m.elevation);
  p.setClipping(false);
  QPainterPath path;
  path.addRoundedRect(QRectF(at), m.radius, m.radius);
  p.fillPath(path, m.background);
  p.setPen(QPen(m.border, 1));
  p.drawRoundedRect(QRectF(at).adjusted(0.5, 0.5, -0.5, -0.5), m.radius - 0.5, m.radius - 0.5);
  return picture;
}

// A card of any size is drawn from the pieces of one small card: the corners of the card and of
// every shadow layer stay within `kBase / 2` of the card's corners, and between them each row (or
// column) of the edges is the same, so stretching the middle row and column gives the very pixels
// the layers would. Drawing the layers anew, or even filling a fresh picture of the card's size
// (new memory is slow to touch the first time), costs milliseconds at every opening.
constexpr int kBase = 64;
constexpr int kBand = 1024;  // the longest edge drawn from pieces

struct CardPieces {
  QImage base;                      // the small card with its shadow
  QImage top, bottom, left, right;  // its edges between the corners, stretched to `kBand`
  QColor face;                      // its middle
  int split = 0;                    // the base's middle row and column
  int rightW = 0, bottomH = 0;      // the widths of the right and bottom parts

  CardPieces() : base(drawCard(QSize(kBase, kBase), 1.0)) {
    split = shadowMargin() + kBase / 2;
    rightW = base.width() - split - 1;
    bottomH = base.height() - split - 1;
    face = QColor::fromRgba(base.pixel(split, split));
    top = QImage(kBand, split, QImage::Format_ARGB32_Premultiplied);
    bottom = QImage(kBand, bottomH, QImage::Format_ARGB32_Premultiplied);
    left = QImage(split, kBand, QImage::Format_ARGB32_Premultiplied);
    right = QImage(rightW, kBand, QImage::Format_ARGB32_Premultiplied);
    const auto row = [&](int y) { return reinterpret_cast<const quint32*>(base.constScanLine(y)); };
    for (int y = 0; y < split; ++y) std::fill_n(reinterpret_cast<quint32*>(top.scanLine(y)), kBand, row(y)[split]);
    for (int y = 0; y < bottomH; ++y)
      std::fill_n(reinterpret_cast<quint32*>(bottom.scanLine(y)), kBand, row(split + 1 + y)[split]);
    for (int y = 0; y < kBand; ++y) {
      std::copy_n(row(split), split, reinterpret_cast<quint32*>(left.scanLine(y)));
      std::copy_n(row(split) + split + 1, rightW, reinterpret_cast<quint32*>(right.scanLine(y)));
    }
  }
  bool fits(QSize card) const {
    return card.width() >= kBase && card.height() >= kBase && card.width() - kBase < kBand &&
           card.height() - kBase < kBand;
  }
  // The card and its shadow over `size` (the card and its margins), at the painter's origin.
  void paint(QPainter& p, QSize size) const {
    const int w = size.width(), h = size.height(), bw = base.width(), bh = base.height();
    const int middleW = w - split - rightW, middleH = h - split - bottomH;
    p.drawImage(QPoint(0, 0), base, QRect(0, 0, split, split));
    p.drawImage(QPoint(w - rightW, 0), base, QRect(bw - rightW, 0, rightW, split));
    p.drawImage(QPoint(0, h - bottomH), base, QRect(0, bh - bottomH, split, bottomH));
    p.drawImage(QPoint(w - rightW, h - bottomH), base, QRect(bw - rightW, bh - bottomH, rightW, bottomH));
    p.drawImage(QPoint(split, 0), top, QRect(0, 0, middleW, split));
    p.drawImage(QPoint(split, h - bottomH), bottom, QRect(0, 0, middleW, bottomH));
    p.drawImage(QPoint(0, split), left, QRect(0, 0, split, middleH));
    p.drawImage(QPoint(w - rightW, split), right, QRect(0, 0, rightW, middleH));
    p.fillRect(QRect(split, split, middleW, middleH), face);
  }
};

const CardPieces& cardPieces() {
  static const CardPieces pieces;
  return pieces;
}

// Cards the pieces do not fit (another pixel ratio, a very small or large card), drawn whole.
QImage cardPicture(QSize card, qreal ratio) {
  static std::map<std::tuple<int, int, qreal>, QImage> pictures;
  const auto key = std::make_tuple(card.width(), card.height(), ratio);
  if (auto it = pictures.find(key); it != pictures.end()) return it->second;
  QImage picture = drawCard(card, ratio);
  if (pictures.size() >= 8) pictures.clear();
  pictures.emplace(key, picture);
  return picture;
}

// The card's face and its shadow, from a picture: whatever moves beneath (the wall's video)
// repaints it many times a second. The mouse goes through to what lies under the shadow.
class CardShadow : public QWidget {
 public:
  CardShadow(QWidget* window, QRect card) : QWidget(window), card_(card.size()) {
    const int m = shadowMargin();
    setGeometry(card.adjusted(-m, -m, m, m));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("menuShadow"));
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    const qreal ratio = devicePixelRatioF();
    const bool pieces = ratio == 1.0 && cardPieces().fits(card_);
    if (!pieces && (picture_.isNull() || picture_.devicePixelRatio() != ratio)) picture_ = cardPicture(card_, ratio);
    QPainter p(this);
    // Rectangle by rectangle: through a clip of several, Qt blends pictures a span at a time,
    // ten times slower.
    for (const QRect& r : e->region()) {
      p.setClipRect(r);
      if (pieces)
        cardPieces().paint(p, size());
      else
        p.drawImage(QPoint(0, 0), picture_);
    }
  }

 private:
  QSize card_;
  QImage picture_;
};

// A part of the card's flat face, opaque, under the menu's content. Video moving under an open
// menu (the wall) then repaints neither the menu nor the shadow beneath it: Qt leaves out what
// opaque widgets above cover. It paints the card's own colour, as the shadow's picture has it there.
class CardFace : public QWidget {
 public:
  CardFace(QWidget* card, QRect area, QColor colour) : QWidget(card), colour_(colour) {
    setGeometry(area);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    for (const QRect& r : e->region()) p.fillRect(r, colour_);
  }

 private:
  QColor colour_;
};

}  // namespace

// Presses elsewhere in the overlay's window, seen before any widget gets them: the first one
// dismisses the menu, and the whole click (to its release) is kept from the widget under it, as
// is the wheel while the menu shows. Outlives the overlay until that click ends.
class OutsideClicks : public QObject {
 public:
  explicit OutsideClicks(MenuOverlay* overlay) : QObject(qApp), overlay_(overlay) {
    qApp->installEventFilter(this);
    connect(overlay, &QObject::destroyed, this, [this] {
      if (!swallowing_) deleteLater();
    });
  }

 protected:
  bool eventFilter(QObject* receiver, QEvent* e) override {
    const QEvent::Type type = e->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseMove && type != QEvent::Wheel && type != QEvent::ContextMenu)
      return false;
    if (!receiver->isWidgetType()) return false;
    if (swallowing_ && type != QEvent::Wheel) {
      if (type == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->buttons() == Qt::NoButton) {
        swallowing_ = false;
        if (!overlay_) deleteLater();
      }
      return true;
    }
    if (!overlay_ || !overlay_->isVisible()) return false;
    auto* w = static_cast<QWidget*>(receiver);
    if (w->window() != overlay_->window() || w == overlay_ || overlay_->isAncestorOf(w)) return false;
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
      // Kept back, a press on another menu's button would only close this one: the user clicks
      // twice to get what one click asked for.
      const bool through = overlay_->opensAnother(w);
      swallowing_ = !through;
      overlay_->dismiss();
      return !through;
    }
    return type == QEvent::Wheel || type == QEvent::ContextMenu;
  }

 private:
  QPointer<MenuOverlay> overlay_;
  bool swallowing_ = false;
};

MenuOverlay::MenuOverlay(QWidget* window, QRect card, std::function<void()> onDismiss, QWidget* opener)
    : QWidget(window),
      card_(card),
      onDismiss_(std::move(onDismiss)),
      shadow_(new CardShadow(window, card)),
      opener_(opener) {
  setGeometry(card);
  setObjectName(QStringLiteral("menuOverlay"));
  setFocusPolicy(Qt::StrongFocus);
  // Made first, so the content goes above them. A see-through card has no face to cover with.
  const QColor face = vavivizMenuStyle().background;
  if (face.alpha() == 255)
    for (const QRect& area : faceRects(card.size())) new CardFace(this, area, face);
  new OutsideClicks(this);
}

void MenuOverlay::prepare() { cardPieces(); }

namespace {
const char* const kOpener = "menuOpener";
}

void MenuOverlay::markOpener(QWidget* button) { button->setProperty(kOpener, true); }

bool MenuOverlay::opensAnother(QWidget* w) const {
  for (; w && !w->isWindow(); w = w->parentWidget())
    if (w->property(kOpener).toBool()) return w != opener_;
  return false;
}

MenuOverlay::~MenuOverlay() { delete shadow_.data(); }

void MenuOverlay::moveCard(QPoint topLeft) {
  card_.moveTopLeft(topLeft);
  move(topLeft);
  const int m = shadowMargin();
  if (shadow_) shadow_->move(topLeft - QPoint(m, m));
}

// The shadow shows, hides and stacks with the card.
void MenuOverlay::setVisible(bool visible) {
  QWidget::setVisible(visible);
  if (!shadow_) return;
  shadow_->setVisible(visible);
  if (visible) shadow_->stackUnder(this);
}

bool MenuOverlay::event(QEvent* e) {
  if (e->type() == QEvent::ZOrderChange && shadow_) shadow_->stackUnder(this);
  return QWidget::event(e);
}

void MenuOverlay::dismiss() {
  auto f = onDismiss_;
  if (f) f();
}

// A press on the card itself goes no further.
void MenuOverlay::mousePressEvent(QMouseEvent*) {}

// Keys stay with the open menu; Esc closes it.
void MenuOverlay::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) dismiss();
}

}  // namespace ui
