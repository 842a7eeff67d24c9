#include "app/platform/saved_file.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include "app/platform/folders.h"

QString freePath(const QString& path) {
  if (!QFileInfo::exists(path)) return path;
  const QFileInfo info(path);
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

bool openWithDesktop(const QString& path) {
  // An argument list, never a shell line: the path may hold any character.
  return QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}
