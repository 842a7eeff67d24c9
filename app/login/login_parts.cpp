/*
 * Draws the login form's controls by hand with QPainter and turns mouse input into calls to the
 * callbacks given at construction. Setters, mouse events and animation ticks change a control's
 * state fields and call update(); paintEvent then works out the look from those fields alone. The
 * mode switch and the slogan paint through a kept picture, so whatever alters their look has to be
 * part of the state key they pass. The error line animates its own height, which moves the layout
 * around it.
 */
#include "app/login/login_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

#include "app/ui/brand.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace {
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
const QColor kOnAccent = QColor::fromRgba(0xFF03141A);
}  // namespace

// ---- _PaintCache

void _PaintCache::paint(QWidget* widget, QPainter& p, const QRegion& region, size_t state,
                        const std::function<void(QPainter&)>& draw) {
  // Sizes are rounded up so that a fractional last row or column is still covered: 22 high at a
  // ratio of 1.25 is 27.5, which gives 28 device rows.
  const qreal ratio = widget->devicePixelRatioF();
  const QSize device(int(std::ceil(widget->width() * ratio)), int(std::ceil(widget->height() * ratio)));
  if (device.isEmpty()) return;
  // The first call draws even for state 0, because the empty picture_ has size 0 by 0 and cannot
  // match a non-empty device size.
  if (picture_.size() != device || picture_.devicePixelRatio() != ratio || state != state_) {
    picture_ = QPixmap(device);
    // Set before the painter is opened, so `draw` works in the widget's logical coordinates.
    picture_.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content; a transparent one lets the view behind show around
    // rounded corners.
    picture_.fill(Qt::transparent);
    QPainter q(&picture_);
    draw(q);
    state_ = state;
  }
  // In bands of 64 device rows: Qt hands a taller copy to its thread pool, and waking it costs
  // more than the copy.
  for (const QRect& r : region) {
    // The region is logical; it is widened outward to whole device pixels and clipped to the
    // picture. At a ratio of 1.25, x 3 and width 10 span 3.75 to 16.25 and become pixels 3 up to
    // 17.
    const QRect d =
        QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio).toAlignedRect() & picture_.rect();
    // QRect::bottom() is the last row inside the rect, hence <= here and + 1 below. From row 0,
    // 100 rows make bands of 64 and 36.
    for (int y = d.top(); y <= d.bottom(); y += 64) {
      const int band = std::min(64, d.bottom() + 1 - y);
      // The target is in logical units and the source in device pixels; dividing by the ratio
      // makes them match one to one, so nothing is rescaled.
      p.drawPixmap(QRectF(d.x() / ratio, y / ratio, d.width() / ratio, band / ratio), picture_,
                   QRectF(d.x(), y, d.width(), band));
    }
  }
}

// ---- _Field

_Field::_Field(const QString& hint, const QString& icon, QWidget* parent)
    : QWidget(parent), icon_(icon), edit_(new QLineEdit(this)), fade_(new QVariantAnimation(this)) {
  setFixedHeight(46);
  auto* row = new QHBoxLayout(this);
  // The left margin keeps the text clear of the icon, which paintEvent draws from 12 to 32.
  row->setContentsMargins(42, 0, 8, 0);
  row->setSpacing(4);
  row->addWidget(edit_, 1);
  edit_->setPlaceholderText(hint);
  edit_->setFrame(false);
  edit_->setFont(ui::T::body().withSize(14).font);
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->setStyleSheet(
      QStringLiteral("QLineEdit{background:transparent;color:#E8EDF4;border:none;padding:0;"
                     "lineedit-password-character:8226;}"));
  // Focus events go to the inner edit, not to this widget, so they are watched from outside.
  edit_->installEventFilter(this);
  fade_->setDuration(110);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    focus_ = v.toDouble();
    update();
  });
  setFocusProxy(edit_);
}

// The cast holds because the constructor installs a QHBoxLayout. The edit has the only stretch, so
// an added widget sits at the right end.
void _Field::setTrailing(QWidget* trailing) { static_cast<QHBoxLayout*>(layout())->addWidget(trailing); }

bool _Field::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    fade_->stop();
    // Fading starts from the present level: focus lost at 0.4 fades from 0.4 to 0 without a jump.
    fade_->setStartValue(focus_);
    fade_->setEndValue(event->type() == QEvent::FocusIn ? 1.0 : 0.0);
    fade_->start();
  }
  // The edit must still get the event to handle its own focus and cursor.
  return false;
}

void _Field::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen 1 wide straddles its path; the inset of half a unit keeps the border inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 10, 10);
  p.fillPath(path, ui::pal::lerp(QColor::fromRgba(0xFF0B0F15), ui::pal::control, focus_));
  p.setPen(QPen(ui::pal::lerp(ui::pal::border, ui::pal::withOpacity(ui::pal::accent, 0.85), focus_), 1));
  p.drawPath(path);
  ui::drawIcon(p, QRectF(12, 0, 20, height()), icon_, ui::pal::lerp(ui::pal::textDim, ui::pal::accentLight, focus_),
               19);
}

// ---- _PrimaryButton

_PrimaryButton::_PrimaryButton(std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent), onPressed_(std::move(onPressed)), spin_(new QTimer(this)) {
  setFixedHeight(44);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  spin_->setInterval(16);
  connect(spin_, &QTimer::timeout, this, [this] {
    // A full turn takes 900 ms at 16 ms a tick; fmod keeps the phase below 1.
    phase_ = std::fmod(phase_ + 16.0 / 900.0, 1.0);
    update();
  });
}

void _PrimaryButton::setLabel(const QString& label) {
  label_ = label;
  // The label is only painted, so assistive tools can read it only through this name.
  setAccessibleName(label);
  update();
}

void _PrimaryButton::setBusy(bool busy) {
  busy_ = busy;
  if (busy)
    spin_->start();
  else
    spin_->stop();
  setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
  update();
}

void _PrimaryButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void _PrimaryButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void _PrimaryButton::mouseReleaseEvent(QMouseEvent* e) {
  // Letting go outside the button cancels the click.
  if (busy_ || e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // The copy keeps the callable alive if the call destroys this button and onPressed_ with it.
  auto f = onPressed_;
  f();
}

void _PrimaryButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (busy_) p.setOpacity(0.6);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 10, 10);
  QLinearGradient g(0, 0, 0, height());
  const QColor base = hovered_ && !busy_ ? ui::pal::accentLight : ui::pal::accent;
  g.setColorAt(0, ui::pal::lerp(base, Qt::white, 0.08));
  g.setColorAt(1, base);
  p.fillPath(path, g);
  if (busy_) {
    ui::drawSpinner(p, QRectF(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18), kOnAccent, phase_, 2.2);
  } else {
    ui::drawText(p, QRectF(rect()), ui::T::title(kOnAccent).withSize(14), label_, Qt::AlignCenter);
  }
}

// ---- _ModeSwitch

_ModeSwitch::_ModeSwitch(std::function<void(bool)> onPick, QWidget* parent)
    : QWidget(parent), onPick_(std::move(onPick)) {
  setFixedHeight(40);
  // Without tracking, move events come only while a button is held, and hover would not show.
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
}

void _ModeSwitch::setPhone(bool phone) {
  phone_ = phone;
  update();
}

QRect _ModeSwitch::half(bool phone) const {
  // The second half takes the odd pixel: a width of 341 gives 167 and 168 inside margins of 3.
  const int w = (width() - 6) / 2;
  return phone ? QRect(3, 3, w, height() - 6) : QRect(3 + w, 3, width() - 6 - w, height() - 6);
}

void _ModeSwitch::mouseMoveEvent(QMouseEvent* e) {
  // 1 is the phone half, 0 the email half and -1 neither; draw() compares this with int(phone).
  const int h = half(true).contains(e->position().toPoint())    ? 1
                : half(false).contains(e->position().toPoint()) ? 0
                                                                : -1;
  if (h != hovered_) {
    hovered_ = h;
    update();
  }
}

void _ModeSwitch::leaveEvent(QEvent*) {
  hovered_ = -1;
  update();
}

void _ModeSwitch::mouseReleaseEvent(QMouseEvent* e) {
  // The switch does not flip itself: it reports the pick, and the highlight moves only when
  // setPhone() is called.
  if (busy_ || e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  if (half(true).contains(at))
    onPick_(true);
  else if (half(false).contains(at))
    onPick_(false);
}

void _ModeSwitch::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // Bit 0 holds the mode and the bits above it hovered_ + 1, which is 0 to 2. Phone mode with the
  // pointer on Email gives 1 | 1 << 1 = 3.
  cache_.paint(this, p, event->region(), size_t(phone_) | size_t(hovered_ + 1) << 1, [this](QPainter& q) { draw(q); });
}

void _ModeSwitch::draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(box, QColor::fromRgba(0xFF0B0F15));
  p.setPen(QPen(ui::pal::border, 1));
  p.drawPath(box);
  for (bool phone : {true, false}) {
    const QRectF r(half(phone));
    const bool current = phone == phone_;
    if (current || hovered_ == int(phone)) {
      QPainterPath h;
      h.addRoundedRect(r, 8, 8);
      p.fillPath(h, current ? ui::pal::accentTint : ui::pal::hover);
      if (current) {
        p.setPen(QPen(ui::pal::withOpacity(ui::pal::accent, 0.35), 1));
        p.drawPath(h);
      }
    }
    const QColor c = current ? ui::pal::accentLight : ui::pal::textSecondary;
    const QString label = phone ? QStringLiteral("Scan with phone") : QStringLiteral("Email");
    const ui::TextStyle s = ui::T::label(c).withSize(12.5);
    const double tw = ui::textSize(s, label).width();
    // Icon 16, gap 7 and text are centred as one group. In a half from 3 and 167 wide, a text of
    // 90 makes 113, so x is 86.5 - 56.5 = 30 and the text starts at 53.
    const double x = r.center().x() - (tw + 16 + 7) / 2;
    ui::drawIcon(p, QRectF(x, r.top(), 16, r.height()), phone ? ui::icon::qr : ui::icon::atSign, c, 16);
    ui::drawText(p, QRectF(x + 23, r.top(), tw + 1, r.height()), s, label, Qt::AlignLeft | Qt::AlignVCenter, false);
  }
}

// ---- _ErrorLine

namespace {
// Measuring and painting share this style, so the height found fits the lines drawn.
ui::TextStyle errorStyle() { return ui::T::body(kLightRed); }
}  // namespace

_ErrorLine::_ErrorLine(QWidget* parent) : QWidget(parent), grow_(new QVariantAnimation(this)) {
  setFixedHeight(kEmptyHeight);
  grow_->setDuration(140);
  connect(grow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setFixedHeight(v.toInt()); });
}

// Wraps to the width right of the 26 kept for the icon, as paintEvent does. Two lines spaced 18
// apart need 36 + 4 = 40.
int _ErrorLine::wantedHeight() const {
  if (sentence_.isEmpty()) return kEmptyHeight;
  const int lines = int(ui::wrapText(sentence_, errorStyle().font, width() - 26).size());
  return int(std::ceil(qMax(1, lines) * errorStyle().lineSpacing())) + 4;
}

void _ErrorLine::setSentence(const QString& sentence) {
  sentence_ = sentence;
  setAccessibleName(sentence);
  grow_->stop();
  // Starting from the present height lets a new sentence take over from a running animation
  // smoothly.
  grow_->setStartValue(height());
  grow_->setEndValue(wantedHeight());
  grow_->start();
  update();
}

void _ErrorLine::resizeEvent(QResizeEvent*) {
  // A new width can change the wrapping. Resizes made by the running animation are left alone, and
  // the height test stops the resize caused here from repeating.
  if (grow_->state() != QAbstractAnimation::Running && height() != wantedHeight()) setFixedHeight(wantedHeight());
}

void _ErrorLine::paintEvent(QPaintEvent*) {
  if (sentence_.isEmpty()) return;
  QPainter p(this);
  // While the height grows, lines are drawn at their final places and cut at the current edge.
  p.setClipRect(rect());
  const ui::TextStyle s = errorStyle();
  ui::drawIcon(p, QRectF(0, 2, 18, s.lineSpacing()), ui::icon::error, kLightRed, 16);
  double y = 2;
  for (const QString& line : ui::wrapText(sentence_, s.font, width() - 26)) {
    ui::drawText(p, QRectF(26, y, width() - 26, s.lineSpacing()), s, line, Qt::AlignLeft | Qt::AlignVCenter, false);
    y += s.lineSpacing();
  }
}

// ---- _Link

_Link::_Link(const QString& text, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), text_(text), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(text);
  // Keeps the clickable area to the size of the text, as sizeHint() gives it.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize _Link::sizeHint() const {
  const QSizeF s = ui::textSize(ui::T::label(), text_);
  return {int(std::ceil(s.width())) + 2, int(std::ceil(s.height())) + 8};
}

void _Link::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}
void _Link::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}
void _Link::mouseReleaseEvent(QMouseEvent* e) {
  // enabled_ is separate from QWidget's enabled state: a link switched off keeps its look and
  // hover and only ignores clicks.
  if (!enabled_ || e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // Copied for the same reason as in the button: the call may destroy the link.
  auto f = onTap_;
  f();
}

void _Link::paintEvent(QPaintEvent*) {
  QPainter p(this);
  ui::TextStyle s = ui::T::label(hovered_ ? ui::pal::accentLight : ui::pal::accent);
  if (hovered_) s.font.setUnderline(true);
  ui::drawText(p, QRectF(rect()), s, text_, Qt::AlignCenter, false);
}

// ---- _Slogan

namespace {
const QString kLeft = QStringLiteral("EVERY CAMERA");
const QString kRight = QStringLiteral("ONE WALL");
}  // namespace

_Slogan::_Slogan(QWidget* parent) : QWidget(parent) { setFixedHeight(22); }

QSize _Slogan::sizeHint() const {
  const ui::TextStyle s = ui::T::eyebrow();
  // 20 is the eye and 24 the two gaps of 12 in paintEvent; keep both in step. The 2 makes up for
  // the fraction int() drops.
  return {int(ui::textSize(s, kLeft).width() + ui::textSize(s, kRight).width() + 20 + 24) + 2, 22};
}

void _Slogan::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // The text never changes, so a constant state is enough; size and ratio still renew the picture.
  cache_.paint(this, painter, event->region(), 0, [this](QPainter& p) {
    const ui::TextStyle s = ui::T::eyebrow();
    const double lw = ui::textSize(s, kLeft).width(), rw = ui::textSize(s, kRight).width();
    const double total = lw + 12 + 20 + 12 + rw;
    double x = (width() - total) / 2;
    ui::drawText(p, QRectF(x, 0, lw + 2, height()), s, kLeft, Qt::AlignLeft | Qt::AlignVCenter, false);
    x += lw + 12;
    ui::paintEyeMark(p, QPointF(x, (height() - 18) / 2.0), 20);
    x += 20 + 12;
    ui::drawText(p, QRectF(x, 0, rw + 2, height()), s, kRight, Qt::AlignLeft | Qt::AlignVCenter, false);
  });
}
