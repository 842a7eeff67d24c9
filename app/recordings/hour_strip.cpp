/*
 * Draws 24 bars from a fixed set of clip counts and turns mouse positions back into hours.
 * Painting, tooltips and clicks share one layout, a cell of a 24th of the width for an hour, so
 * barRect and hourAt must keep the same division. The counts and the selected hour come in by the
 * constructor and are not changed here: a click calls onPick_ and leaves the strip as it was.
 */
#include "app/recordings/hour_strip.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"

namespace {

constexpr qreal kBars = 44;
constexpr qreal kGap = 4;
constexpr qreal kLabels = 14;
const QColor kEmpty = QColor::fromRgba(0xFF10151C);
const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QColor kMark = QColor::fromRgba(0xFF06B6D4);
const QColor kGrey = QColor::fromRgba(0xFF5C6A7E);

}  // namespace

HourStrip::HourStrip(std::array<int, 24> counts, std::optional<int> selected, std::function<void(int)> onPick,
                     QWidget* parent)
    : QWidget(parent), counts_(counts), selected_(selected), onPick_(std::move(onPick)) {
  setMouseTracking(true);
  setFixedHeight(int(kBars + kGap + kLabels));
}

QSize HourStrip::sizeHint() const { return {480, int(kBars + kGap + kLabels)}; }

qreal HourStrip::barHeight(int count, int max) {
  // The test of max also keeps a zero out of the division below. With a fullest hour of 12, a
  // count of 3 gives 3 * 36 / 12 + 8 = 17, and 12 gives 44, the whole of kBars.
  if (count == 0 || max <= 0) return 3;
  return qreal(count) * 36 / max + 8;
}

QColor HourStrip::barColour(int hour, int count, std::optional<int> selected) {
  if (count == 0) return kEmpty;
  if (selected == hour) return kAccent;
  return ui::pal::withOpacity(kMark, selected ? 0.25 : 0.6);
}

QString HourStrip::tooltipOf(int hour, int count) {
  return ui::_two(hour) + QStringLiteral(":00 · ") + QString::number(count) + QStringLiteral(" clip") +
         (count == 1 ? "" : "s");
}

QRectF HourStrip::barRect(int hour) const {
  const qreal cell = width() / 24.0;
  const int max = *std::max_element(counts_.begin(), counts_.end());
  const qreal h = barHeight(counts_[size_t(hour)], max);
  return {hour * cell + 2, kBars - h, cell - 4, h};
}

void HourStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const qreal cell = width() / 24.0;
  for (int hour = 0; hour < 24; ++hour) {
    QPainterPath bar;
    bar.addRoundedRect(barRect(hour), 2, 2);
    p.fillPath(bar, barColour(hour, counts_[size_t(hour)], selected_));
  }
  const ui::TextStyle style = ui::T::mono(kGrey, 9.5);
  for (int hour = 0; hour < 24; hour += 3)
    ui::drawText(p, QRectF(hour * cell, kBars + kGap, cell, kLabels), style, ui::_two(hour), Qt::AlignCenter, false);
}

int HourStrip::hourAt(const QPointF& point) const {
  if (point.y() < 0 || point.y() >= kBars || point.x() < 0 || width() <= 0) return -1;
  // At a width of 480, x = 150 gives 7.5 and so hour 7; the gaps beside a bar belong to its cell.
  const int hour = int(point.x() * 24 / width());
  return hour >= 0 && hour < 24 ? hour : -1;
}

void HourStrip::mouseMoveEvent(QMouseEvent* e) {
  const int hour = hourAt(e->position());
  setCursor(hour >= 0 && counts_[size_t(hour)] >= 1 ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (hour == shownTip_) return;
  shownTip_ = hour;
  if (hour < 0) {
    ui::hideTooltip();
    return;
  }
  const qreal cell = width() / 24.0;
  ui::showTooltip(this, tooltipOf(hour, counts_[size_t(hour)]), QRect(int(hour * cell), 0, int(cell), int(kBars)));
}

void HourStrip::leaveEvent(QEvent*) {
  if (shownTip_ >= 0) ui::hideTooltip();
  // Forgotten on leaving, or coming back to the same hour would show no tooltip.
  shownTip_ = -1;
}

// Accepted so that the press does not go on to the parent and the release comes here.
void HourStrip::mousePressEvent(QMouseEvent* e) { e->accept(); }

void HourStrip::mouseReleaseEvent(QMouseEvent* e) {
  const int hour = hourAt(e->position());
  if (e->button() != Qt::LeftButton || hour < 0 || counts_[size_t(hour)] < 1) return;
  if (onPick_) onPick_(hour);
}
