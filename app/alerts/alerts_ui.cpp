/*
 * Turns an alert's raw label and time into the icon, colour, group and words that the views show.
 * alertLook() and alertGroup() are separate chains of comparisons with a fallback at the end, so a
 * new label has to be placed in each on its own. The clock and the day are taken in local time,
 * while timeAgo() works on elapsed milliseconds. _Still joins the look with the alert's picture.
 */
#include "app/alerts/alerts_ui.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/api/vaviviz_alert.h"
#include "app/ui/net_picture.h"
#include "app/ui/paint.h"
#include "app/ui/date_names.h"

namespace {
const QColor kGrey = QColor::fromRgba(0xFF93A1B5);

bool oneOf(const QString& label, std::initializer_list<const char*> labels) {
  for (const char* l : labels)
    if (label == QLatin1String(l)) return true;
  return false;
}
}  // namespace

AlertLook alertLook(const QString& label) {
  if (oneOf(label, {"person", "human", "humanoid"})) return {"directions_walk", QColor::fromRgba(0xFFF59E0B)};
  if (label == QLatin1String("unknown_person")) return {"person_search", QColor::fromRgba(0xFFF97316)};
  if (label == QLatin1String("vehicle")) return {"directions_car", QColor::fromRgba(0xFF38BDF8)};
  if (label == QLatin1String("animal")) return {"pets", QColor::fromRgba(0xFFA3E635)};
  if (oneOf(label, {"sound", "doorbell", "baby_cry"})) return {"graphic_eq", QColor::fromRgba(0xFFC084FC)};
  if (label == QLatin1String("camera_offline")) return {"wifi_off", QColor::fromRgba(0xFFEF4444)};
  return {"sensors", kGrey};
}

QString alertGroup(const QString& label) {
  if (oneOf(label, {"person", "human", "humanoid", "unknown_person", "face"})) return QStringLiteral("People");
  if (label == QLatin1String("vehicle")) return QStringLiteral("Vehicles");
  if (oneOf(label, {"animal", "pet"})) return QStringLiteral("Animals");
  if (oneOf(label, {"sound", "doorbell", "baby_cry", "cry_detection"})) return QStringLiteral("Sound");
  if (label == QLatin1String("camera_offline")) return QStringLiteral("Cameras");
  return QStringLiteral("Other");
}

QString timeAgo(const QDateTime& time, const QDateTime& now) {
  const qint64 ms = time.msecsTo(now);
  // A time in the future gives a negative span and ends here as well.
  if (ms / 1000 < 45) return QStringLiteral("just now");
  const qint64 minutes = ms / 60000;
  // From 45 to 59 seconds the division gives 0, which is raised to 1: 50 s reads "1 min ago".
  if (minutes < 60) return QString::number(qMax<qint64>(minutes, 1)) + QStringLiteral(" min ago");
  const qint64 hours = ms / 3600000;
  if (hours < 24) return QString::number(hours) + QStringLiteral(" h ago");
  // Full spans of 24 hours, not calendar days: 47 h reads "1 d ago".
  return QString::number(ms / 86400000) + QStringLiteral(" d ago");
}

QString _clock(const QDateTime& time) {
  const QDateTime local = time.toLocalTime();
  return QStringLiteral("%1:%2")
      .arg(local.time().hour(), 2, 10, QLatin1Char('0'))
      .arg(local.time().minute(), 2, 10, QLatin1Char('0'));
}

QString alertDay(const QDateTime& time, const QDateTime& now) {
  // Calendar days between the two local dates, so that a day of 23 or 25 hours still counts once.
  const QDate day = time.toLocalTime().date();
  // An alert of 23:50 seen at 00:10 is one day back and reads "Yesterday" after only 20 minutes. A
  // later date gives a negative count and falls through to the day and month.
  const qint64 days = day.daysTo(now.toLocalTime().date());
  if (days == 0) return QStringLiteral("Today");
  if (days == 1) return QStringLiteral("Yesterday");
  return QString::number(day.day()) + QLatin1Char(' ') + ui::shortMonth(day.month());
}

_Still::_Still(const VavivizAlert& alert, int width, QWidget* parent) : QWidget(parent) {
  const int height = qRound(width * 9.0 / 16.0);
  setFixedSize(width, height);
  const AlertLook look = alertLook(alert.rawLabel());
  ui::NetPicture::Options options;
  options.fit = ui::NetPicture::Fit::cover;
  options.background = QColor::fromRgba(0xFF10151C);
  options.radius = 6;
  // Runs at paint time, after the constructor has returned, so look and width are captured by
  // value.
  options.placeholder = [look, width](QPainter& p, const QRectF& box, ui::NetPicture::State) {
    ui::drawIcon(p, box, look.icon, look.colour, width * 0.28);
  };
  picture_ = new ui::NetPicture(options, this);
  picture_->setGeometry(0, 0, width, height);
  picture_->setSource(alert.pictureUrl().value_or(QString()));
}
