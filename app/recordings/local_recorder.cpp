/*
 * Switches the video engine's recording on and off for each camera and turns the .zr pieces it
 * leaves on disk into stamped MP4 files. A serial's entry sits in recording_ or paused_; when a
 * recording ends, _markClosed notes the files then on disk in closed_, and _collect waits briefly
 * and has _convertClosed convert just those. The sets saving_, starting_, stopping_ and
 * awaitingHold_ keep the coroutines of one camera apart. Status changes drive lost cameras, length
 * limits and the start of kept cameras. Coroutines may outlive the recorder, so after an await its
 * members are touched only behind a QPointer check.
 */
#include "app/recordings/local_recorder.h"

#include "app/api/wait_clock.h"
#include "app/platform/folders.h"
#include "app/recordings/savers.h"
#include "app/recordings/zr_to_mp4.h"
#include "app/video/wall_video.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// Control characters and those Windows forbids in a file name, both slashes among them, become
// spaces, and simplified() folds runs of them into one. Dots and spaces at the end go too, since
// Windows drops them: "Front: door.." gives "Front door", and ".." gives an empty string, which
// safeName must replace.
QString _clean(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text)
    out.append(c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c) ? QLatin1Char(' ') : c);
  out = out.simplified();
  qsizetype end = out.size();
  while (end > 0 && (out[end - 1] == QLatin1Char('.') || out[end - 1] == QLatin1Char(' '))) --end;
  return out.left(end);
}

QString _two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString safeName(const QString &name, const QString &fallback) {
  const QString cleaned = _clean(name);
  if (!cleaned.isEmpty()) return cleaned;
  // The serial comes from the cloud too: it must not lead out of the camera's folder either.
  const QString cleanedFallback = _clean(fallback);
  return cleanedFallback.isEmpty() ? QStringLiteral("_") : cleanedFallback;
}

// The time is written with dots because a colon can't stand in a Windows file name: 07:04:09
// becomes 07.04.09. stampOf reads this form back, and prune and list go by it, so the two must
// change together.
QString _stamp(const QDateTime &time) {
  const QDate date = time.date();
  const QTime clock = time.time();
  return QString::number(date.year()) + QLatin1Char('-') + _two(date.month()) + QLatin1Char('-') + _two(date.day()) +
         QLatin1Char(' ') + _two(clock.hour()) + QLatin1Char('.') + _two(clock.minute()) + QLatin1Char('.') +
         _two(clock.second());
}

std::optional<QDateTime> stampOf(const QString &fileName) {
  // Anchored at the end alone, so any camera name may stand in front; the " (2)" that _free adds
  // is passed over.
  static const QRegularExpression pattern(
      QStringLiteral(R"((\d{4})-(\d{2})-(\d{2}) (\d{2})\.(\d{2})\.(\d{2})(?: \(\d+\))?\.(?:mp4|ts)$)"));
  const QRegularExpressionMatch match = pattern.match(fileName);
  if (!match.hasMatch()) return std::nullopt;
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time);
}

// ---- the recorder -------------------------------------------------------------------------------

namespace {

// A manual recording is stopped once it has run more than 3605 s, five seconds past the 3600 s
// asked of the engine for one file.
constexpr int kManualLimitS = 3605;
constexpr int kManualFileS = 3600;
constexpr qint64 kSmallSource = 4096;
constexpr std::chrono::milliseconds kCloseWait{800};
// A recording begins at the camera's first key frame after the click, up to a group of pictures
// (2 s and more) later: after the stop it records on until it is as long as asked for, this long
// at most, looking this often.
constexpr qint64 kRecordOnMs = 4000;
constexpr std::chrono::milliseconds kRecordOnLook{100};
constexpr std::chrono::milliseconds kTidyEvery{3600 * 1000};
const QString kKeepKey = QStringLiteral("twk_vaviviz_record_keep");
const QString kDaysKey = QStringLiteral("twk_vaviviz_record_days");
const QString kContinuous = QStringLiteral("Continuous");

bool _validDays(int days) { return days == 1 || days == 3 || days == 7 || days == 14 || days == 30; }

// The pointer leads into the list and holds only until the list is next changed: don't keep it
// across an await or an append.
LocalRecorder::Entry *_find(QList<QPair<QString, LocalRecorder::Entry>> &entries, const QString &serial) {
  for (auto &pair : entries)
    if (pair.first == serial) return &pair.second;
  return nullptr;
}

const LocalRecorder::Entry *_find(const QList<QPair<QString, LocalRecorder::Entry>> &entries, const QString &serial) {
  for (const auto &pair : entries)
    if (pair.first == serial) return &pair.second;
  return nullptr;
}

// Taking the entry out is how an ending is claimed: the first caller gets the copy, and a second
// stop for the same serial finds none and does nothing.
std::optional<LocalRecorder::Entry> _take(QList<QPair<QString, LocalRecorder::Entry>> &entries, const QString &serial) {
  for (qsizetype i = 0; i < entries.size(); ++i) {
    if (entries[i].first == serial) {
      LocalRecorder::Entry entry = entries[i].second;
      entries.removeAt(i);
      return entry;
    }
  }
  return std::nullopt;
}

// The recording files of one camera's folder, oldest piece first: only what the media plugin's
// live recording writes, "<YYYYMMDD>/<YYYYMMDDhhmmss>_<NNN>.mp4.zr" (it names each piece by its
// start time). The playback device keeps its replay caches in the same tree, each as
// "<first 8 bytes of the camera's file name>/<that name>.zr": those are not recordings, and a
// ".zr.part" is a file still being written.
QStringList _recordingFiles(const QString &folder) {
  static const QRegularExpression piece(QStringLiteral(R"(^(\d{8})/\1\d{6}_\d{3}\.mp4\.zr$)"));
  QStringList files;
  const QDir root(folder);
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (piece.match(root.relativeFilePath(path)).hasMatch()) files.append(path);
  }
  // The names have fixed-width digits, so the order of the text is the order of time. _recordedMs,
  // _takePieces and _convertClosed rely on it to tell the first piece from the last.
  std::sort(files.begin(), files.end());
  return files;
}

// The first name of "<base>.mp4", "<base> (2).mp4", ... that no file holds and no conversion is
// writing. A ".part" of that name is a leftover of a failed write, replaced by the next one.
QString _free(const QString &base) {
  // With "x.mp4" on disk and "x (2).mp4" being converted, the result is "x (3).mp4".
  QString name = base + QStringLiteral(".mp4");
  for (int n = 2; QFileInfo::exists(name) || convertingInto(name); ++n)
    name = base + QStringLiteral(" (%1).mp4").arg(n);
  return name;
}

// MP4 files in `folder` that an earlier conversion of a recording beginning at `base`'s stamp may
// have written: "<base>.mp4" and "<base> (n).mp4".
QStringList _namedLike(const QString &folder, const QString &base) {
  // Escaped because a camera name may hold characters such as ( or +, which would otherwise act as
  // pattern signs.
  const QRegularExpression pattern(QStringLiteral("^") + QRegularExpression::escape(base) +
                                   QStringLiteral(R"((?: \(\d+\))?\.mp4$)"));
  QStringList out;
  for (const QString &name : QDir(folder).entryList(QDir::Files))
    if (pattern.match(name).hasMatch()) out.append(folder + QLatin1Char('/') + name);
  return out;
}

}  // namespace

QString LocalRecorder::defaultVideosFolder() {
  QString videos;
  if (!qEnvironmentVariable("USERPROFILE").isEmpty())
    videos = QDir::cleanPath(qEnvironmentVariable("USERPROFILE")) + QStringLiteral("/Videos");
  else
    videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (videos.isEmpty()) videos = QDir::homePath() + QStringLiteral("/Videos");
  return videos + QStringLiteral("/Tarnwick Vaviviz");
}

QString LocalRecorder::defaultEngineFolder() {
  return appDataFolder() + QStringLiteral("/Tarnwick/Vaviviz/tarnwick-station-video-engine/RecordPlayVideos");
}

LocalRecorder::LocalRecorder(CameraOf cameraOf, std::optional<_FileMap> prefs, WallVideo *video,
                             std::optional<QString> videosFolder, QObject *parent)
    : QObject(parent),
      cameraOf_(std::move(cameraOf)),
      prefs_(std::move(prefs)),
      video_(video),
      videosFolder_(videosFolder ? *videosFolder : defaultVideosFolder()),
      engineFolder_(defaultEngineFolder()) {
  if (video) statusWatch_ = connect(video, &WallVideo::statusChanged, this, &LocalRecorder::_onStatus);
}

LocalRecorder::~LocalRecorder() = default;

// Stops the tidying and the status watch; disposed_ then silences changed() and _autoStart.
// Recordings under way are not switched off here, and a collect already running goes on to its
// end.
void LocalRecorder::dispose() {
  if (tidyTimer_) {
    tidyTimer_->stop();
    tidyTimer_->deleteLater();
    tidyTimer_ = nullptr;
  }
  disconnect(statusWatch_);
  disposed_ = true;
}

void LocalRecorder::_notify() {
  if (!disposed_) emit changed();
}

void LocalRecorder::_log(const QString &line) const {
  if (log) log(line);
}

QString LocalRecorder::folderOf(const Camera &camera) const {
  return videosFolder_ + QLatin1Char('/') + safeName(camera.name(), camera.serial());
}

std::optional<QDateTime> LocalRecorder::since(const QString &serial) const {
  if (const Entry *entry = _find(recording_, serial)) return entry->since;
  if (const Entry *entry = _find(paused_, serial)) return entry->since;
  return std::nullopt;
}

QSet<QString> LocalRecorder::busy() const {
  QSet<QString> out;
  for (const Entries *entries : {&recording_, &paused_})
    for (const auto &[serial, entry] : *entries)
      if (!entry.continuous) out.insert(serial);
  return out;
}

QStringList LocalRecorder::recordingNames() const {
  QStringList names;
  for (const Entries *entries : {&recording_, &paused_})
    for (const auto &pair : *entries) names.append(pair.second.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<QString> LocalRecorder::_serialFolder(const QString &serial) const {
  // The serial comes from the cloud: only one plain path segment names a folder.
  if (serial.isEmpty() || serial == QLatin1String(".") || serial == QLatin1String("..") ||
      serial.contains(QLatin1Char('/')) || serial.contains(QLatin1Char('\\')) || serial.contains(QChar(0)))
    return std::nullopt;
  return engineFolder_ + QLatin1Char('/') + serial;
}

// For the name "Yard" a continuous piece lands in "Yard/Continuous/Yard <stamp>.mp4", a manual one
// in "Yard/Yard <stamp>.mp4". The place matters later: prune deletes by age from Continuous and
// leaves the files in the upper folder alone.
QString LocalRecorder::_target(const QString &videosFolder, const QString &serial, const QString &name, bool continuous,
                               const QDateTime &time) {
  const QString safe = safeName(name, serial);
  QString folder = videosFolder + QLatin1Char('/') + safe;
  if (continuous) folder += QLatin1Char('/') + kContinuous;
  return _free(folder + QLatin1Char('/') + safe + QLatin1Char(' ') + _stamp(time));
}

QStringList LocalRecorder::_earlier(const QString &videosFolder, const QString &serial, const QString &name,
                                    const QDateTime &time) {
  // A piece may have been kept as a continuous one or as a manual one.
  const QString safe = safeName(name, serial);
  const QString folder = videosFolder + QLatin1Char('/') + safe;
  const QString base = safe + QLatin1Char(' ') + _stamp(time);
  return _namedLike(folder, base) + _namedLike(folder + QLatin1Char('/') + kContinuous, base);
}

// A failure in the hook ends here, so stop still goes on to save its files and _holdsChangedFor
// still takes its count back.
QCoro::Task<> LocalRecorder::_holdsChanged() {
  if (!onHoldsChanged) co_return;
  try {
    QCoro::Task<> hook = onHoldsChanged();
    co_await hook;
  } catch (...) {
  }
}

void LocalRecorder::_spawnHolds() { (void)_holdsChanged(); }

// While a serial is counted in awaitingHold_, _autoStart passes it over, so a kept camera is
// started after the hook has finished. It is a count because calls may overlap: with restore and
// setKeep both waiting it stands at 2, and the first to finish leaves it at 1, still held back.
QCoro::Task<> LocalRecorder::_holdsChangedFor(QStringList serials) {
  for (const QString &serial : serials) ++awaitingHold_[serial];
  QPointer<LocalRecorder> self(this);
  QCoro::Task<> holding = _holdsChanged();
  co_await holding;
  if (!self) co_return;
  for (const QString &serial : serials)
    if (--awaitingHold_[serial] <= 0) awaitingHold_.remove(serial);
}

// Takes what is on disk at this moment, so it must run before the camera's next recording can
// begin a file: _convertClosed leaves alone what is not listed here.
void LocalRecorder::_markClosed(const QString &serial) {
  for (const QString &file : _filesOf(serial)) closed_[serial].insert(file);
}

QSet<QString> LocalRecorder::_filesOf(const QString &serial) const {
  const std::optional<QString> folder = _serialFolder(serial);
  if (!folder) return {};
  const QStringList files = _recordingFiles(*folder);
  return QSet<QString>(files.begin(), files.end());
}

qint64 LocalRecorder::_clockMs() const { return (clock ? *clock : WaitClock::standard()).nowMs(); }

// Measures what is on disk for this recording, from the first time in its first piece to the last
// time in its last one: pieces from 1000 to 7000 ms and from 7000 to 13000 ms give 12000. No value
// means no piece yet or times that can't be read; stop then waits no longer.
QCoro::Task<std::optional<qint64>> LocalRecorder::_recordedMs(QString serial, _Span span) const {
  const std::optional<QString> folder = _serialFolder(serial);
  if (!folder) co_return std::nullopt;
  // The files may be on a slow disk: the UI thread only waits for the answer.
  auto promise = std::make_shared<QPromise<std::optional<qint64>>>();
  QFuture<std::optional<qint64>> future = promise->future();
  QThreadPool::globalInstance()->start([promise, folder = *folder, before = std::move(span.before)] {
    promise->start();
    QStringList own;
    for (const QString &file : _recordingFiles(folder))
      if (!before.contains(file)) own.append(file);  // already sorted
    std::optional<qint64> recorded;
    if (!own.isEmpty()) {
      const std::optional<ZrTimes> first = zrTimesOf(own.front());
      const std::optional<ZrTimes> last = own.size() == 1 ? first : zrTimesOf(own.back());
      if (first && last) recorded = last->lastMs - first->firstMs;
    }
    promise->addResult(recorded);
    promise->finish();
  });
  auto finished = qCoro(future).waitForFinished();
  co_await finished;
  co_return future.result();
}

// The length runs from the click to now, and not below 0: asked for at 5000 ms and ended at 17000
// ms makes 12000. Files in before were there already and are not cut to this length. A continuous
// recording has no span, so its pieces are kept whole.
std::optional<LocalRecorder::_Span> LocalRecorder::_spanOf(const Entry &entry) const {
  if (entry.continuous) return std::nullopt;
  return _Span{entry.before, std::max<qint64>(0, _clockMs() - entry.askedMs)};
}

// ---- start, stop, pause, resume ----------------------------------------------------------------

QCoro::Task<std::optional<QString>> LocalRecorder::start(Camera camera, bool continuous) {
  const QString serial = camera.serial();
  // No value is the answer for success and for a recording that is already on; a text says why it
  // was refused.
  if (_find(recording_, serial) || !video_)
    co_return video_ ? std::nullopt : std::optional<QString>(QStringLiteral("The camera is not live."));
  // The length counts from the click, not from the engine's answer, which a loaded station gives late.
  const qint64 asked = _clockMs();
  QPointer<LocalRecorder> self(this);
  // False tells the stop() under way to end its recording-on early. The key itself goes when the
  // engine has answered the switch-off, and the loop waits for that.
  if (stopping_.contains(serial)) {
    // The camera's last recording is still on: this one begins once that is off.
    stopping_[serial] = false;
    WaitClock &clock = this->clock ? *this->clock : WaitClock::standard();
    while (self && stopping_.contains(serial)) {
      QCoro::Task<> waiting = clock.wait(kRecordOnLook);
      co_await waiting;
    }
    if (!self || !video_) co_return std::nullopt;
    if (_find(recording_, serial)) co_return std::nullopt;
  }
  // Noted before the switch-on, so that whatever appears later counts as this recording's own.
  const QSet<QString> before = continuous ? QSet<QString>() : _filesOf(serial);
  QCoro::Task<std::optional<QString>> switching = video_->record(serial, true, _fileSeconds(continuous));
  const std::optional<QString> refused = co_await switching;
  if (refused || !self) co_return refused;
  // Looked up again because another start for the serial may have finished during the await; of
  // two entries, a stop would take out just one.
  if (!_find(recording_, serial)) recording_.append({serial, Entry{continuous, camera.name(), _now(), asked, before}});
  _notify();
  if (!continuous) _spawnHolds();
  co_return std::nullopt;
}

QCoro::Task<QStringList> LocalRecorder::stop(QString serial) {
  const std::optional<Entry> entry = _take(recording_, serial);
  if (!entry) co_return QStringList();
  const std::optional<_Span> span = _spanOf(*entry);  // up to the click, not to the switch-off
  QPointer<LocalRecorder> self(this);
  stopping_.insert(serial, true);
  if (span && video_) {
    // Saving from here on, for the camera controls.
    const bool marked = !saving_.contains(serial);
    // Also keeps _autoStart from starting the camera while this one records on. If a collect had
    // put the serial in before, it is left for that collect to take out.
    saving_.insert(serial);
    _notify();
    WaitClock &clock = this->clock ? *this->clock : WaitClock::standard();
    // Ends when 4000 ms have gone, the video is gone, a start() is waiting, the camera is not
    // live, no piece can be read or enough is recorded. With 12000 ms asked for and 10500 on disk
    // it waits 100 ms and looks again.
    for (const qint64 until = _clockMs() + kRecordOnMs; _clockMs() < until && video_ && stopping_.value(serial);) {
      const auto status = video_->status().constFind(serial);
      if (status == video_->status().constEnd() || status->state != QLatin1String("live")) break;
      QCoro::Task<std::optional<qint64>> looking = _recordedMs(serial, *span);
      const std::optional<qint64> recorded = co_await looking;
      if (!self) co_return QStringList();
      if (!recorded || *recorded >= span->lengthMs) break;  // no picture yet: none may come
      QCoro::Task<> waiting = clock.wait(kRecordOnLook);
      co_await waiting;
      if (!self) co_return QStringList();
    }
    if (marked) saving_.remove(serial);
  }
  _notify();
  _markClosed(serial);
  if (video_) {
    QCoro::Task<std::optional<QString>> switching = video_->record(serial, false);
    co_await switching;
  }
  if (!self) co_return QStringList();
  // Lets a waiting start() go on. No await stands between here and _collect, so _collect makes its
  // check for a running recording before that start() can add an entry.
  stopping_.remove(serial);
  if (!entry->continuous) _spawnHolds();
  QCoro::Task<QStringList> collecting = _collect(serial, entry->name, entry->continuous, span);
  co_return co_await collecting;
}

QCoro::Task<> LocalRecorder::pause(QString serial) {
  std::optional<Entry> entry = _take(recording_, serial);
  if (!entry) co_return;
  // The entry keeps its askedMs and before, and its closed pieces stay unconverted, as _collect
  // turns a paused serial away. They wait until the recording has left paused_ and ended.
  paused_.append({serial, *entry});
  _markClosed(serial);
  if (video_) {
    QCoro::Task<std::optional<QString>> switching = video_->record(serial, false);
    co_await switching;
  }
}

void LocalRecorder::resume(QString serial) {
  if (!_find(paused_, serial) || !video_) return;
  const bool continuous = _find(paused_, serial)->continuous;
  // State goes in as parameters: a lambda's captures would die with the temporary while the
  // coroutine still waits. The entry stays in paused_ until the engine has answered, so busy()
  // counts a manual one meanwhile.
  [](QPointer<LocalRecorder> self, QString serial, bool continuous) -> QCoro::Task<> {
    QCoro::Task<std::optional<QString>> switching = self->video_->record(serial, true, self->_fileSeconds(continuous));
    const std::optional<QString> refused = co_await switching;
    if (!self) co_return;
    const std::optional<Entry> entry = _take(self->paused_, serial);
    if (!entry) co_return;
    if (!refused) {
      Entry back = *entry;
      if (back.continuous) back.since = self->_now();  // a new piece begins
      self->recording_.append({serial, back});
      self->_notify();
      co_return;
    }
    self->_notify();
    if (!entry->continuous) self->_spawnHolds();
    // Refused, the recording ends here: with the entry out of paused_, _collect accepts the serial
    // and saves what was recorded before the pause.
    self->_spawnCollect(serial, entry->name, entry->continuous, self->_spanOf(*entry));
  }(QPointer<LocalRecorder>(this), serial, continuous);
}

// ---- the status watch and the always-record set -------------------------------------------------

void LocalRecorder::_onStatus() {
  if (!video_) return;
  const QDateTime now = _now();
  QStringList serials;
  for (const auto &pair : recording_) serials.append(pair.first);
  for (const QString &serial : serials) {
    const Entry *entry = _find(recording_, serial);
    if (!entry) continue;
    const auto status = video_->status().constFind(serial);
    const bool live = status != video_->status().constEnd() && status->state == QLatin1String("live");
    if (!live) {
      const Entry gone = *_take(recording_, serial);
      _notify();
      if (!gone.continuous) _spawnHolds();
      _markClosed(serial);
      _spawnCollect(serial, gone.name, gone.continuous, _spanOf(gone));
      continue;
    }
    const qint64 elapsed = entry->since.secsTo(now);
    // A continuous recording goes on while its finished pieces are taken out; a manual one is
    // stopped. At 3605 s a manual one still runs, at 3606 s it is stopped.
    if (entry->continuous ? elapsed >= pieceSeconds : elapsed > kManualLimitS) {
      if (entry->continuous)
        _takePieces(serial);
      else
        (void)stop(serial);
    }
  }
  _autoStart();
}

int LocalRecorder::_fileSeconds(bool continuous) const { return continuous ? pieceSeconds : kManualFileS; }

// Saves the finished pieces of a recording that goes on. With A closed and B and C new, B is
// closed and converted, and C, the newest, is left. With C alone since stays as it is, so the next
// status change tries again.
void LocalRecorder::_takePieces(const QString &serial) {
  Entry *entry = _find(recording_, serial);
  const std::optional<QString> folder = _serialFolder(serial);
  if (!entry || !folder) return;
  const QSet<QString> finished = closed_.value(serial);
  QStringList written;
  for (const QString &file : _recordingFiles(*folder))
    if (!finished.contains(file)) written.append(file);
  if (written.size() < 2) return;  // the piece has not ended yet: its key frame is still to come
  written.removeLast();            // the next piece, being written
  for (const QString &file : written) closed_[serial].insert(file);
  entry->since = _now();
  _notify();
  _spawnCollect(serial, entry->name, true, std::nullopt, true);
}

// Starts each kept camera that is live and has nothing else going on. It runs after status
// changes, after the hold hook and at the end of a collect, as these may remove what held a camera
// back.
void LocalRecorder::_autoStart() {
  if (!video_ || disposed_) return;
  for (const QString &serial : QStringList(keep_)) {
    if (_find(recording_, serial) || _find(paused_, serial) || saving_.contains(serial) || starting_.contains(serial) ||
        awaitingHold_.contains(serial))
      continue;
    const auto status = video_->status().constFind(serial);
    if (status == video_->status().constEnd() || status->state != QLatin1String("live")) continue;
    const std::optional<Camera> camera = cameraOf_ ? cameraOf_(serial) : std::nullopt;
    if (!camera) continue;
    // Set until start() has ended, so that status changes arriving meanwhile do not start the
    // camera again.
    starting_.insert(serial);
    [](QPointer<LocalRecorder> self, Camera camera) -> QCoro::Task<> {
      const QString serial = camera.serial();
      try {
        QCoro::Task<std::optional<QString>> starting = self->start(camera, true);
        co_await starting;
      } catch (...) {
      }
      if (self) self->starting_.remove(serial);
    }(QPointer<LocalRecorder>(this), *camera);
  }
}

// Turning it on runs the hold hook first and then starts the camera; turning it off stops a
// continuous recording, waits for stop() and then runs the hook. A manual recording is left
// running. The list is stored before the first await.
QCoro::Task<> LocalRecorder::setKeep(Camera camera, bool on) {
  const QString serial = camera.serial();
  if (keep_.contains(serial) == on) co_return;
  if (on)
    keep_.append(serial);
  else
    keep_.removeAll(serial);
  _notify();
  if (prefs_) prefs_->write(kKeepKey, keep_.join(QLatin1Char(',')));
  QPointer<LocalRecorder> self(this);
  if (on) {
    QCoro::Task<> holding = _holdsChangedFor({serial});
    co_await holding;
    if (self) _autoStart();
    co_return;
  }
  if (const Entry *entry = _find(recording_, serial); entry && entry->continuous) {
    QCoro::Task<QStringList> stopping = stop(serial);
    co_await stopping;
  }
  if (self) {
    QCoro::Task<> holding = _holdsChanged();
    co_await holding;
  }
}

// A number other than 1, 3, 7, 14 or 30 is ignored. The tidying follows at once, so going from 30
// to 7 deletes the older files right away.
QCoro::Task<> LocalRecorder::setKeepDays(int days) {
  if (!_validDays(days)) co_return;
  keepDays_ = days;
  _notify();
  if (prefs_) prefs_->write(kDaysKey, QString::number(days));
  (void)prune();
}

// Drops empty and repeated serials from the stored list and leaves the days as they are if the
// stored text is no allowed number. The timer is made once, so a second call adds no second hourly
// run.
QCoro::Task<> LocalRecorder::restore() {
  if (prefs_) {
    keep_.clear();
    for (const QString &piece : prefs_->read(kKeepKey).value_or(QString()).split(QLatin1Char(',')))
      if (!piece.isEmpty() && !keep_.contains(piece)) keep_.append(piece);
    bool number = false;
    const int days = prefs_->read(kDaysKey).value_or(QString()).toInt(&number);
    if (number && _validDays(days)) keepDays_ = days;
  }
  _notify();
  (void)prune();
  if (!tidyTimer_) {
    tidyTimer_ = new QTimer(this);
    tidyTimer_->setInterval(kTidyEvery);
    connect(tidyTimer_, &QTimer::timeout, this, [this] { (void)prune(); });
    tidyTimer_->start();
  }
  QPointer<LocalRecorder> self(this);
  QCoro::Task<> holding = _holdsChangedFor(keep_);
  co_await holding;
  if (self) _autoStart();
}

// ---- files ------------------------------------------------------------------------------------

void LocalRecorder::_spawnCollect(QString serial, QString name, bool continuous, std::optional<_Span> span,
                                  bool recordingOn) {
  [](QPointer<LocalRecorder> self, QString serial, QString name, bool continuous, std::optional<_Span> span,
     bool recordingOn) -> QCoro::Task<> {
    try {
      QCoro::Task<QStringList> collecting = self->_collect(serial, name, continuous, std::move(span), recordingOn);
      co_await collecting;
    } catch (...) {
      if (self) self->_log(QStringLiteral("could not save a recording: ") + errorTypeName(std::current_exception()));
    }
  }(QPointer<LocalRecorder>(this), std::move(serial), std::move(name), continuous, std::move(span), recordingOn);
}

QCoro::Task<QStringList> LocalRecorder::_collect(QString serial, QString name, bool continuous,
                                                 std::optional<_Span> span, bool recordingOn) {
  // One collect runs for a serial, with saving_ as its lock. A later request leaves its name, kind
  // and span in again_, where a newer one replaces it, and gets an empty list back.
  if (saving_.contains(serial)) {
    // The running collect may have listed the files before this piece was closed: it looks again
    // when it ends, for this request.
    again_.insert(serial, _Collect{name, continuous, span});
    co_return QStringList();
  }
  // While the camera still records or is paused its pieces wait for the end, except when
  // _takePieces asks for the finished ones.
  if (!recordingOn && (_find(recording_, serial) || _find(paused_, serial))) co_return QStringList();
  QPointer<LocalRecorder> self(this);
  saving_.insert(serial);
  _notify();

  QStringList made;  // this request's files; a look again answers nobody
  std::exception_ptr failure;
  for (bool first = true;; first = false) {
    WaitClock &clock = this->clock ? *this->clock : WaitClock::standard();
    QCoro::Task<> waiting = clock.wait(kCloseWait);  // the native side closes its file
    co_await waiting;
    if (!self) co_return made;
    try {
      QCoro::Task<QStringList> converting = _convertClosed(serial, name, continuous, span);
      QStringList files = co_await converting;
      if (first) made = std::move(files);
      if (!self) co_return made;
    } catch (...) {
      if (!self) co_return made;
      failure = std::current_exception();
    }
    const auto next = again_.constFind(serial);
    // A failure ends the loop even with a request waiting. Pieces not converted stay in closed_,
    // so a later collect of the serial can take them up.
    if (failure || next == again_.constEnd()) break;
    name = next->name;
    continuous = next->continuous;
    span = next->span;
    again_.erase(next);
  }
  again_.remove(serial);
  // Cleared before the failure is thrown on, as a serial left in saving_ would have later collects
  // turned away. _autoStart must come after it, because it skips serials in saving_.
  saving_.remove(serial);
  _notify();
  _autoStart();
  if (failure) std::rethrow_exception(failure);
  co_return made;
}

QCoro::Task<QStringList> LocalRecorder::_convertClosed(QString serial, QString name, bool continuous,
                                                       std::optional<_Span> span) {
  QStringList made;
  const std::optional<QString> folder = _serialFolder(serial);
  if (!folder || !QFileInfo(*folder).isDir()) co_return made;
  if (!QFileInfo(*folder).isReadable()) throw std::runtime_error(("cannot read " + *folder).toStdString());
  QPointer<LocalRecorder> self(this);
  // A snapshot: pieces closed during the conversions below are left to a later look.
  const QSet<QString> finished = closed_.value(serial);
  // With 12000 ms asked for and a first piece of 7000, 5000 are left; a second piece of 6000 is
  // cut there, ended turns true, and a third piece is deleted unconverted.
  qint64 left = span ? span->lengthMs : 0;  // of the recording's length, for its next piece
  bool ended = false;                       // the recording's length ended within a piece
  for (const QString &file : _recordingFiles(*folder)) {
    if (!finished.contains(file)) continue;  // begun after the switch-off: its own collect converts it
    const bool own = span && !span->before.contains(file);
    if (own && ended) {
      // Pictures past the length asked for, only: kept, they would be saved by a later look.
      QFile::remove(file);
      closed_[serial].remove(file);
      continue;
    }
    try {
      // Captured by value, not through this: a conversion may still ask for its target after the
      // recorder is gone.
      std::function<QString(QDateTime)> target = [videos = videosFolder_, serial, name, continuous](QDateTime time) {
        return _target(videos, serial, name, continuous, time);
      };
      std::function<QStringList(QDateTime)> earlier = [videos = videosFolder_, serial, name](QDateTime time) {
        return _earlier(videos, serial, name, time);
      };
      QCoro::Task<std::optional<Converted>> converting =
          convertZr(file, std::move(target), std::move(earlier), own ? std::optional<qint64>(left) : std::nullopt);
      const std::optional<Converted> converted = co_await converting;
      if (converted && own) {
        left = std::max<qint64>(0, left - converted->lengthMs);
        ended = converted->cut;
      }
      if (converted) QFile::remove(file);  // its MP4 is whole: even with the recorder gone, not made twice
      if (!self) co_return made;
      if (converted) {
        made.append(converted->file);
        made.append(converted->others);
        closed_[serial].remove(file);
      } else if (QFileInfo(file).size() < kSmallSource) {
        QFile::remove(file);
        closed_[serial].remove(file);
      }
    } catch (...) {
      if (!self) co_return made;
      // Caught for each file: a piece that fails keeps its place in closed_, and the ones after it
      // are still converted.
      _log(QStringLiteral("could not save a recording: ") + errorTypeName(std::current_exception()));
    }
  }
  // Files that went away meanwhile are forgotten.
  QSet<QString> &known = closed_[serial];
  for (auto it = known.begin(); it != known.end();) it = QFileInfo::exists(*it) ? std::next(it) : known.erase(it);
  if (known.isEmpty()) closed_.remove(serial);
  co_return made;
}

// Deletes by the stamp in the file name, not by the file's own time. It looks in three subfolders
// of each camera, so manual recordings, which lie directly in the camera's folder, are not aged
// out, and neither is a file without a stamp.
QCoro::Task<int> LocalRecorder::prune() {
  int deleted = 0;
  if (!QFileInfo(videosFolder_).isDir()) co_return 0;
  try {
    // 7 days make 604800 s; a file stamped exactly at the limit stays.
    const QDateTime limit = _now().addSecs(-qint64(keepDays_) * 86400);
    const QStringList cameras = QDir(videosFolder_).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &camera : cameras) {
      for (const QString &sub : {kContinuous, QStringLiteral("From the cloud"), QStringLiteral("From the card")}) {
        const QDir folder(videosFolder_ + QLatin1Char('/') + camera + QLatin1Char('/') + sub);
        if (!folder.exists()) continue;
        for (const QString &file : folder.entryList(QDir::Files)) {
          const std::optional<QDateTime> stamp = stampOf(file);
          if (stamp && *stamp < limit && QFile::remove(folder.filePath(file))) ++deleted;
        }
      }
    }
  } catch (...) {
    _log(QStringLiteral("could not tidy kept recordings: ") + errorTypeName(std::current_exception()));
  }
  co_return deleted;
}

void LocalRecorder::_dropLeftovers() {
  if (!QFileInfo(videosFolder_).isDir()) return;
  for (const QString &camera : QDir(videosFolder_).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString folder = videosFolder_ + QLatin1Char('/') + camera;
    for (const QString &place : {folder, folder + QLatin1Char('/') + kContinuous}) {
      for (const QString &name : QDir(place).entryList({QStringLiteral("*.mp4.part")}, QDir::Files | QDir::Hidden)) {
        const QString part = place + QLatin1Char('/') + name;
        // The five characters are ".part": "x.mp4.part" leads to "x.mp4", the name to ask
        // convertingInto about. The part file of a running conversion must stay.
        if (!convertingInto(part.chopped(5))) QFile::remove(part);
      }
    }
  }
}

// Saves pieces still lying in the engine folder, one camera after another. For a serial that is
// neither recording nor paused, the files on disk count as closed; without a span they are
// converted whole, and they are filed as manual ones, under the serial if no name is known.
QCoro::Task<> LocalRecorder::sweep(NameOf nameOf) {
  _dropLeftovers();
  if (!QFileInfo(engineFolder_).isDir()) co_return;
  QPointer<LocalRecorder> self(this);
  try {
    const QStringList serials = QDir(engineFolder_).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &serial : serials) {
      if (!self) co_return;
      if (_find(recording_, serial) || _find(paused_, serial) || !_serialFolder(serial)) continue;
      const std::optional<QString> name = nameOf ? nameOf(serial) : std::nullopt;
      _markClosed(serial);
      QCoro::Task<QStringList> collecting = _collect(serial, name.value_or(serial), false);
      co_await collecting;
    }
  } catch (...) {
    if (self) _log(QStringLiteral("recording sweep failed: ") + errorTypeName(std::current_exception()));
  }
}

QCoro::Task<QList<Recording>> LocalRecorder::list(Camera camera) {
  QList<Recording> out;
  const QString folder = folderOf(camera);
  if (!QFileInfo(folder).isDir()) co_return out;
  // Subfolders are read too, so continuous recordings are listed with the manual ones; a file
  // without a stamp is left out, as it has no time to sort by.
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const std::optional<QDateTime> time = stampOf(QFileInfo(path).fileName());
    if (!time) continue;
    Recording recording;
    recording.id = path;
    recording.vuid = camera.serial();
    recording.occurredAt = *time;
    recording.url = path;
    out.append(recording);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Recording &a, const Recording &b) { return a.occurredAt < b.occurredAt; });
  co_return out;
}
