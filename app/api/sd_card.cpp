/*
 * Lists the days and segments of a camera's memory card, has the camera send a stretch of one, and
 * starts and reads searches over a card day. The repository's coroutines send their requests
 * through the shared ApiClient and pass list and search replies to the parsers here, which throw
 * FormatError when the outer shape is wrong. Playback takes two steps: a post yields the
 * playlist's address, then the playlist itself is fetched repeatedly over a separate network
 * manager until it names a piece.
 */
#include "app/api/sd_card.h"

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/api/format_error.h"
#include "app/api/json_read.h"
#include "app/api/reply_finished.h"
#include "app/api/wait_clock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <algorithm>

namespace {

constexpr std::chrono::milliseconds kPlayTimeout{40000};
// Counted from the moment the play request has been answered, so the wait for that answer comes on
// top of these 90 s.
constexpr std::chrono::milliseconds kPlayDeadline{90000};
constexpr std::chrono::milliseconds kPollEvery{2000};
constexpr std::chrono::milliseconds kPollTimeout{10000};

// Frees a reply through the event loop instead of at once, since its owning coroutine is resumed
// from a call queued on that same reply.
struct DeleteLater {
  void operator()(QObject *object) const { object->deleteLater(); }
};

QString _cameraPath(const QString &cameraId, const char *tail) {
  return QStringLiteral("/v2/streams/") + pathSegment(cameraId) + QLatin1String(tail);
}

// Kept out of the coroutines: g++ 12 rejects initializer lists in coroutine bodies.
QJsonObject _playBody(const QString &file, std::chrono::milliseconds offset, int seconds) {
  return QJsonObject{{QStringLiteral("file"), file},
                     {QStringLiteral("offset"), static_cast<double>(offset.count()) / 1000.0},
                     {QStringLiteral("seconds"), seconds}};
}

QJsonObject _searchBody(const QString &serial, const QDate &day, const QString &query, const QString &from,
                        const QString &to) {
  return QJsonObject{{QStringLiteral("camera"), serial},
                     {QStringLiteral("date"), SdCardRepository::_compact(day)},
                     {QStringLiteral("from"), from},
                     {QStringLiteral("to"), to},
                     {QStringLiteral("query"), query}};
}

ApiQuery _dayQuery(const QDate &day) { return {{QStringLiteral("date"), SdCardRepository::_compact(day)}}; }

// The body as text, by the charset its Content-Type names (UTF-8 when none or unknown).
QString _bodyText(const QByteArray &body, const QByteArray &contentType) {
  // Lower-casing keeps every byte's position, so the index found in the copy fits the original.
  // From `text/plain; charset="UTF-8"; v=1` the cuts leave `"UTF-8"; v=1`, then `"UTF-8"`, then
  // UTF-8 without quotes.
  const int at = contentType.toLower().indexOf("charset=");
  if (at >= 0) {
    QByteArray name = contentType.mid(at + 8).trimmed();
    name = name.left(name.indexOf(';') < 0 ? name.size() : name.indexOf(';')).trimmed();
    name.replace('"', "");
    QStringDecoder decoder(name.constData());
    if (decoder.isValid()) return decoder.decode(body);
  }
  return QString::fromUtf8(body);
}

int _whole(const QJsonValue &value) {
  // A missing number counts as 0. Clamping comes before the cast, so 3000000000 ends as 2147483647
  // instead of wrapping.
  return static_cast<int>(std::clamp<qint64>(jsonInteger(value).value_or(0), INT_MIN, INT_MAX));
}

}  // namespace

// Only a reply without the array fails; an entry that is no real date is skipped. "20260105"
// splits into 2026, 01 and 05, while "20260230" has the right length but fails isValid().
QList<QDate> SdSegment::parseDays(const QJsonValue &reply) {
  const QJsonValue days = reply.isObject() ? reply.toObject().value(QStringLiteral("days")) : QJsonValue();
  if (!days.isArray()) throw FormatError("not a day list");
  QList<QDate> list;
  for (const QJsonValue &element : days.toArray()) {
    const QString text = jsonText(element);
    if (text.size() != 8) continue;
    bool yearOk = false, monthOk = false, dayOk = false;
    const QDate date(text.left(4).toInt(&yearOk), text.mid(4, 2).toInt(&monthOk), text.mid(6, 2).toInt(&dayOk));
    if (yearOk && monthOk && dayOk && date.isValid()) list.append(date);
  }
  std::stable_sort(list.begin(), list.end(), [](const QDate &a, const QDate &b) { return a > b; });
  return list;
}

QList<SdSegment> SdSegment::parseDay(const QJsonValue &reply) {
  const QJsonValue segments = reply.isObject() ? reply.toObject().value(QStringLiteral("segments")) : QJsonValue();
  if (!segments.isArray()) throw FormatError("not a card day");
  QList<SdSegment> list;
  for (const QJsonValue &element : segments.toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject object = element.toObject();
    const QJsonValue secondsValue = object.value(QStringLiteral("seconds"));
    // A present but non-numeric length, null included, rejects the whole reply; a missing one
    // becomes 0 and costs only this entry further down.
    if (!secondsValue.isUndefined() && !secondsValue.isDouble()) throw FormatError("not a card day");
    const std::optional<QDateTime> start = jsonLocalTime(object.value(QStringLiteral("start")));
    SdSegment segment;
    segment.file = jsonText(object.value(QStringLiteral("file")));
    segment.seconds = _whole(secondsValue);
    segment.motion = object.value(QStringLiteral("motion")) == QJsonValue(true);
    // The positive length keeps end() after start, which segmentAt needs to find a time inside the
    // segment.
    if (!start || segment.file.isEmpty() || segment.seconds <= 0) continue;
    segment.start = *start;
    list.append(segment);
  }
  std::stable_sort(list.begin(), list.end(), [](const SdSegment &a, const SdSegment &b) { return a.start < b.start; });
  return list;
}

CardSearchState CardSearchState::parse(const QJsonValue &reply, const QString &id, const QString &origin) {
  if (!reply.isObject()) throw FormatError("not a search");
  const QJsonObject object = reply.toObject();
  CardSearchState state;
  const QJsonValue stateValue = object.value(QStringLiteral("state"));
  // A reply that names no state counts as still running, so a caller that polls goes on asking.
  state.state = stateValue.isUndefined() || stateValue.isNull() ? QStringLiteral("running") : jsonText(stateValue);
  state.total = _whole(object.value(QStringLiteral("total")));
  state.checked = _whole(object.value(QStringLiteral("checked")));
  state.skipped = _whole(object.value(QStringLiteral("skipped")));
  const QString error = jsonText(object.value(QStringLiteral("error")));
  if (!error.isEmpty()) state.error = error;
  const QJsonValue matches = object.value(QStringLiteral("matches"));
  if (matches.isArray()) {
    const QJsonArray list = matches.toArray();
    // The index is the entry's place in the reply, not in `matches`, because the thumbnail address
    // uses it. If entry 1 of 0, 1 and 2 is skipped, the two kept still point to thumb/0 and
    // thumb/2.
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (!list[i].isObject()) continue;
      const QJsonObject match = list[i].toObject();
      const QString startText = jsonText(match.value(QStringLiteral("start")));
      if (!QDateTime::fromString(startText, Qt::ISODateWithMs).isValid()) continue;
      // The camera writes its own wall-clock time; a "Z" on it means nothing.
      const QDateTime start = QDateTime::fromString(QString(startText).remove(QLatin1Char('Z')), Qt::ISODateWithMs);
      if (!start.isValid()) continue;
      state.matches.append(CardMatch{start.toLocalTime(), jsonText(match.value(QStringLiteral("note"))),
                                     origin + QStringLiteral("/v2/alerts/card-search/") + pathSegment(id) +
                                         QStringLiteral("/thumb/") + QString::number(i)});
    }
  }
  return state;
}

// Testing the start first keeps the offset from being negative. With 60 s segments at 10:00:00 and
// 10:05:00, 10:00:30 gives the first at 30000 ms, 10:02:00 the second at 0, and 10:06:00 nothing,
// as an end is not part of its segment.
std::optional<SegmentAt> segmentAt(const QList<SdSegment> &segments, const QDateTime &time) {
  for (const SdSegment &segment : segments) {
    if (segment.start > time) return SegmentAt{std::chrono::milliseconds(0), segment};
    if (time < segment.end()) return SegmentAt{std::chrono::milliseconds(segment.start.msecsTo(time)), segment};
  }
  return std::nullopt;
}

SdCardRepository::SdCardRepository(ApiClient *api, WaitClock *clock)
    : _api(api), _clock(clock ? clock : &WaitClock::standard()), _http(std::make_unique<QNetworkAccessManager>()) {}

// Defined here, where QNetworkAccessManager is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
SdCardRepository::~SdCardRepository() = default;

QString SdCardRepository::_compact(const QDate &day) {
  return QStringLiteral("%1%2%3")
      .arg(day.year())
      .arg(day.month(), 2, 10, QLatin1Char('0'))
      .arg(day.day(), 2, 10, QLatin1Char('0'));
}

QMap<QString, QString> SdCardRepository::authHeaders() const {
  QMap<QString, QString> headers;
  if (!_api->accessToken().isEmpty())
    headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + _api->accessToken());
  return headers;
}

QCoro::Task<QList<QDate>> SdCardRepository::days(QString cameraId) {
  co_return SdSegment::parseDays(co_await _api->get(_cameraPath(cameraId, "/sd/days")));
}

QCoro::Task<QList<SdSegment>> SdCardRepository::day(QString cameraId, QDate day) {
  co_return SdSegment::parseDay(co_await _api->get(_cameraPath(cameraId, "/sd/day"), _dayQuery(day)));
}

QCoro::Task<CardPlaylist> SdCardRepository::play(QString cameraId, QString file, std::chrono::milliseconds offset,
                                                 int seconds) {
  const QJsonValue reply =
      co_await _api->post(_cameraPath(cameraId, "/sd/play"), _playBody(file, offset, seconds), true, kPlayTimeout);
  const QJsonObject object = jsonObject(reply);
  const QString path = jsonText(object.value(QStringLiteral("playlist")));
  // The headers carry the access token: only a path on the API's own origin is taken.
  if (path.isEmpty() || !path.startsWith(QLatin1Char('/')) || path.startsWith(QStringLiteral("//")))
    throw ApiException(502, QStringLiteral("The server returned nothing to play."));
  // Built after the post has been answered, so it carries the token held at that point; a later
  // token does not reach this copy.
  const CardPlaylist playlist{authHeaders(), _api->origin() + path};
  if (object.value(QStringLiteral("ready")) == QJsonValue(true)) co_return playlist;
  const qint64 deadline = _clock->nowMs() + kPlayDeadline.count();
  // The time is checked before the pause, so a round begun at 88 s still polls at 90 s and the 504
  // can come a little after the deadline.
  while (_clock->nowMs() < deadline) {
    co_await _clock->wait(kPollEvery);
    if (co_await _listsPiece(playlist)) co_return playlist;
  }
  throw ApiException(504, QStringLiteral("The camera took too long to send that part."));
}

// A time-out, a status other than 200 and a playlist without pieces all answer false, so play
// simply tries again in the next round.
QCoro::Task<bool> SdCardRepository::_listsPiece(CardPlaylist playlist) {
  QNetworkRequest request{QUrl(playlist.url)};
  for (auto header = playlist.headers.cbegin(); header != playlist.headers.cend(); ++header)
    request.setRawHeader(header.key().toUtf8(), header.value().toUtf8());
  // The request can carry the access token, so a redirect is followed only within the same origin.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  std::unique_ptr<QNetworkReply, DeleteLater> reply(_http->get(request));
  if (!co_await ReplyFinished(reply.get(), _clock->real(kPollTimeout))) {
    // The wait has already cut its connections to the reply, so a finished signal raised by
    // abort() resumes nothing.
    reply->abort();
    co_return false;
  }
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return false;
  co_return _bodyText(reply->readAll(), reply->rawHeader("Content-Type")).contains(QStringLiteral(".ts"));
}

QCoro::Task<QString> SdCardRepository::searchDay(QString serial, QDate day, QString query, QString from, QString to) {
  const QJsonValue reply = co_await _api->post(QStringLiteral("/v2/alerts/card-search"),
                                               _searchBody(serial, day, query, from, to), true, kPlayTimeout);
  const QString id = jsonText(jsonObject(reply).value(QStringLiteral("id")));
  if (id.isEmpty()) throw ApiException(502, QStringLiteral("The search did not start."));
  co_return id;
}

// `id` is needed again after the await, to build the thumbnail addresses, so it is held by value
// in the coroutine.
QCoro::Task<CardSearchState> SdCardRepository::searchState(QString id) {
  const QJsonValue reply = co_await _api->get(QStringLiteral("/v2/alerts/card-search/") + pathSegment(id));
  co_return CardSearchState::parse(reply, id, _api->origin());
}
