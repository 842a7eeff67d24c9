#include "app/recordings/zr_to_mp4.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QThread>

#include <stdexcept>

#include <unistd.h>

namespace {

// Reads, parses and builds; runs on the conversion's own worker.
std::optional<Mp4Result> _convert(const QString &source) {
  QFile file(source);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(("cannot read " + source + ": " + file.errorString()).toStdString());
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw std::runtime_error(("cannot read " + source + ": " + file.errorString()).toStdString());
  file.close();
  return buildMp4(readZr(bytes), readZrSound(bytes));
}

void _writeAll(QFile &file, const QByteArray &bytes) {
  if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
    throw std::runtime_error(("cannot write " + file.fileName() + ": " + file.errorString()).toStdString());
}

}  // namespace

QCoro::Task<std::optional<Converted>> convertZr(QString source, std::function<QString(QDateTime)> targetOf) {
  QPromise<std::optional<Mp4Result>> promise;
  QFuture<std::optional<Mp4Result>> future = promise.future();
  // The worker owns the file's bytes; only the finished buffer comes back (shared, not copied).
  QThread *worker = QThread::create([promise = std::move(promise), source]() mutable {
    promise.start();
    try {
      promise.addResult(_convert(source));
    } catch (...) {
      promise.setException(std::current_exception());
    }
    promise.finish();
  });
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
  auto finished = qCoro(future).waitForFinished();
  co_await finished;
  std::optional<Mp4Result> built = future.takeResult();  // rethrows the worker's error
  if (!built)
    co_return std::nullopt;

  const QString target = targetOf(QDateTime::fromMSecsSinceEpoch(built->firstTimestampMs).toLocalTime());
  const QString folder = QFileInfo(target).absolutePath();
  if (!QDir().mkpath(folder))
    throw std::runtime_error(("cannot create " + folder).toStdString());
  const QString part = target + ".part";
  QFile file(part);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(("cannot write " + part + ": " + file.errorString()).toStdString());
  _writeAll(file, built->bytes);
  file.close();
  built.reset();
  if (!QFile::rename(part, target))
    throw std::runtime_error(("cannot rename " + part + " to " + target).toStdString());
  co_return Converted{target};
}
