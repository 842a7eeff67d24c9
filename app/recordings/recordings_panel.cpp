/*
 * Day labels come from calendar dates and clock texts from a time's own fields; the date-time
 * overload converts to local time, then defers to the date one.
 */
#include "app/recordings/recordings_panel.h"

#include "app/ui/text_styles.h"
#include "app/ui/date_names.h"

QString clock(const QDateTime& time) {
  const QTime t = time.time();
  return ui::_two(t.hour()) + ':' + ui::_two(t.minute()) + ':' + ui::_two(t.second());
}

QString dayLabel(const QDate& day, const QDateTime& now) {
  const QDate today = now.toLocalTime().date();
  const qint64 back = day.daysTo(today);
  if (back == 0) return QStringLiteral("Today");
  if (back == 1) return QStringLiteral("Yesterday");
  QString text =
      ui::shortWeekday(day.dayOfWeek()) + ' ' + QString::number(day.day()) + ' ' + ui::shortMonth(day.month());
  if (day.year() != today.year()) text += ' ' + QString::number(day.year());
  return text;
}

QString dayLabel(const QDateTime& day, const QDateTime& now) { return dayLabel(day.toLocalTime().date(), now); }

// Counts elapsed time: where clocks jump from 02:00 to 03:00, the time 03:00 gives 7200.
qint64 secondsInto(const QDate& day, const QDateTime& time) { return QDateTime(day, QTime(0, 0)).msecsTo(time) / 1000; }
