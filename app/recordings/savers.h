#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <stdexcept>

class QNetworkAccessManager;
class WaitClock;

// Why a download failed: "status 403", "empty", "playlist 500", "nothing to fetch", "the stretch
// is not there", "piece 500".
class SaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing came for too long: a request's own time-out, a stalled body, or "the camera stopped
// sending".
class SaveTimeout : public SaveError {
 public:
  using SaveError::SaveError;
};

// Fetches one video address into `file` through "<file>.part", renamed when complete; a target
// that already holds bytes is answered as it is. `client` (not owned) or one made for the call;
// `clock` (not owned) times the 30 s limits on the head and between chunks.
QCoro::Task<QString> saveClip(QString uri, QString file, QMap<QString, QString> headers = {},
                              QNetworkAccessManager *client = nullptr, WaitClock *clock = nullptr);

// Fetches a memory-card stretch: the ".ts" pieces its HLS playlist lists, appended one after
// another into `file`, waiting while the camera is still sending. The headers go only to the
// playlist's own origin.
QCoro::Task<QString> saveCardStretch(QString playlistUri, QString file, QMap<QString, QString> headers,
                                     WaitClock *clock = nullptr);

// The piece addresses of a playlist, in order.
QStringList playlistPieces(const QString &text);

// "<folder>/Saved/<safe name> <stamp>.<ext>" (not created).
QString savedClipFile(const QString &folder, const QString &cameraName, const QString &serial, const QDateTime &time,
                      const QString &ext = QStringLiteral("mp4"));

// The class name of a failure, for log lines that must carry no message text.
QString errorTypeName(std::exception_ptr error);
