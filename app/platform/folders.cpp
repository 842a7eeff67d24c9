#include "app/platform/folders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

const QString kStationFolder = QStringLiteral("Tarnwick Vaviviz");

QString _fromEnvironment(const char *name) {
  const QString value = qEnvironmentVariable(name);
  return value.isEmpty() ? QString() : QDir::cleanPath(value);
}

QString _xdg(const char *name, const char *fallbackUnderHome) {
  const QString value = _fromEnvironment(name);
  // The XDG rules ignore relative paths.
  if (!value.isEmpty() && QDir::isAbsolutePath(value))
    return value;
  return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}

QString _two(int n) { return QString::number(n).rightJustified(2, QLatin1Char('0')); }

}  // namespace

QString appDataFolder() {
  const QString set = _fromEnvironment("APPDATA");
  return set.isEmpty() ? _xdg("XDG_CONFIG_HOME", ".config") : set;
}

QString localAppDataFolder() {
  const QString set = _fromEnvironment("LOCALAPPDATA");
  return set.isEmpty() ? _xdg("XDG_DATA_HOME", ".local/share") : set;
}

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
  if (documents.isEmpty())
    documents = QDir::homePath() + QStringLiteral("/Documents");
  return documents + QLatin1Char('/') + kStationFolder;
}

QString fileStamp(const QDateTime &localTime) {
  const QDate d = localTime.date();
  const QTime t = localTime.time();
  return QString::number(d.year()) + QLatin1Char('-') + _two(d.month()) + QLatin1Char('-') +
         _two(d.day()) + QLatin1Char(' ') + _two(t.hour()) + QLatin1Char('.') + _two(t.minute());
}

bool showInFolder(const QString &path) {
  const QFileInfo info(path);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  // An argument list, never a shell line: the path may hold any character.
  return QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
}

QString noOpenerWords(const QString &folder) {
  return QStringLiteral("No program to open folders was found on this PC (install xdg-utils). The folder is ") +
         QDir::toNativeSeparators(folder) + QLatin1Char('.');
}
