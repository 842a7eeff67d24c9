/*
 * Saves bytes under a name not yet taken, and hands paths to the desktop's opener. A save makes
 * the folder first, then picks the free name, then writes through QSaveFile, so a failure at any
 * step leaves no partial file under the final name. Opening reports through callbacks tied to the
 * life of a context object.
 */
#include "app/platform/saved_file.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include "app/platform/folders.h"

QString freePath(const QString& path) {
  if (!QFileInfo::exists(path)) return path;
  const QFileInfo info(path);
  // Only the last extension counts: a taken "a.tar.gz" becomes "a.tar (2).gz". Without an
  // extension the number goes at the end.
  const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  const QString stem = info.absolutePath() + QLatin1Char('/') +
                       (suffix.isEmpty() ? info.fileName() : info.fileName().chopped(suffix.size()));
  for (int n = 2;; ++n) {
    const QString candidate = stem + QStringLiteral(" (%1)").arg(n) + suffix;
    if (!QFileInfo::exists(candidate)) return candidate;
  }
}

std::optional<QString> saveInDocuments(const QString& name, const QByteArray& bytes) {
  const QString folder = documentsFolder();
  if (!QDir().mkpath(folder)) return std::nullopt;
  const QString path = freePath(folder + QLatin1Char('/') + name);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::nullopt;
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return std::nullopt;
  }
  if (!file.commit()) return std::nullopt;
  return path;
}

void openWithDesktop(const QString& path, QObject* context, std::function<void()> failed,
                     std::function<void()> opened) {
  // A null context counts as one that is gone: neither callback then runs.
  QPointer<QObject> guard(context);
  auto fail = [guard, failed] {
    if (guard && failed) failed();
  };
  auto done = [guard, opened] {
    if (guard && opened) opened();
  };
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) return fail();
  // Not detached: xdg-open's exit status is the only sign that no program took the path. The
  // process has no parent, so closing the station never ends the program it opened.
  auto* process = new QProcess;
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process, [process, fail, done](int code, QProcess::ExitStatus status) {
    process->deleteLater();
    if (code != 0 || status != QProcess::NormalExit)
      fail();
    else
      done();
  });
  // A process that failed to start never emits finished, so it is reported and deleted here. Other
  // errors are left to the finished handler; a crash would otherwise be reported twice.
  QObject::connect(process, &QProcess::errorOccurred, process, [process, fail](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    fail();
  });
  // An argument list, never a shell line: the path may hold any character.
  process->start(opener, {path});
}
