/*
 * Turns one recording into MP4 files, one for each camera channel that can be planned, on a
 * private thread pool, and hands the outcome back to a coroutine. convertZr queues _convert, which
 * opens the source once; a planning walk fixes sizes and offsets, then _write either finds an
 * earlier file that matches or walks again into a ".part" file and renames it. Errors travel as
 * exceptions from the worker through the promise to the awaiting caller. The set of claimed
 * targets, guarded by one lock, is how convertingInto knows which names are in use.
 */
#include "app/recordings/zr_to_mp4.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QRecursiveMutex>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Conversions read and write whole recordings: a few at once keep the disk and the cores busy,
// more only hold more memory and slow every one of them.
QThreadPool &_workers() {
  static QThreadPool *const pool = [] {
    auto *made = new QThreadPool;  // never destroyed: a conversion may still run at exit
    // Half of a single core would round down to 0, so at least one thread is kept; 8 cores give 4.
    made->setMaxThreadCount(std::max(1, QThread::idealThreadCount() / 2));
    return made;
  }();
  return *pool;
}

// The targets being written now; a name is chosen and claimed under the same lock.
QRecursiveMutex &_claimsLock() {
  // Recursive because targetOf runs with this lock held and may itself ask convertingInto on the
  // same thread, which would deadlock on a plain mutex.
  static QRecursiveMutex lock;
  return lock;
}
QSet<QString> &_claims() {
  static QSet<QString> claims;
  return claims;
}

// Gives a name back on scope exit, also when an exception passes. It does not insert the name:
// that has to happen under the same lock as the choice. A copy would remove the name too early, so
// copying is off.
class _Claim {
 public:
  explicit _Claim(QString target) : target_(std::move(target)) {}
  ~_Claim() {
    QMutexLocker locker(&_claimsLock());
    _claims().remove(target_);
  }
  _Claim(const _Claim &) = delete;
  _Claim &operator=(const _Claim &) = delete;

 private:
  QString target_;
};

// Reads errno while building the message, so it belongs directly after the failed system call.
[[noreturn]] void _fail(const QString &what, const QString &path) {
  throw std::runtime_error(
      (what + QLatin1Char(' ') + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)))
          .toStdString());
}

class _Fd {
 public:
  explicit _Fd(int fd) : fd_(fd) {}
  ~_Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  _Fd(const _Fd &) = delete;
  _Fd &operator=(const _Fd &) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor whose close result the caller
  // wants to check itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

qint64 _sizeOf(int fd, const QString &path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) _fail(QStringLiteral("cannot read"), path);
  return qint64(info.st_size);
}

// Whether `file` holds exactly the MP4 the plan describes: its size and its head (the moov lists
// every sample's size and time).
bool _holds(const QString &file, const Mp4Plan &plan) {
  // The cheap size check comes first; a missing file has size 0 and fails here. Media bytes are
  // not compared.
  if (quint64(QFileInfo(file).size()) != plan.fileSize()) return false;
  QFile in(file);
  return in.open(QIODevice::ReadOnly) && in.read(plan.head().size()) == plan.head();
}

void _writeAt(int fd, quint64 offset, QByteArrayView bytes, const QString &path) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // pwrite may take fewer bytes than asked, so the loop goes on from what was written; a signal
    // only repeats the call.
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(offset + quint64(done)));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) _fail(QStringLiteral("cannot write"), path);
    done += wrote;
  }
}

// The second pass of a plan: the target chosen for it and written, or an earlier file that holds
// exactly this MP4; on the conversion's worker.
Converted _write(int in, qint64 size, const QString &source, const Mp4Plan &plan,
                 const std::function<QString(QDateTime)> &targetOf,
                 const std::function<QStringList(QDateTime)> &earlier) {
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(plan.firstTimestampMs()).toLocalTime();
  // An empty std::function would throw when called. The first match ends the work, and the true
  // flag marks a reused file.
  if (earlier)
    for (const QString &file : earlier(time))
      if (_holds(file, plan)) return Converted{file, true, {}, plan.totalDurationMs(), plan.cut()};

  QString target;
  {
    // Choosing and inserting in one hold of the lock stops two workers from settling on the same
    // free name.
    QMutexLocker locker(&_claimsLock());
    target = targetOf(time);
    _claims().insert(target);
  }
  const _Claim claim(target);
  const QString folder = QFileInfo(target).absolutePath();
  if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
  // The final name appears only once the MP4 is complete; O_TRUNC drops whatever an earlier
  // attempt left in the part file.
  const QString part = target + QStringLiteral(".part");
  _Fd out(::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) _fail(QStringLiteral("cannot write"), part);
  ZrWalker second(in, size, source);
  plan.write(second, [&](quint64 offset, QByteArrayView bytes) { _writeAt(out.get(), offset, bytes, part); });
  // The data reaches the disk before the rename makes it visible. If fsync fails, close is not
  // evaluated and `out` still closes the descriptor.
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) _fail(QStringLiteral("cannot write"), part);
  // QFile::rename does not overwrite: a target that exists by now ends in this error.
  if (!QFile::rename(part, target)) throw std::runtime_error(("cannot rename " + part + " to " + target).toStdString());
  return Converted{target, false, {}, plan.totalDurationMs(), plan.cut()};
}

// Every channel's MP4, the first channel's as the answer; on the conversion's worker.
std::optional<Converted> _convert(const QString &source, const std::function<QString(QDateTime)> &targetOf,
                                  const std::function<QStringList(QDateTime)> &earlier,
                                  std::optional<qint64> longestMs) {
  _Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) _fail(QStringLiteral("cannot read"), source);
  // Taken once, so all walks cover the same bytes even while the recording grows.
  const qint64 size = _sizeOf(in.get(), source);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<int> channels;
  ZrWalker first(in.get(), size, source);
  // This walk plans channel 0 and also collects the channels it meets, so a recording with only
  // channel 0 is planned in one walk.
  std::optional<Mp4Plan> plan = Mp4Plan::make(first, 0, &channels, longestMs);
  std::optional<Converted> answer;
  for (const int channel : channels) {
    if (channel != 0) {
      ZrWalker again(in.get(), size, source);
      plan = Mp4Plan::make(again, channel, nullptr, longestMs);
    }
    // A channel without a plan, for example one with no key frame, does not stop the others.
    if (!plan) continue;
    Converted made = _write(in.get(), size, source, *plan, targetOf, earlier);
    if (answer)
      answer->others.append(made.file);
    else
      answer = std::move(made);
  }
  return answer;
}

}  // namespace

bool convertingInto(const QString &target) {
  QMutexLocker locker(&_claimsLock());
  return _claims().contains(target);
}

QCoro::Task<std::optional<Converted>> convertZr(QString source, std::function<QString(QDateTime)> targetOf,
                                                std::function<QStringList(QDateTime)> earlier,
                                                std::optional<qint64> longestMs) {
  // QPromise can only be moved; shared ownership lets the lambda that holds it be copied.
  auto promise = std::make_shared<QPromise<std::optional<Converted>>>();
  QFuture<std::optional<Converted>> future = promise->future();
  _workers().start([promise, source, targetOf = std::move(targetOf), earlier = std::move(earlier), longestMs] {
    promise->start();
    try {
      promise->addResult(_convert(source, targetOf, earlier, longestMs));
    } catch (...) {
      // The exception is stored for the awaiting side, and finish() follows on both paths, or the
      // wait would not end.
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  auto finished = qCoro(future).waitForFinished();
  co_await finished;
  co_return future.takeResult();  // rethrows the worker's error
}
