/*
 * Turns the cloud's alert statistics into sorted counts, derives figures such as the quietest hour
 * from them, and writes them as CSV. The repository awaits the reply and hands it to parse(),
 * which insists only on a numeric "shown"; other parts that are absent or of the wrong type become
 * empty or zero. Report settings take a simpler path: they are sent and returned as JSON without
 * being parsed here.
 */
#include "app/api/activity.h"

#include "app/api/api_client.h"
#include "app/api/format_error.h"
#include "app/api/json_read.h"
#include "app/ui/text_styles.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

// A value that gives no integer counts as 0, so one bad entry does not spoil the whole reply.
qint64 _count(const QJsonValue &value) { return jsonInteger(value).value_or(0); }

// Stable, so equal counts keep their order: cameras as the cloud listed them, labels by key, since
// a QJsonObject iterates in key order.
void _sortLargestFirst(QList<ActivityCount> &counts) {
  std::stable_sort(counts.begin(), counts.end(),
                   [](const ActivityCount &a, const ActivityCount &b) { return a.count > b.count; });
}

// The PC's present offset from UTC in whole hours, halves away from zero (+5:30 counts as +6).
int _localHourShift() {
  // offsetFromUtc() is in seconds. Dividing by 60.0 keeps the half hours for lround: -210 minutes
  // is -3.5 and becomes -4.
  const int minutes = QDateTime::currentDateTime().offsetFromUtc() / 60;
  return static_cast<int>(std::lround(minutes / 60.0));
}

// A text cell: quoted, inner quotes doubled. Names and dates come from the cloud, so a cell that
// a spreadsheet would run as a formula gets a leading apostrophe.
QString _cell(const QString &text) {
  QString safe = text;
  if (!safe.isEmpty() && QStringLiteral("=+-@").contains(safe.front())) safe.prepend(QLatin1Char('\''));
  safe.replace(QLatin1Char('"'), QLatin1String("\"\""));
  return QLatin1Char('"') + safe + QLatin1Char('"');
}

// A date goes as the cloud sent it, unquoted; one that a spreadsheet would split, run as a formula
// or read as a second line is written as a text cell instead.
QString _dateCell(const QString &date) {
  // The signs = + - @ are barred only in first place, so 2026-03-05 stays unquoted despite its
  // hyphens. An empty date passes as well and leaves an empty cell.
  static const QRegularExpression plain(QStringLiteral("^([^=+\\-@,\"\r\n][^,\"\r\n]*)?$"));
  return plain.match(date).hasMatch() ? date : _cell(date);
}

// The labels that count as something seen. Others, such as sounds or an offline camera, stay in
// the label list but not in this sum.
const QSet<QString> &_detectionLabels() {
  static const QSet<QString> labels{QStringLiteral("person"),   QStringLiteral("human"),
                                    QStringLiteral("humanoid"), QStringLiteral("unknown_person"),
                                    QStringLiteral("vehicle"),  QStringLiteral("package"),
                                    QStringLiteral("face"),     QStringLiteral("animal"),
                                    QStringLiteral("pet"),      QStringLiteral("weapon")};
  return labels;
}

// Kept out of the coroutines: g++ 12 rejects initializer lists in coroutine bodies.
QJsonObject _settingsBody(const ReportSettings &settings) {
  return QJsonObject{{QStringLiteral("weekly_email"), settings.weeklyEmail},
                     {QStringLiteral("recipient"), settings.recipient},
                     {QStringLiteral("schedule_day"), settings.scheduleDay}};
}

// Without a serial the parameter is left out instead of being sent empty.
ApiQuery _insightsQuery(int days, const std::optional<QString> &serial) {
  ApiQuery query{{QStringLiteral("days"), QString::number(days)}};
  if (serial) query.append({QStringLiteral("vuid"), *serial});
  return query;
}

}  // namespace

Activity Activity::parse(const QJsonValue &reply, int days) {
  if (!reply.isObject() || !reply.toObject().value(QLatin1String("shown")).isDouble())
    throw FormatError("not an activity count");
  const QJsonObject object = reply.toObject();
  Activity activity;
  // The range is the one asked for; it is not read from the reply.
  activity.days_ = days;

  const QJsonValue labels = object.value(QLatin1String("by_label"));
  if (labels.isObject()) {
    const QJsonObject map = labels.toObject();
    for (auto it = map.begin(); it != map.end(); ++it) activity.byLabel_.append({it.key(), _count(it.value())});
    _sortLargestFirst(activity.byLabel_);
  }

  for (const QJsonValue &element : object.value(QLatin1String("by_camera")).toArray()) {
    const QJsonObject row = jsonObject(element);
    const QString vuid = jsonText(row.value(QLatin1String("vuid")));
    // Without its key a camera could not be named later, so the row is dropped along with its
    // count.
    if (vuid.isEmpty()) continue;
    activity.byCamera_.append({vuid, _count(row.value(QLatin1String("count")))});
  }
  _sortLargestFirst(activity.byCamera_);

  const QJsonArray hours = object.value(QLatin1String("by_hour")).toArray();
  const int shift = _localHourShift();
  for (int cloudHour = 0; cloudHour < 24; ++cloudHour) {
    // The second modulo is for zones west of UTC, as % keeps the sign in C++: cloud hour 1 with
    // shift -5 gives -4, then 20. Going east, 23 with +2 gives 1.
    const int localHour = ((cloudHour + shift) % 24 + 24) % 24;
    // The shift only rotates the day, so each local hour is written exactly once. Hours lacking in
    // a short array become 0, and entries past the 24th are ignored.
    activity.byHour_[localHour] = cloudHour < hours.size() ? _count(hours.at(cloudHour)) : 0;
  }

  activity.shown_ = _count(object.value(QLatin1String("shown")));
  activity.suppressed_ = _count(object.value(QLatin1String("suppressed")));

  // Days keep the order of the reply; unlike labels and cameras they are not sorted by count.
  for (const QJsonValue &element : object.value(QLatin1String("by_day")).toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject row = element.toObject();
    activity.byDay_.append({jsonText(row.value(QLatin1String("date"))), _count(row.value(QLatin1String("count")))});
  }
  return activity;
}

qint64 Activity::countOf(const QSet<QString> &labels) const {
  qint64 sum = 0;
  for (const ActivityCount &pair : byLabel_) {
    if (labels.contains(pair.key)) sum += pair.count;
  }
  return sum;
}

qint64 Activity::detections() const { return countOf(_detectionLabels()); }

std::optional<int> Activity::quietHour() const {
  // With no alerts at all, every hour would tie and midnight would wrongly stand out as quiet. As
  // soon as one hour has an alert, an hour with none may win.
  if (std::none_of(byHour_.begin(), byHour_.end(), [](qint64 count) { return count >= 1; })) return std::nullopt;
  // min_element keeps the first of equal values: the earliest hour wins ties.
  return static_cast<int>(std::min_element(byHour_.begin(), byHour_.end()) - byHour_.begin());
}

// nameOf is called once for each camera and must hold a function if there are any.
QString Activity::toCsv(const std::function<QString(const QString &)> &nameOf) const {
  QString csv = QStringLiteral("Section,Item,Alerts\n");
  csv += QStringLiteral("Total,Shown,%1\n").arg(shown_);
  csv += QStringLiteral("Total,Hidden as nothing,%1\n").arg(suppressed_);
  // The count is filled in on a separate piece, so a %1 inside a label or name is never taken for
  // the placeholder.
  for (const ActivityCount &pair : byLabel_)
    csv += QStringLiteral("Kind,") + _cell(kindWords(pair.key)) + QStringLiteral(",%1\n").arg(pair.count);
  for (const ActivityCount &pair : byCamera_)
    csv += QStringLiteral("Camera,") + _cell(nameOf(pair.key)) + QStringLiteral(",%1\n").arg(pair.count);
  for (int hour = 0; hour < 24; ++hour)
    csv += QStringLiteral("Hour,") + ui::_two(hour) + QStringLiteral(":00,%1\n").arg(byHour_[hour]);
  for (const ActivityCount &pair : byDay_)
    csv += QStringLiteral("Day,") + _dateCell(pair.key) + QStringLiteral(",%1\n").arg(pair.count);
  return csv;
}

// Runs of underscores and hyphens become one space: "unknown_person" gives "Unknown person". A
// label made only of separators ends up empty and must return before words[0] is touched.
QString kindWords(const QString &label) {
  static const QRegularExpression separators(QStringLiteral("[_-]+"));
  QString words = QString(label).replace(separators, QStringLiteral(" ")).trimmed();
  if (words.isEmpty()) return QStringLiteral("Other");
  words[0] = words[0].toUpper();
  return words;
}

// The serial is taken by value, so the coroutine keeps its own copy while it waits. A reply that
// parse() rejects reaches the awaiting caller as a FormatError.
QCoro::Task<Activity> ActivityRepository::load(int days, std::optional<QString> serial) {
  const QJsonValue reply = co_await client_->get(QStringLiteral("/v2/alerts/insights"), _insightsQuery(days, serial));
  co_return Activity::parse(reply, days);
}

QCoro::Task<QJsonValue> ActivityRepository::reportSettings() {
  co_return co_await client_->get(QStringLiteral("/v2/reports/settings"));
}

// Also by value, so the caller's settings need not live until the request is done.
QCoro::Task<QJsonValue> ActivityRepository::saveReportSettings(ReportSettings settings) {
  co_return co_await client_->put(QStringLiteral("/v2/reports/settings"), _settingsBody(settings));
}

QCoro::Task<QJsonValue> ActivityRepository::sendReportNow() {
  co_return co_await client_->post(QStringLiteral("/v2/reports/send-now"), QJsonObject());
}
