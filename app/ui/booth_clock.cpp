/*
 * Paints the time over the date, right-aligned, in a widget of fixed size. No time is stored: the
 * timer only asks for a repaint and paintEvent() reads now_, so late ticks do not add up to a
 * wrong time. The timer starts and stops with the show and hide events, so a hidden clock does not
 * tick.
 */
#include "app/ui/booth_clock.h"

#include <QPainter>
#include <QTimer>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/date_names.h"

namespace ui {
BoothClock::BoothClock(QWidget* parent, std::function<QDateTime()> now)
    : QWidget(parent),
      now_(now ? std::move(now) : [] { return QDateTime::currentDateTime(); }),
      timer_(new QTimer(this)) {
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString BoothClock::timeText(const QDateTime& t) {
  const QTime time = t.time();
  return _two(time.hour()) + ':' + _two(time.minute()) + ':' + _two(time.second());
}

QString BoothClock::dateText(const QDateTime& t) {
  const QDate d = t.date();
  return QStringLiteral("%1 %2 %3").arg(ui::shortWeekday(d.dayOfWeek())).arg(d.day()).arg(ui::shortMonth(d.month()));
}

QSize BoothClock::sizeHint() const {
  // Measured on fixed samples, so the width does not change from one second or day to the next.
  const TextStyle top = T::mono(pal::text, 13);
  const TextStyle bottom = T::caption();
  const qreal w = qMax(textSize(top, QStringLiteral("00:00:00")).width(), textSize(bottom, "Wed 30 Sep").width());
  return {int(std::ceil(w)) + 2, int(std::ceil(top.lineSpacing() + bottom.lineSpacing()))};
}

bool BoothClock::ticking() const { return timer_->isActive(); }

void BoothClock::showEvent(QShowEvent*) { timer_->start(); }
void BoothClock::hideEvent(QHideEvent*) { timer_->stop(); }

void BoothClock::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Read once, so that time and date come from the same instant even around midnight.
  const QDateTime now = now_();
  const TextStyle top = T::mono(pal::text, 13);
  const TextStyle bottom = T::caption();
  const qreal h1 = top.lineSpacing();
  const qreal y0 = (height() - h1 - bottom.lineSpacing()) / 2;
  drawText(p, QRectF(0, y0, width(), h1), top, timeText(now), Qt::AlignRight | Qt::AlignVCenter, false);
  drawText(p, QRectF(0, y0 + h1, width(), bottom.lineSpacing()), bottom, dateText(now),
           Qt::AlignRight | Qt::AlignVCenter, false);
}

}  // namespace ui
