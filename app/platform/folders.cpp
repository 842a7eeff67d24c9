#include "app/platform/folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/platform/saved_file.h"
#include "store_folders/store_folders.h"

namespace {

const QString kStationFolder = QStringLiteral("Tarnwick Vaviviz");

QString _fromEnvironment(const char *name) {
  const QString value = qEnvironmentVariable(name);
  return value.isEmpty() ? QString() : QDir::cleanPath(value);
}

QString _two(int n) { return QString::number(n).rightJustified(2, QLatin1Char('0')); }

}  // namespace

QString appDataFolder() { return QFile::decodeName(QByteArray::fromStdString(store_folders::appData())); }

QString localAppDataFolder() { return QFile::decodeName(QByteArray::fromStdString(store_folders::localAppData())); }

QString userProfileFolder() {
  const QString set = _fromEnvironment("USERPROFILE");
  return set.isEmpty() ? QDir::homePath() : set;
}

QString storeFolder() { return appDataFolder() + QLatin1Char('/') + kStationFolder; }

QString documentsFolder() {
  QString documents;
  if (!_fromEnvironment("USERPROFILE").isEmpty())
    documents = userProfileFolder() + QStringLiteral("/Documents");
  else
    documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (documents.isEmpty()) documents = QDir::homePath() + QStringLiteral("/Documents");
  return documents + QLatin1Char('/') + kStationFolder;
}

QString fileStamp(const QDateTime &localTime) {
  const QDate d = localTime.date();
  const QTime t = localTime.time();
  return QString::number(d.year()) + QLatin1Char('-') + _two(d.month()) + QLatin1Char('-') + _two(d.day()) +
         QLatin1Char(' ') + _two(t.hour()) + QLatin1Char('.') + _two(t.minute());
}

void showInFolder(const QString &path, QObject *context, std::function<void(const QString &words)> failed,
                  std::function<void()> opened) {
  const QFileInfo info(path);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  openWithDesktop(
      folder, context,
      [folder, failed] {
        if (failed) failed(noOpenerWords(folder));
      },
      std::move(opened));
}

QString openingFolderWords() { return QStringLiteral("Opening the folder…"); }

QString noOpenerWords(const QString &folder) {
  return QStringLiteral(
             "No program to open folders was found on this PC (install xdg-utils and a file manager). "
             "The folder is ") +
         QDir::toNativeSeparators(folder) + QLatin1Char('.');
}
