/*
 * Lists recorded clips, finds the dates that have some, requests a joined reel of a day and
 * deletes events. The repository methods send the requests and hand the replies to the Recording
 * parsers, which skip unusable rows but throw FormatError when parse() or parseDates() finds no
 * array at all. The event query takes one calendar date, whereas a local day can touch two UTC
 * dates, so localDay() merges up to two replies. Clip lists come back oldest first, date lists
 * newest first.
 */
#include "app/api/recordings.h"

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/api/format_error.h"
#include "app/api/json_read.h"
#include "app/api/vaviviz_alert.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Two minutes either way, the limit itself included.
constexpr qint64 kNearMs = 120000;
constexpr std::chrono::milliseconds kReelTimeout{180000};

QJsonValue _eventList(const QJsonValue &reply) {
  // Accepts a bare array or an object with "events". An object without that key gives an undefined
  // value, which the callers' array test catches.
  return reply.isObject() ? reply.toObject().value(QStringLiteral("events")) : reply;
}

void _sortByTime(QList<Recording> &list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Recording &a, const Recording &b) { return a.occurredAt < b.occurredAt; });
}

ApiQuery _eventsQuery(const std::optional<QString> &vuid, const QString &date) {
  ApiQuery query;
  if (vuid) query.append({QStringLiteral("vuid"), *vuid});
  query.append({QStringLiteral("date"), date});
  query.append({QStringLiteral("limit"), QStringLiteral("2000")});
  return query;
}

ApiQuery _vuidQuery(const QString &vuid) { return {{QStringLiteral("vuid"), vuid}}; }

QJsonObject _reelBody(const QDate &day) { return QJsonObject{{QStringLiteral("date"), ymd(day)}}; }

}  // namespace

QString ymd(const QDate &date) {
  // Month and day are padded to two digits, so month 3 and day 7 give "03" and "07".
  return QStringLiteral("%1-%2-%3")
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// Uses the date in the time's own zone; a caller that needs the UTC date must convert first, as
// localDay() does.
QString ymd(const QDateTime &time) { return ymd(time.date()); }

QList<Recording> Recording::parse(const QJsonValue &reply, const QString &origin) {
  const QJsonValue events = _eventList(reply);
  if (!events.isArray()) throw FormatError("not an event list");
  QList<Recording> list;
  for (const QJsonValue &element : events.toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject event = element.toObject();
    const QString videoKey = jsonText(event.value(QStringLiteral("video_key")));
    const std::optional<QDateTime> time = jsonLocalTime(event.value(QStringLiteral("occurred_at")));
    const QString id = jsonText(event.value(QStringLiteral("id")));
    // A clip needs all four: the type, a video key to play, a time to sort by and an id, by which
    // localDay() removes duplicates.
    if (jsonText(event.value(QStringLiteral("type"))) != QStringLiteral("recording") || videoKey.isEmpty() || !time ||
        id.isEmpty())
      continue;
    const QString posterKey = jsonText(event.value(QStringLiteral("poster_key")));
    const QString pictureUrl = jsonText(event.value(QStringLiteral("picture_url")));
    Recording clip;
    clip.id = id;
    clip.vuid = jsonText(event.value(QStringLiteral("vuid")));
    clip.occurredAt = *time;
    clip.url = ::mediaUrl(origin, videoKey);
    // The poster key wins and is resolved against the origin like the video; picture_url is used
    // as it stands.
    if (!posterKey.isEmpty())
      clip.pictureUrl = ::mediaUrl(origin, posterKey);
    else if (!pictureUrl.isEmpty())
      clip.pictureUrl = pictureUrl;
    list.append(std::move(clip));
  }
  _sortByTime(list);
  return list;
}

std::optional<Recording> Recording::near(const QList<Recording> &list, const QDateTime &time) {
  std::optional<Recording> best;
  qint64 bestMs = 0;
  for (const Recording &clip : list) {
    const qint64 distance = std::abs(clip.occurredAt.msecsTo(time));
    if (distance > kNearMs) continue;
    // With clips 90 s before and 30 s after the time, the second wins. On a tie the one earlier in
    // the list stays, as the comparison is strict.
    if (!best || distance < bestMs) {
      best = clip;
      bestMs = distance;
    }
  }
  return best;
}

// Counts the recordings that parse() leaves out for want of a video key. A reply of the wrong
// shape counts as 0 here instead of throwing.
int Recording::unplayable(const QJsonValue &reply) {
  const QJsonValue events = _eventList(reply);
  if (!events.isArray()) return 0;
  int count = 0;
  for (const QJsonValue &element : events.toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject event = element.toObject();
    if (event.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("recording")) &&
        jsonText(event.value(QStringLiteral("video_key"))).isEmpty())
      ++count;
  }
  return count;
}

QList<QDate> Recording::parseDates(const QJsonValue &reply) {
  const QJsonValue dates = reply.isObject() ? reply.toObject().value(QStringLiteral("dates")) : reply;
  if (!dates.isArray()) throw FormatError("not a date list");
  QList<QDate> list;
  for (const QJsonValue &element : dates.toArray()) {
    const QStringList parts = jsonText(element).split(QLatin1Char('-'));
    if (parts.size() != 3) continue;
    bool yearOk = false, monthOk = false, dayOk = false;
    const int year = parts[0].toInt(&yearOk);
    const int month = parts[1].toInt(&monthOk);
    // Only the first two characters count, so a time after the day, as in "07T00:00:00", does no
    // harm.
    const int day = parts[2].left(2).toInt(&dayOk);
    const QDate date(year, month, day);
    // Also drops dates that parse as numbers but do not exist, such as month 13.
    if (!yearOk || !monthOk || !dayOk || !date.isValid()) continue;
    list.append(date);
  }
  std::stable_sort(list.begin(), list.end(), [](const QDate &a, const QDate &b) { return a > b; });
  return list;
}

// The leading colons pick the free function; without them the name would find this one-argument
// member.
QString RecordingsRepository::mediaUrl(const QString &key) const { return ::mediaUrl(_api->origin(), key); }

// Asks for the date of the given time as it stands and does not filter the reply by time. The
// arguments are taken by value because the coroutine outlives the call that started it.
QCoro::Task<QList<Recording>> RecordingsRepository::day(QString vuid, QDateTime time) {
  const QJsonValue reply = co_await _api->get(QStringLiteral("/v2/events"), _eventsQuery(vuid, ymd(time)));
  co_return Recording::parse(reply, _api->origin());
}

QCoro::Task<QList<Recording>> RecordingsRepository::localDay(QDate day, std::optional<QString> vuid) {
  // Up to the next local midnight (exclusive), so that a clip in the day's last second counts.
  const QDateTime from(day, QTime(0, 0));
  // Adding a calendar day rather than 24 hours keeps the end right on days when the clocks change.
  const QDateTime until(day.addDays(1), QTime(0, 0));
  QStringList dates{ymd(from.toUTC())};
  // At UTC+2 the 7th runs from 22:00 UTC on the 6th to 22:00 on the 7th, so both dates are asked
  // for. Stepping back 1 ms keeps a station on UTC from asking for the next date too.
  const QString lastDate = ymd(until.addMSecs(-1).toUTC());
  if (lastDate != dates.front()) dates.append(lastDate);
  std::vector<QCoro::Task<QJsonValue>> requests;
  for (const QString &date : dates)
    requests.push_back(_api->get(QStringLiteral("/v2/events"), _eventsQuery(vuid, date)));
  QList<QJsonValue> replies;
  // QCoro tasks start when created, so the requests are already running side by side; awaiting
  // them in turn keeps the replies in date order.
  for (auto &request : requests) replies.append(co_await std::move(request));

  int unplayable = 0;
  for (const QJsonValue &reply : replies) unplayable += Recording::unplayable(reply);
  QList<Recording> kept;
  QSet<QString> seen;
  for (const QJsonValue &reply : replies) {
    for (Recording &clip : Recording::parse(reply, _api->origin())) {
      if (clip.occurredAt < from || clip.occurredAt >= until || seen.contains(clip.id)) continue;
      // The id has to be noted before the move below, which may leave the clip's texts empty.
      seen.insert(clip.id);
      kept.append(std::move(clip));
    }
  }
  // Stored only after each reply has arrived and parsed, so a failed load leaves the previous
  // count in place.
  _withoutVideo = unplayable;
  // Each reply was sorted on its own; the joined list needs its own pass.
  _sortByTime(kept);
  co_return kept;
}

QCoro::Task<QList<QDate>> RecordingsRepository::days(QString vuid) {
  const QJsonValue reply = co_await _api->get(QStringLiteral("/v2/events/dates"), _vuidQuery(vuid));
  co_return Recording::parseDates(reply);
}

QCoro::Task<DayReel> RecordingsRepository::dayReel(QString vuid, QDate day) {
  const QJsonValue reply =
      co_await _api->post(QStringLiteral("/v2/recording/") + pathSegment(vuid) + QStringLiteral("/day-reel"),
                          _reelBody(day), true, kReelTimeout);
  const QJsonObject object = jsonObject(reply);
  const QString videoKey = jsonText(object.value(QStringLiteral("video_key")));
  // No video key means no reel. It is raised as a 404 ApiException, so callers handle it like a
  // failed request, with the reply's own "error" text when there is one.
  if (videoKey.isEmpty()) {
    const QJsonValue error = object.value(QStringLiteral("error"));
    throw ApiException(404, reply.isObject() && !error.isUndefined() && !error.isNull()
                                ? jsonText(error)
                                : QStringLiteral("There were no clips to join for that day."));
  }
  DayReel answer;
  answer.clips = static_cast<int>(jsonInteger(object.value(QStringLiteral("clips"))).value_or(0));
  // This id is made up from the camera and the day and is not an event id from the cloud. The time
  // is set to local midnight, the start of the day the reel covers.
  answer.reel.id = QStringLiteral("reel-") + vuid + QLatin1Char('-') + ymd(day);
  answer.reel.vuid = vuid;
  answer.reel.occurredAt = QDateTime(day, QTime(0, 0));
  answer.reel.url = mediaUrl(videoKey);
  co_return answer;
}

QCoro::Task<> RecordingsRepository::remove(QString id) {
  co_await _api->del(QStringLiteral("/v2/events/") + pathSegment(id));
}
