/*
 * Paints a centred message and runs a callback when its action line is clicked. _geometry() works
 * out all rectangles from the widget's present size, and painting, the pointer's shape and the
 * click test all go through it, so the line reacts where it is drawn. Nothing is kept between
 * calls, so a resize needs no extra step.
 */
#include "app/wall/notice.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace {

constexpr qreal kMostWidth = 380;
constexpr qreal kIcon = 30;

ui::TextStyle _titleStyle() { return ui::T::title(ui::pal::text); }
ui::TextStyle _bodyStyle() { return ui::T::body(ui::pal::textSecondary); }
ui::TextStyle _actionStyle() { return ui::T::label(ui::pal::accent); }

}  // namespace

_Notice::_Notice(QString icon, QString title, QString body, std::optional<QString> actionLabel,
                 std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      icon_(std::move(icon)),
      title_(std::move(title)),
      body_(std::move(body)),
      actionLabel_(std::move(actionLabel)),
      action_(std::move(action)) {
  setObjectName(QStringLiteral("notice"));
  // Without tracking, move events come only while a button is held, and the hand cursor would not
  // appear on hovering.
  setMouseTracking(true);
}

_Notice::Geometry _Notice::_geometry() const {
  Geometry g;
  // 16 stay free on each side until the column reaches 380: a width of 300 gives 268, a width of
  // 1000 gives 380 with 310 to its left. Below 32 the column is 0 wide, not negative.
  const qreal columnWidth = std::min(kMostWidth, std::max<qreal>(0, width() - 32));
  const qreal left = (width() - columnWidth) / 2;
  const qreal titleHeight = _titleStyle().lineSpacing();
  const qreal bodyLine = _bodyStyle().lineSpacing();
  g.bodyText = ui::wrapText(body_, _bodyStyle().font, columnWidth);
  const qreal actionHeight = actionLabel_ ? _actionStyle().lineSpacing() : 0;
  // Adds the same heights and gaps that y steps through below. If the two differ, the column is no
  // longer centred.
  const qreal total =
      kIcon + 14 + titleHeight + 8 + bodyLine * g.bodyText.size() + (actionLabel_ ? 18 + actionHeight : 0);
  qreal y = (height() - total) / 2;
  g.icon = QRectF(left, y, columnWidth, kIcon);
  y += kIcon + 14;
  g.title = QRectF(left, y, columnWidth, titleHeight);
  y += titleHeight + 8;
  for (qsizetype i = 0; i < g.bodyText.size(); ++i) {
    g.bodyLines.append(QRectF(left, y, columnWidth, bodyLine));
    y += bodyLine;
  }
  if (actionLabel_) {
    y += 18;
    // The rectangle is as wide as the words, not the column, so a click beside them does nothing.
    const qreal labelWidth = ui::textSize(_actionStyle(), *actionLabel_).width();
    g.action = QRectF(left + (columnWidth - labelWidth) / 2, y, labelWidth, actionHeight);
  }
  return g;
}

QRectF _Notice::actionRect() const { return actionLabel_ ? _geometry().action : QRectF(); }

void _Notice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.fillRect(rect(), Qt::black);
  const Geometry g = _geometry();
  ui::drawIcon(p, g.icon, icon_, ui::pal::textSecondary, kIcon);
  ui::drawText(p, g.title, _titleStyle(), title_, Qt::AlignCenter);
  for (qsizetype i = 0; i < g.bodyLines.size(); ++i)
    ui::drawText(p, g.bodyLines[i], _bodyStyle(), g.bodyText[i], Qt::AlignCenter);
  if (actionLabel_) ui::drawText(p, g.action, _actionStyle(), *actionLabel_, Qt::AlignCenter, false);
}

void _Notice::mouseMoveEvent(QMouseEvent* event) {
  const bool over = actionLabel_ && actionRect().contains(event->position());
  setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void _Notice::mouseReleaseEvent(QMouseEvent* event) {
  // action_ is tested because a label may be given without a callback, and calling an empty
  // std::function throws.
  if (event->button() == Qt::LeftButton && actionLabel_ && action_ && actionRect().contains(event->position()))
    action_();
}
