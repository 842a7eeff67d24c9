// The selected camera's operations of the video bridge: moves and lens zoom through the engine, a
// picture written by the media plugin, and the SDK adapter's settings calls, each bounded so a
// camera that never answers cannot hold the card open.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include "app/api/wait_clock.h"
#include "app/platform/guard.h"
#include "app/video/wall_video.h"

namespace {

// The media plugin writes the file when the camera's next picture comes through, which on a busy
// PC takes seconds: a picture saved later than the last look would be reported as not saved.
constexpr std::chrono::milliseconds kPicturePoll{150};
constexpr int kPicturePolls = 200;  // 30 s

// Control characters below 0x20 count as unfit too. The static string is built once, at the first
// call.
bool unfitForName(QChar c) {
  static const QString signs = QStringLiteral("<>:\"/\\|?*");
  return c.unicode() < 0x20 || signs.contains(c);
}

// Swaps unfit characters one for one and trims only the ends, so "Front/Door:" becomes "Front
// Door" while blanks inside the name stay.
QString cleaned(const QString& text) {
  QString out = text;
  for (QChar& c : out)
    if (unfitForName(c)) c = QLatin1Char(' ');
  return out.trimmed();
}

}  // namespace

QString WallVideo::pictureBase(const QString& name, const QString& serial) {
  QString base = cleaned(name);
  if (base.isEmpty()) base = cleaned(serial);
  // This check comes after the fallback to the serial, so a camera named ".." gives "camera" and
  // its serial is not tried.
  if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String("..")) base = QStringLiteral("camera");
  return base;
}

// Dots part the time because a colon is one of the signs unfitForName rejects. The zero padding
// makes the stamps sort by time as plain text.
QString WallVideo::pictureStamp(const QDateTime& time) {
  const QDate d = time.date();
  const QTime t = time.time();
  return QStringLiteral("%1-%2-%3 %4.%5.%6")
      .arg(d.year())
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(t.second(), 2, 10, QLatin1Char('0'));
}

QCoro::Task<std::optional<QString>> WallVideo::ptz(QString serial, PtzAction action) {
  // Checked before a command is built, so no id from nextId_ is used up without an engine.
  if (!engine_) co_return QStringLiteral("The camera is not live.");
  QCoro::Task<CommandAnswer> sending = _send(std::make_unique<PtzCmd>(nextId_++, serial, action));
  const CommandAnswer answer = co_await sending;
  co_return _why(answer, QStringLiteral("This camera cannot do that."));
}

QCoro::Task<SnapshotResult> WallVideo::snapshot(QString serial, QString name, QString folder) {
  if (!QDir().mkpath(folder))
    co_return SnapshotResult{std::nullopt, QStringLiteral("Could not use the pictures folder.")};
  const QDateTime time = _now();
  // The path is fixed once, before the command goes out: the loop below looks for exactly the file
  // the engine was told to write.
  const QString path = QDir(folder).filePath(pictureBase(name, serial) + ' ' + pictureStamp(time) + ".jpg");
  if (!engine_) co_return SnapshotResult{std::nullopt, QStringLiteral("The camera is not live.")};
  QPointer<WallVideo> self(this);
  QCoro::Task<CommandAnswer> sending = _send(std::make_unique<SnapshotCmd>(nextId_++, serial, path));
  const CommandAnswer answer = co_await sending;
  if (auto why = _why(answer, QStringLiteral("This camera cannot do that.")))
    co_return SnapshotResult{std::nullopt, why};
  // The acknowledgement only says the media plugin took the request; it writes the file later.
  auto wait = pause;
  for (int poll = 1; poll <= kPicturePolls; ++poll) {
    // Made anew on each pass because QFileInfo caches what it read; one kept across the loop could
    // go on reporting the file as absent.
    const QFileInfo file(path);
    // A file that exists but is still empty counts as not written yet.
    if (file.exists() && file.size() > 0) co_return SnapshotResult{path, std::nullopt};
    // No wait follows the last look: 200 looks have 199 waits of 150 ms between them, 29.85 s in
    // all.
    if (poll == kPicturePolls) break;
    QCoro::Task<> waiting = wait ? wait(kPicturePoll) : WaitClock::standard().wait(kPicturePoll);
    co_await waiting;
  }
  co_return SnapshotResult{std::nullopt, QStringLiteral("The picture was not saved.")};
}

// Runs `call` and answers what it answers, or `fallback` when it fails or has not answered within
// `guardLimit` (a late answer is dropped).
template <class T>
QCoro::Task<T> WallVideo::_guard(std::function<QCoro::Task<T>()> call, T fallback) {
  Promise<T> answer;
  Log log = log_;
  auto failed = [log, answer, fallback](const QString& type) mutable {
    // After a timeout the call may still throw; this keeps that from being logged as a second
    // failure.
    if (answer.done()) return;
    if (log) log(QStringLiteral("camera setting failed: ") + type);
    answer.resolve(fallback);
  };
  // Shared with the coroutine below, which may outlive this one: after a timeout the call is not
  // cancelled and still stops the timer when it ends. A fallback therefore does not prove that the
  // camera ignored the request.
  auto timer = std::make_shared<QTimer>();
  timer->setSingleShot(true);
  QObject::connect(timer.get(), &QTimer::timeout, [failed]() mutable { failed(QStringLiteral("TimeoutException")); });
  timer->start(guardLimit);
  // Everything goes in as parameters, which are copied into the coroutine's frame. Captures would
  // live in the temporary lambda, gone at the end of this statement while the call may still be
  // waiting.
  spawn([](std::function<QCoro::Task<T>()> call, Promise<T> answer, decltype(failed) failed,
           std::shared_ptr<QTimer> timer) -> QCoro::Task<> {
    try {
      // Called inside the try, so a call that throws before it returns a task also ends in the
      // fallback.
      QCoro::Task<T> running = call();
      T value = co_await running;
      timer->stop();
      answer.resolve(std::move(value));
    } catch (...) {
      timer->stop();
      failed(currentExceptionTypeName());
    }
  }(std::move(call), answer, failed, timer));
  const Future<T> done = answer.future();
  T value = co_await done;
  timer->stop();
  co_return value;
}

QCoro::Task<QMap<QString, QString>> WallVideo::settings(QString serial) {
  EnginePort* engine = engine_.get();
  return _guard<QMap<QString, QString>>(
      [engine, serial]() -> QCoro::Task<QMap<QString, QString>> {
        // Without an engine the empty map comes back as a normal answer, so no failure is logged.
        if (!engine) return []() -> QCoro::Task<QMap<QString, QString>> { co_return {}; }();
        return engine->settingsOf(serial);
      },
      {});
}

namespace {

// A yes/no call of the port, or false without one.
std::function<QCoro::Task<bool>()> portCall(EnginePort* engine, std::function<QCoro::Task<bool>(EnginePort&)> call) {
  return [engine, call]() -> QCoro::Task<bool> {
    if (!engine) return []() -> QCoro::Task<bool> { co_return false; }();
    return call(*engine);
  };
}

}  // namespace

QCoro::Task<bool> WallVideo::formatCard(QString serial) {
  // Expires when this object is destroyed during the wait. It is a local, so it can be asked
  // afterwards without touching a member.
  std::weak_ptr<int> alive = life_;
  QCoro::Task<bool> erasing =
      _guard<bool>(portCall(engine_.get(), [serial](EnginePort& e) { return e.formatCard(serial); }), false);
  const bool ok = co_await erasing;
  // The order matters: `alive` is tested before _held reads members. A camera no longer held is
  // not followed, and a repeated request replaces the entry and starts its window again. The last
  // field marks an erase, which awaitedBack counts and restarting does not.
  if (ok && !alive.expired() && _held(serial))
    restarts_.insert(serial, {_now(), status_.value(serial).state != QLatin1String("live"), true});
  co_return ok;
}

QCoro::Task<bool> WallVideo::restartCamera(QString serial) {
  std::weak_ptr<int> alive = life_;
  QCoro::Task<bool> restarting =
      _guard<bool>(portCall(engine_.get(), [serial](EnginePort& e) { return e.restart(serial); }), false);
  const bool ok = co_await restarting;
  // A camera already away when the answer came is back at its next "live".
  if (ok && !alive.expired() && _held(serial))
    restarts_.insert(serial, {_now(), status_.value(serial).state != QLatin1String("live")});
  co_return ok;
}

bool WallVideo::restarting(const QString& serial) const {
  return awaitedBack(serial) && !restarts_.value(serial).erase;
}

bool WallVideo::awaitedBack(const QString& serial) const {
  const auto it = restarts_.constFind(serial);
  // With a request at 12:00:00 this holds at 12:02:59 and ends at 12:03:00. The entry itself stays
  // in place.
  return it != restarts_.constEnd() && it->since.secsTo(_now()) < kRestartWindowS;
}

bool WallVideo::takeBackFromRestart(const QString& serial) { return _takeBack(serial, false); }
bool WallVideo::takeBackFromErase(const QString& serial) { return _takeBack(serial, true); }

// An entry of the other kind is left for its own caller. A matching one is removed even when it is
// too old, so asking again gives false. An age of 29 s still counts, 30 s does not.
bool WallVideo::_takeBack(const QString& serial, bool erase) {
  const auto it = back_.find(serial);
  if (it == back_.end() || it->erase != erase) return false;
  // Read before the erase, which makes the iterator invalid.
  const bool recent = it->at.secsTo(_now()) < kBackWindowS;
  back_.erase(it);
  return recent;
}

// Local time, which pictureStamp prints as it stands. secsTo compares in UTC, so a daylight saving
// change does not stretch the restart windows.
QDateTime WallVideo::_now() const { return now ? now() : QDateTime::currentDateTime(); }

QCoro::Task<bool> WallVideo::setNight(QString serial, bool smart, bool colour) {
  return _guard<bool>(
      portCall(engine_.get(), [serial, smart, colour](EnginePort& e) { return e.setNight(serial, colour, smart); }),
      false);
}

QCoro::Task<bool> WallVideo::setStamp(QString serial, bool on) {
  return _guard<bool>(portCall(engine_.get(), [serial, on](EnginePort& e) { return e.setStamp(serial, on); }), false);
}

QCoro::Task<bool> WallVideo::setFlip(QString serial, int index) {
  // An index outside 0 to 3 answers false at once, with no timer started and no call to the
  // engine.
  if (index < 0 || index > 3) return []() -> QCoro::Task<bool> { co_return false; }();
  return _guard<bool>(portCall(engine_.get(), [serial, index](EnginePort& e) { return e.setFlip(serial, index); }),
                      false);
}
