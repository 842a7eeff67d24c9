/*
 * Paints an icon button by hand and runs its action on a completed left click. Hover, press,
 * active and enabled changes meet in restyle(), which takes the wanted colour from
 * targetBackground() and lets fade_ carry background_ towards it, repainting at each step. The
 * foreground does not fade: paintEvent() asks foreground() afresh. The margins in sizeHint(),
 * resizeEvent() and paintEvent() belong together and must be changed together.
 */
#include "app/ui/bar_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {
constexpr qreal kIcon = 18;
// Used for measuring in sizeHint() as well as for drawing, so the label fits the width reserved
// for it.
TextStyle stackedStyle(const QColor& c) { return T::caption(c).withSize(10.5); }
}  // namespace

BarButton::BarButton(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), background_(Qt::transparent), fade_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_Hover);
  fade_->setDuration(90);
  // background_ holds the colour now on screen, even halfway through a fade; restyle() starts the
  // next fade from it.
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    background_ = v.value<QColor>();
    update();
  });
  if (options_.iconWidget) {
    options_.iconWidget->setParent(this);
    // Clicks on the icon must reach the button underneath, or a press there would start no tap.
    options_.iconWidget->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  restyle();
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

BarButton::~BarButton() = default;

// The bars set every face again on each model change: a setter that changes nothing repaints
// nothing.
void BarButton::setActive(bool active) {
  if (active == options_.active) return;
  options_.active = active;
  restyle();
}
void BarButton::setIcon(const QString& icon) {
  if (icon == options_.icon) return;
  options_.icon = icon;
  update();
}
void BarButton::setLabel(const QString& label) {
  if (label == options_.label) return;
  options_.label = label;
  // The label is part of sizeHint(), so the layout has to ask again. A new icon needs only a
  // repaint, its box being 18 pixels whatever it shows.
  updateGeometry();
  update();
}
void BarButton::setTooltip(const QString& tooltip) {
  if (tooltip == options_.tooltip) return;
  options_.tooltip = tooltip;
  setToolTip(tooltip);
  setAccessibleName(tooltip);
}
void BarButton::setOnPressed(std::function<void()> onPressed) {
  const bool was = enabledAction();
  options_.onPressed = std::move(onPressed);
  // A press in progress ends with its action, so an action set before the release does not fire
  // from the old press.
  if (!options_.onPressed) pressed_ = false;
  if (was != enabledAction()) restyle();
}
void BarButton::setColour(std::optional<QColor> colour) {
  if (colour == options_.colour) return;
  options_.colour = colour;
  update();
}

QColor BarButton::foreground() const {
  // First match wins: disabled beats a custom colour, which beats active, which beats hover.
  if (!enabledAction()) return pal::withOpacity(pal::textDim, 0.5);
  if (options_.colour) return *options_.colour;
  if (options_.active) return pal::accentLight;
  if (hovered_) return pal::text;
  return pal::textSecondary;
}

QColor BarButton::targetBackground() const {
  if (!enabledAction()) return Qt::transparent;
  if (pressed_) return pal::pressed;
  // Tested before hover, so an active button keeps its tint under the pointer; only a press
  // overrides it.
  if (options_.active) return pal::accentTint;
  if (hovered_) return pal::hover;
  return Qt::transparent;
}

void BarButton::restyle() {
  setCursor(enabledAction() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setToolTip(options_.tooltip);
  setAccessibleName(options_.tooltip);
  QColor target = targetBackground();
  if (target == background_) return update();
  // An interrupted fade is picked up from the colour it had reached, so a quick enter and leave
  // does not jump.
  fade_->stop();
  // Fully transparent ends fade in their own hue, not through black.
  QColor from = background_.alpha() ? background_ : QColor(target.red(), target.green(), target.blue(), 0);
  QColor to = target.alpha() ? target : QColor(from.red(), from.green(), from.blue(), 0);
  fade_->setStartValue(from);
  fade_->setEndValue(to);
  fade_->start();
  update();
}

QSize BarButton::sizeHint() const {
  const bool hasLabel = !options_.label.isEmpty();
  if (options_.stacked && hasLabel) {
    // A 50-pixel label gives 50 + 12 = 62; a 30-pixel one gives 42 and is raised to 56.
    const qreal w = qMax(kIcon, textSize(stackedStyle(pal::text), options_.label).width()) + 12;
    return {qMax(56, int(std::ceil(w))), 46};
  }
  if (hasLabel) {
    // Margin, icon, gap, text, margin: a 40-pixel label gives 9 + 18 + 6 + 40 + 9 = 82.
    const qreal w = 9 + kIcon + 6 + textSize(T::label(), options_.label).width() + 9;
    return {qMax(32, int(std::ceil(w))), 32};
  }
  return {qMax(32, int(7 + kIcon + 7)), 32};
}

void BarButton::resizeEvent(QResizeEvent*) {
  if (options_.iconWidget) {
    QSize s = options_.iconWidget->sizeHint();
    QRect r(QPoint(0, 0), s);
    if (options_.label.isEmpty() || options_.stacked) {
      // Above a label the widget's top sits about 6 pixels down; without one it is centred in the
      // button.
      r.moveCenter(
          QPoint(width() / 2, options_.stacked && !options_.label.isEmpty() ? 6 + s.height() / 2 : height() / 2));
    } else {
      r.moveTopLeft(QPoint(9, (height() - s.height()) / 2));
    }
    options_.iconWidget->setGeometry(r);
  }
}

void BarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (background_.alpha() > 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 5, 5);
    p.fillPath(path, background_);
  }
  const QColor fg = foreground();
  const bool hasLabel = !options_.label.isEmpty();
  const bool drawGlyph = !options_.iconWidget && !options_.icon.isEmpty();
  if (options_.stacked && hasLabel) {
    const TextStyle s = stackedStyle(fg);
    // Icon, gap and text are centred as one block: with a 13-pixel line, 18 + 3 + 13 = 34, so at a
    // height of 46 the icon starts at 6.
    const qreal total = kIcon + 3 + s.lineSpacing();
    const qreal top = (height() - total) / 2;
    if (drawGlyph) drawIcon(p, QRectF(0, top, width(), kIcon), options_.icon, fg, kIcon);
    drawText(p, QRectF(6, top + kIcon + 3, width() - 12, s.lineSpacing()), s, options_.label, Qt::AlignCenter);
  } else if (hasLabel) {
    if (drawGlyph) drawIcon(p, QRectF(9, 0, kIcon, height()), options_.icon, fg, kIcon);
    const qreal x = 9 + kIcon + 6;
    drawText(p, QRectF(x, 0, width() - x - 9, height()), T::label(fg), options_.label,
             Qt::AlignLeft | Qt::AlignVCenter);
  } else if (drawGlyph) {
    drawIcon(p, QRectF(rect()), options_.icon, fg, kIcon);
  }
}

void BarButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  restyle();
}

void BarButton::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  restyle();
}

void BarButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !enabledAction()) return e->ignore();
  pressed_ = true;
  restyle();
}

void BarButton::mouseMoveEvent(QMouseEvent* e) {
  // Dragging out of the button cancels the press.
  if (pressed_ && !rect().contains(e->position().toPoint())) {
    // Coming back with the mouse button still held does not arm it again; that takes a new press.
    pressed_ = false;
    hovered_ = false;
    restyle();
  }
}

void BarButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const bool tap = pressed_ && rect().contains(e->position().toPoint());
  pressed_ = false;
  restyle();
  if (tap && options_.onPressed) {
    auto action = options_.onPressed;  // the action may replace or delete this button
    // Kept last: this object may be gone when the call returns, so no member may be touched after
    // it.
    action();
  }
}

BarDivider::BarDivider(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }

void BarDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // One pixel at x = 8 leaves 8 on either side of the 17-pixel width.
  p.fillRect(QRectF(8, (height() - 18) / 2.0, 1, 18), pal::rule);
}

}  // namespace ui
