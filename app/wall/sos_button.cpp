/*
 * Draws the red SOS chip and opens the emergency dialog over the window on a left click. The
 * inputs are kept here and handed on at each opening, so a changed update right reaches the next
 * dialog, not one already open.
 */
#include "app/wall/sos_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/wall/sos_dialog.h"

namespace {
const QColor kRed = QColor::fromRgba(0xFFEF4444);
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
}  // namespace

SosButton::SosButton(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("sosButton"));
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("Call for help: send an emergency to the response service"));
  setFixedSize(sizeHint());
}

QSize SosButton::sizeHint() const { return {48, 26}; }

_SosDialog* SosButton::open() {
  // The selection is asked for now and passed as a value, so selecting another camera later does
  // not change the dialog. Without a selector the dialog opens with no camera.
  return showSosDialog(this,
                       {in_.api, in_.selected ? in_.selected() : std::nullopt, in_.canUpdate, in_.onSaved, in_.hold});
}

void SosButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, 6, 6);
  p.fillPath(path, QColor::fromRgba(hovered_ ? 0x40EF4444 : 0x24EF4444));
  p.setPen(QPen(ui::pal::withOpacity(kRed, 0.6), 1));
  p.drawPath(path);
  ui::drawText(p, QRectF(rect()), ui::T::mono(kLightRed, 12, 700), QStringLiteral("SOS"), Qt::AlignCenter, false);
}

void SosButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void SosButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void SosButton::mouseReleaseEvent(QMouseEvent* e) {
  // A press dragged off the chip before release opens nothing.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) open();
}
