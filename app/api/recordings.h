#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Where a memory-card stretch can be fetched: the playlist address and the headers that every
// fetch of it and of its pieces carries ("Authorization", or none when signed out).
struct CardPlaylist {
  QMap<QString, QString> headers{};
  QString url{};
};

// Asks the cloud, later, for a card stretch's playlist.
using PlaylistSource = std::function<QCoro::Task<CardPlaylist>()>;

// Asks the cloud, later, for the stretch of a card segment that begins this far into it.
using PlaylistFrom = std::function<QCoro::Task<CardPlaylist>(std::chrono::milliseconds offset)>;

// The card segment that holds a memory-card clip.
struct RecordingCard {
  QDateTime start{};       // local time at which the segment begins
  PlaylistSource whole{};  // the playlist of the whole segment (for saving it)
  int seconds = 0;         // the segment's length; 0 when not known
  PlaylistFrom from{};     // the segment from another moment (a seek past what has arrived); may be none
};

// One playable clip of any origin: a cloud event, a day reel, an alert's clip, a memory-card
// stretch or a file on this PC.
struct Recording {
  std::optional<RecordingCard> card{};  // memory-card clips only
  PlaylistSource source{};              // memory-card clips only: the stretch from the clip's moment
  QString id{};                         // unique within a list
  QString vuid{};                       // the camera's serial; may be empty
  QDateTime occurredAt{};               // local time
  QString url{};                        // https address, local path, or empty for a card clip
  std::optional<QString> pictureUrl{};

  // The clips of an events reply ({"events": [...]} or a bare list), oldest first; media keys
  // become addresses under `origin`. FormatError "not an event list".
  static QList<Recording> parse(const QJsonValue &reply, const QString &origin);
  // The clip that begins nearest to `time`, at most 120 s away; the earlier one on a tie.
  static std::optional<Recording> near(const QList<Recording> &list, const QDateTime &time);
  // The events of type "recording" that carry no video key.
  static int unplayable(const QJsonValue &reply);
  // The dates of a dates reply, newest first. FormatError "not a date list".
  static QList<QDate> parseDates(const QJsonValue &reply);

  bool inCloud() const { return !source && url.startsWith(QStringLiteral("http")); }
  bool onThisPc() const { return !source && !url.startsWith(QStringLiteral("http")); }
  bool onCard() const { return card.has_value(); }
};

// "2026-01-05": the date's own year (unpadded), month and day.
QString ymd(const QDate &date);
// The same of the time's own date fields, whatever its zone.
QString ymd(const QDateTime &time);

class ApiClient;

// A day reel: the camera's clips of one day joined into one video.
struct DayReel {
  int clips = 0;
  Recording reel;
};

// The cloud's recorded clips, through the app's one ApiClient (shared, not owned). Failures are
// the client's ApiException; replies of the wrong shape fail with FormatError. UI thread only.
class RecordingsRepository {
 public:
  explicit RecordingsRepository(ApiClient *api) : api_(api) {}

  // The media address of a storage key; it needs no Authorization header.
  QString mediaUrl(const QString &key) const;
  // The clips the cloud files under the date of `time`'s own fields.
  QCoro::Task<QList<Recording>> day(QString vuid, QDateTime time);
  // The clips of one local calendar day, of one camera or (none) of all. Sets withoutVideo().
  QCoro::Task<QList<Recording>> localDay(QDate day, std::optional<QString> vuid);
  // The dates that have clips, newest first.
  QCoro::Task<QList<QDate>> days(QString vuid);
  // ApiException 404 when the cloud joined nothing.
  QCoro::Task<DayReel> dayReel(QString vuid, QDate day);
  // Removes one cloud clip (the REST delete).
  QCoro::Task<> remove(QString id);

  // Events of the last localDay that are recordings without video.
  int withoutVideo() const { return withoutVideo_; }

 private:
  ApiClient *api_;
  int withoutVideo_ = 0;
};
