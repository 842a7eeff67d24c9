#include "app/recordings/recordings_panel.h"

#include "app/ui/text_styles.h"

namespace {

const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

QString clock(const QDateTime& time) {
  const QTime t = time.time();
  return ui::_two(t.hour()) + ':' + ui::_two(t.minute()) + ':' + ui::_two(t.second());
}

QString dayLabel(const QDate& day, const QDateTime& now) {
  const QDate today = now.toLocalTime().date();
  const qint64 back = day.daysTo(today);
  if (back == 0) return QStringLiteral("Today");
  if (back == 1) return QStringLiteral("Yesterday");
  QString text = QLatin1String(kWeekdays[day.dayOfWeek() - 1]) + ' ' + QString::number(day.day()) + ' ' +
                 QLatin1String(kMonths[day.month() - 1]);
  if (day.year() != today.year()) text += ' ' + QString::number(day.year());
  return text;
}

QString dayLabel(const QDateTime& day, const QDateTime& now) { return dayLabel(day.toLocalTime().date(), now); }

qint64 secondsInto(const QDate& day, const QDateTime& time) {
  return QDateTime(day, QTime(0, 0)).msecsTo(time) / 1000;
}
