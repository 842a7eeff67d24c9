/*
 * Copies clips into camera folders in passes, started by a timer or by a direct call to round. A
 * pass goes through the cameras one after another: it lists two days in the cloud and saves what
 * has no file yet, and turns to the memory card only when both listings succeeded and were empty.
 * All passes share one State, held by shared pointer, whose running flag lets one pass work at a
 * time and whose stopped flag is looked at between steps. Errors of single listings and files are
 * logged and do not end the pass.
 */
#include "app/recordings/cloud_copier.h"

#include "app/recordings/local_recorder.h"
#include "app/recordings/savers.h"

#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <map>

namespace {

// With the usual 900 s between passes, a card tried at 12:00 is passed over at 12:15, 12:30 and
// 12:45 and may be asked again once 3600 s have gone by.
constexpr qint64 kCardIntervalSeconds = 3600;
constexpr int kCardTries = 4;
constexpr qint64 kCompleteAfterSeconds = 60;
constexpr qint64 kDaySeconds = 86400;

}  // namespace

// Shared with running passes, so that a pass can outlive the copier and still end cleanly.
struct CloudCopier::State {
  // Only log may be left empty; the other callbacks are called without a test.
  Callbacks callbacks;
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  std::chrono::milliseconds every{900000};
  std::map<QString, QDateTime> tried;  // serial -> last card attempt
  std::unique_ptr<QTimer> timer;
  bool running = false;
  bool stopped = false;

  void log(const QString &line) const {
    if (callbacks.log) callbacks.log(line);
  }
};

namespace {

using State = CloudCopier::State;

QCoro::Task<int> _fromCard(std::shared_ptr<State> state, Camera camera, QDateTime now, QDateTime keepLimit) {
  const auto tried = state->tried.find(camera.serial());
  if (tried != state->tried.end() && tried->second.secsTo(now) < kCardIntervalSeconds) co_return 0;
  // Stored first: a failing card is asked again only after the interval.
  state->tried[camera.serial()] = now;
  QList<SdSegment> segments;
  std::exception_ptr failure;
  try {
    segments = co_await state->callbacks.cardDay(camera, now);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->log(QStringLiteral("card copy: could not read the card (") + errorTypeName(failure) + QLatin1Char(')'));
    co_return 0;
  }
  // A stretch that ended less than a minute ago may still be growing. At 12:00:00 one that ended
  // at 11:58:30 is taken, while one that ended at 11:59:30 waits for a later pass.
  const QDateTime completeBefore = now.addSecs(-kCompleteAfterSeconds);
  QList<SdSegment> candidates;
  for (const SdSegment &segment : segments) {
    if (segment.motion && segment.start >= keepLimit && segment.end() < completeBefore) candidates.append(segment);
  }
  // Newest first, so that the few tries of a pass go to the latest stretches.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SdSegment &a, const SdSegment &b) { return a.start > b.start; });
  int count = 0;
  int tries = 0;
  for (const SdSegment &segment : candidates) {
    if (state->stopped || tries >= kCardTries) break;
    const QString file = cardCopyFile(state->callbacks.folderOf(camera), camera, segment.start);
    // A file already there costs no try, so successive passes work their way back to older
    // stretches. Failed saves do count, which bounds the time spent on a bad card.
    if (QFileInfo::exists(file)) continue;
    ++tries;
    failure = nullptr;
    try {
      co_await state->callbacks.cardSave(camera, segment, file);
      ++count;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      state->log(QStringLiteral("card copy: a stretch was not copied (") + errorTypeName(failure) + QLatin1Char(')'));
  }
  co_return count;
}

// The cloud clips of one camera on the two days; false when a listing failed, and in `anyClip`
// whether the cloud listed any clip at all.
QCoro::Task<bool> _fromCloud(std::shared_ptr<State> state, Camera camera, QList<QDateTime> days, QDateTime keepLimit,
                             int *count, bool *anyClip) {
  bool complete = true;
  // Ids handled in this pass, so a clip listed under both days is saved once.
  QSet<QString> seen;
  for (const QDateTime &day : days) {
    if (state->stopped) break;
    QList<Recording> clips;
    std::exception_ptr failure;
    try {
      clips = co_await state->callbacks.day(camera.serial(), day);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      state->log(QStringLiteral("cloud copy: could not list a day (") + errorTypeName(failure) + QLatin1Char(')'));
      // The other day is still listed, but the false answer keeps _round from taking a failed
      // listing for an empty cloud and going to the card.
      complete = false;
      continue;
    }
    *anyClip = *anyClip || !clips.isEmpty();
    // anyClip was set before this filter: clips that are too old or have no http address are not
    // copied, yet they still count as the cloud having clips.
    for (const Recording &clip : clips) {
      if (state->stopped) break;
      if (!clip.url.startsWith(QStringLiteral("http")) || clip.occurredAt < keepLimit || seen.contains(clip.id))
        continue;
      seen.insert(clip.id);
      const QString file = cloudCopyFile(state->callbacks.folderOf(camera), camera, clip.occurredAt);
      if (QFileInfo::exists(file)) continue;
      failure = nullptr;
      try {
        co_await saveClip(clip.url, file);
        ++*count;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure)
        state->log(QStringLiteral("cloud copy: a clip was not copied (") + errorTypeName(failure) + QLatin1Char(')'));
    }
  }
  co_return complete;
}

QCoro::Task<int> _round(std::shared_ptr<State> state) {
  // A pass asked for while another runs does nothing and answers 0. The flag needs no lock because
  // passes share the UI thread and give way to each other only at a co_await.
  if (state->running) co_return 0;
  state->running = true;
  int count = 0;
  std::exception_ptr failure;
  try {
    const QDateTime now = state->now();
    // The clock is read once, so each camera in the pass is measured against the same limit. With
    // keepDays at 7 the limit lies 604800 s back.
    const QDateTime keepLimit = now.addSecs(-state->callbacks.keepDays() * kDaySeconds);
    const QDateTime today = now.toUTC();
    const QList<QDateTime> days{today.addSecs(-kDaySeconds), today};
    const QList<Camera> cameras = state->callbacks.cameras();
    for (const Camera &camera : cameras) {
      if (state->stopped) break;
      bool anyClip = false;
      const bool complete = co_await _fromCloud(state, camera, days, keepLimit, &count, &anyClip);
      // stopped is asked again here because _fromCloud breaks off with complete still true when
      // stopped, which would otherwise look like an empty cloud.
      if (complete && !anyClip && !state->stopped) count += co_await _fromCard(state, camera, now, keepLimit);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure was held back so that this line runs on every way out; a flag left set would turn
  // each later pass away.
  state->running = false;
  if (count > 0) state->log(QStringLiteral("cloud copy: %1 clip(s) copied").arg(count));
  if (failure) std::rethrow_exception(failure);
  co_return count;
}

// A timer's pass: nobody waits for it, so its failure ends here.
QCoro::Task<> _tick(std::shared_ptr<State> state) {
  try {
    co_await _round(state);
  } catch (...) {
  }
}

QString _copyFile(const QString &folder, const char *below, const Camera &camera, const QDateTime &time,
                  const char *ext) {
  // The name is the only record of what was copied: the same camera and time must give the same
  // path, or everything is fetched again.
  return folder + QLatin1Char('/') + QLatin1String(below) + QLatin1Char('/') +
         safeName(camera.name(), camera.serial()) + QLatin1Char(' ') + _stamp(time) + QLatin1String(ext);
}

}  // namespace

QString cloudCopyFile(const QString &cameraFolder, const Camera &camera, const QDateTime &clipTime) {
  return _copyFile(cameraFolder, "From the cloud", camera, clipTime, ".mp4");
}

QString cardCopyFile(const QString &cameraFolder, const Camera &camera, const QDateTime &stretchStart) {
  return _copyFile(cameraFolder, "From the card", camera, stretchStart, ".ts");
}

CloudCopier::CloudCopier(Callbacks callbacks) : _state(std::make_shared<State>()) {
  _state->callbacks = std::move(callbacks);
}

CloudCopier::~CloudCopier() { stop(); }

void CloudCopier::start() {
  _state->timer.reset();
  _state->stopped = false;
  _state->timer = std::make_unique<QTimer>();
  _state->timer->setInterval(_state->every);
  // The timer belongs to the state, so a strong pointer in its handler would make the state keep
  // itself alive until stop.
  std::weak_ptr<State> weak = _state;
  QObject::connect(_state->timer.get(), &QTimer::timeout, [weak] {
    if (const auto state = weak.lock()) _tick(state);
  });
  _state->timer->start();
  // The first pass does not wait for the interval. If an earlier pass is still running, this one
  // ends at once and the timer brings the next.
  _tick(_state);
}

void CloudCopier::stop() {
  // A download under way is not cut off; the pass sees the flag before its next clip, stretch, day
  // or camera.
  _state->stopped = true;
  _state->timer.reset();
}

QCoro::Task<int> CloudCopier::round() { return _round(_state); }

void CloudCopier::setNow(std::function<QDateTime()> now) { _state->now = std::move(now); }

// Read only in start, so a timer already running keeps its old interval.
void CloudCopier::setEvery(std::chrono::milliseconds every) { _state->every = every; }
