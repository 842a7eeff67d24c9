#pragma once

#include "app/api/cameras.h"
#include "app/api/recordings.h"
#include "app/platform/file_map.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The name of a camera made safe for a folder or file name: characters a file name cannot hold
// and control characters become blanks, white space runs become one blank, trailing dots and
// blanks go. An empty result gives `fallback`, cleaned the same way ("_" when that is empty too).
QString safeName(const QString &name, const QString &fallback);

// The stamp of recordings, copies and saved clips: "2026-01-05 14.03.09" of the time's own fields.
QString _stamp(const QDateTime &time);

// The local time a file name's stamp gives (" (2)" before the ".mp4" or ".ts" allowed), or none.
std::optional<QDateTime> stampOf(const QString &fileName);

class QTimer;
class WaitClock;
class WallVideo;

// Records live wall cameras to this PC: switches a camera's native recording on and off through
// the wall's video bridge and, when a recording ends, converts the recording files the native
// side wrote under the engine folder into MP4 files in the camera's folder. Keeps an always-record
// set recorded in pieces of just under an hour, and prunes their files after `keepDays` days.
// UI thread only; `changed` is its change notification.
class LocalRecorder : public QObject {
  Q_OBJECT
 public:
  struct Entry {
    bool continuous = false;
    QString name;     // the camera's name when the recording started
    QDateTime since;  // when the current piece began
    // A manual recording: the wait clock's time when it was asked for, and the camera's recording
    // files that were there already (not its own).
    qint64 askedMs = 0;
    QSet<QString> before;
  };
  using CameraOf = std::function<std::optional<Camera>(const QString &serial)>;
  using NameOf = std::function<std::optional<QString>(const QString &serial)>;

  // `videosFolder` none: "Tarnwick Vaviviz" in the user's Videos folder.
  LocalRecorder(CameraOf cameraOf, std::optional<_FileMap> prefs, WallVideo *video,
                std::optional<QString> videosFolder = std::nullopt, QObject *parent = nullptr);
  ~LocalRecorder() override;

  // None on success, else the sentence of the engine's refusal.
  QCoro::Task<std::optional<QString>> start(Camera camera, bool continuous = false);
  // The MP4 files made; empty when the camera was not recording or nothing could be made.
  QCoro::Task<QStringList> stop(QString serial);
  QCoro::Task<> pause(QString serial);
  void resume(QString serial);
  QCoro::Task<> setKeep(Camera camera, bool on);
  QCoro::Task<> setKeepDays(int days);
  QCoro::Task<> restore();
  QCoro::Task<int> prune();
  QCoro::Task<> sweep(NameOf nameOf);
  QCoro::Task<QList<Recording>> list(Camera camera);

  QString folderOf(const Camera &camera) const;
  bool keeps(const QString &serial) const { return keep_.contains(serial); }
  bool saving(const QString &serial) const { return saving_.contains(serial); }
  std::optional<QDateTime> since(const QString &serial) const;
  QSet<QString> kept() const { return QSet<QString>(keep_.begin(), keep_.end()); }
  QSet<QString> busy() const;
  QStringList recordingNames() const;
  bool anyRecording() const { return !recording_.isEmpty() || !paused_.isEmpty(); }
  int keepDays() const { return keepDays_; }
  const QString &videosFolder() const { return videosFolder_; }
  const QString &engineFolder() const { return engineFolder_; }
  void dispose();

  // "Tarnwick Vaviviz" in "Videos" under USERPROFILE when set, else the XDG Videos folder.
  static QString defaultVideosFolder();
  // Where the media plugin writes live recordings, a folder per camera serial.
  static QString defaultEngineFolder();

  // Re-applies the wall's holds; set by the wall screen. Its errors are ignored.
  std::function<QCoro::Task<>()> onHoldsChanged;
  // The recorder's own log lines; dropped unless set.
  std::function<void(const QString &)> log;
  // Test seams: the present local time (the piece limits and the prune), and the clock of the
  // wait for the native side to close its file and of a manual recording's length.
  std::function<QDateTime()> now;
  WaitClock *clock = nullptr;
  // The length of a continuous piece, just under an hour; tests shorten it.
  int pieceSeconds = 3570;

 signals:
  void changed();

 private:
  using Entries = QList<QPair<QString, Entry>>;
  // What a manual recording may hold: its own files (those not in `before`) together no more of
  // the camera's time than `lengthMs`, the time it ran on the station's clock. Late pictures
  // carry the camera's time: a station that fell behind and catches up, or a switch-off that
  // reaches the camera late, would otherwise make it longer than it was asked for.
  struct _Span {
    QSet<QString> before;
    qint64 lengthMs = 0;
  };
  struct _Collect {
    QString name;
    bool continuous = false;
    std::optional<_Span> span;
  };

  void _notify();
  void _onStatus();
  void _autoStart();
  QCoro::Task<> _holdsChanged();
  // `_holdsChanged` for always-record cameras just added: they start only once the wall has kept
  // them at its quality for them (a camera that switches its picture size as its recording begins
  // would leave a short file of the old size beside the recording).
  QCoro::Task<> _holdsChangedFor(QStringList serials);
  void _spawnHolds();
  // `recordingOn`: the finished pieces of a continuous recording that goes on.
  QCoro::Task<QStringList> _collect(QString serial, QString name, bool continuous,
                                    std::optional<_Span> span = std::nullopt, bool recordingOn = false);
  // One look at the camera's folder: converts the files known to be finished.
  QCoro::Task<QStringList> _convertClosed(QString serial, QString name, bool continuous, std::optional<_Span> span);
  void _spawnCollect(QString serial, QString name, bool continuous, std::optional<_Span> span,
                     bool recordingOn = false);
  // The longest file the media plugin writes of a recording.
  int _fileSeconds(bool continuous) const;
  // A continuous recording goes on across its pieces: the media plugin ends each at a key frame
  // that begins the next, so that nothing falls between them. Once the next piece has begun, the
  // ones before it are finished: they are converted while it is written.
  void _takePieces(const QString &serial);
  // The span of an entry that ends now; none for a continuous one (every picture is kept).
  std::optional<_Span> _spanOf(const Entry &entry) const;
  qint64 _clockMs() const;
  QSet<QString> _filesOf(const QString &serial) const;
  // The camera's time from the first picture of a recording's own files to the last one written
  // so far; none before its first picture. Lists the folder and reads the files on a worker.
  QCoro::Task<std::optional<qint64>> _recordedMs(QString serial, _Span span) const;
  void _markClosed(const QString &serial);
  std::optional<QString> _serialFolder(const QString &serial) const;
  // The first free MP4 name for a recording that began at `time` (the recorder may be gone when a
  // conversion asks: nothing of it is used).
  static QString _target(const QString &videosFolder, const QString &serial, const QString &name, bool continuous,
                         const QDateTime &time);
  // The files an interrupted conversion of a recording that began at `time` may have left whole
  // (manual and continuous names alike).
  static QStringList _earlier(const QString &videosFolder, const QString &serial, const QString &name,
                              const QDateTime &time);
  // Removes the ".part" files of conversions that ended without finishing (no conversion of this
  // process writes them).
  void _dropLeftovers();
  QDateTime _now() const { return now ? now() : QDateTime::currentDateTime(); }
  void _log(const QString &line) const;

  CameraOf cameraOf_;
  std::optional<_FileMap> prefs_;
  QPointer<WallVideo> video_;
  QString videosFolder_;
  QString engineFolder_;
  QStringList keep_;
  int keepDays_ = 7;
  Entries recording_;
  Entries paused_;
  QSet<QString> starting_;
  // Per serial: the wall re-applications in flight for it; not auto-started while any is.
  QHash<QString, int> awaitingHold_;
  QSet<QString> saving_;
  // Per serial: recording files known to be finished (present when the recording was switched
  // off); a piece begun afterwards is not among them.
  QHash<QString, QSet<QString>> closed_;
  // Per serial: a collect asked for while one ran (its name and kind); the running one looks
  // again for it when it ends.
  QHash<QString, _Collect> again_;
  // Per serial: a stop that has not switched the camera off yet, and whether it may still record
  // on; a start waits for it, ending its recording on first.
  QHash<QString, bool> stopping_;
  QTimer *tidyTimer_ = nullptr;
  QMetaObject::Connection statusWatch_;
  bool disposed_ = false;
};
