/*
 * Shows a notice that sign-in happens on the station, with a link that closes the window. A drag
 * strip with the window buttons sits on top, and equal stretches above and below keep the notice
 * centred.
 */
#include "app/shell/signed_out_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/login/login_parts.h"
#include "app/ui/drag_area.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/window_buttons.h"

namespace {

class Notice : public QWidget {
 public:
  // The paint code places everything at fixed offsets within this size: circle 0 to 56, title 76
  // to 102, text 108 to 130. Moving one means checking the others and the height.
  explicit Notice(QWidget* parent) : QWidget(parent) { setFixedSize(420, 150); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(width() / 2.0 - 28, 0, 56, 56);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::pal::control);
    p.drawEllipse(circle);
    ui::drawIcon(p, circle, ui::icon::lockClosed, ui::pal::textSecondary, 26);
    const ui::TextStyle title = ui::T::title().withSize(18);
    ui::drawText(p, QRectF(0, 76, width(), 26), title, QStringLiteral("Sign in on the station first"), Qt::AlignCenter);
    ui::drawText(p, QRectF(0, 108, width(), 22), ui::T::body(ui::pal::textSecondary),
                 QStringLiteral("This screen shows cameras for whoever is signed in there."), Qt::AlignCenter);
  }
};

}  // namespace

_SignedOutScreen::_SignedOutScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("signedOutScreen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* strip = new ui::DragArea(this);
  strip->setFixedHeight(48);
  auto* stripRow = new QHBoxLayout(strip);
  stripRow->setContentsMargins(0, 0, 0, 0);
  stripRow->addStretch(1);
  stripRow->addWidget(new ui::WindowButtons(strip));
  column->addWidget(strip);
  column->addStretch(1);
  column->addWidget(new Notice(this), 0, Qt::AlignHCenter);
  column->addSpacing(12);
  // window() is looked up on the click, so the link closes whichever top-level window holds the
  // screen at that moment.
  column->addWidget(new _Link(
                        QStringLiteral("Close"), [this] { window()->close(); }, this),
                    0, Qt::AlignHCenter);
  column->addStretch(1);
  // Matches the 48 px strip at the top. Without it the notice would sit 24 px below the window's
  // true centre.
  column->addSpacing(48);
}

void _SignedOutScreen::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), ui::pal::windowBackground); }
