#pragma once

#include "app/api/recordings.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class ApiClient;
class QNetworkAccessManager;
class WaitClock;

// One recorded stretch on a camera's memory card.
struct SdSegment {
  QString file{};     // its path on the card; names it to the camera
  QDateTime start{};  // local time
  int seconds = 0;    // above 0
  bool motion = false;

  QDateTime end() const { return start.addSecs(seconds); }

  // The days of a {"days": ["YYYYMMDD", ...]} reply, newest first. FormatError "not a day list".
  static QList<QDate> parseDays(const QJsonValue &reply);
  // The segments of a {"segments": [...]} reply, oldest first. FormatError "not a card day".
  static QList<SdSegment> parseDay(const QJsonValue &reply);
};

// One moment an assistant search found.
struct CardMatch {
  QDateTime start{};  // the wall-clock time as the camera wrote it, as local time
  QString note{};
  QString thumbnail{};  // needs the Authorization header
};

// One reading of an assistant search over a card day.
struct CardSearchState {
  QString state{};  // "running", "failed", anything else: finished
  int total = 0;
  int checked = 0;
  int skipped = 0;
  QList<CardMatch> matches{};
  std::optional<QString> error{};

  bool running() const { return state == QStringLiteral("running"); }

  // Thumbnails are addresses under `origin`. FormatError "not a search".
  static CardSearchState parse(const QJsonValue &reply, const QString &id, const QString &origin);
};

struct SegmentAt {
  std::chrono::milliseconds offset;
  SdSegment segment;
};

// The segment that holds `time` (offset into it), or the next one after a gap (offset 0); none
// at or after the end of the last. `segments` in start order.
std::optional<SegmentAt> segmentAt(const QList<SdSegment> &segments, const QDateTime &time);

// The cloud's relay to the cameras' memory cards, through the app's one ApiClient (shared, not
// owned). Cameras are named by their cloud id, but by serial in a search. UI thread only.
class SdCardRepository {
 public:
  // `clock` (not owned; real time when none) paces the wait for a stretch to begin.
  explicit SdCardRepository(ApiClient *api, WaitClock *clock = nullptr);
  ~SdCardRepository();

  QCoro::Task<QList<QDate>> days(QString cameraId);
  QCoro::Task<QList<SdSegment>> day(QString cameraId, QDate day);
  // Asks the camera to send a stretch; answers once its playlist lists a piece. ApiException
  // 502 without a playlist, 504 when nothing came within 90 s.
  QCoro::Task<CardPlaylist> play(QString cameraId, QString file,
                                 std::chrono::milliseconds offset = std::chrono::milliseconds(0), int seconds = 0);
  // Answers the search's id; ApiException 502 when none came.
  QCoro::Task<QString> searchDay(QString serial, QDate day, QString query, QString from, QString to);
  QCoro::Task<CardSearchState> searchState(QString id);

  // "Authorization" with the current access token, or nothing when none is held.
  QMap<QString, QString> authHeaders() const;
  // "YYYYMMDD" of the date's own fields.
  static QString _compact(const QDate &day);

 private:
  QCoro::Task<bool> _listsPiece(CardPlaylist playlist);

  ApiClient *_api;
  WaitClock *_clock;
  std::unique_ptr<QNetworkAccessManager> _http;
};
