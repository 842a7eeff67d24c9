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

// A path in a wrapped message: a line may end after a separator inside it, but never within a name
// (at a blank, a hyphen, between two ideographs) nor after the leading "/", which would then stand
// alone at the line's end. A word joiner (shown as nothing) goes between every other two characters,
// and blanks become no-break spaces.
QString _namesKeptWhole(const QString &path) {
  const auto separator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
  QString out;
  out.reserve(path.size() * 2);
  for (qsizetype i = 0; i < path.size(); ++i) {
    const QChar c = path.at(i);
    // Nothing goes inside a surrogate pair or before a combining mark.
    const bool joined = c.isLowSurrogate() || c.isMark();
    if (i > 0 && !joined && (i == 1 || !separator(path.at(i - 1)))) out += QChar(0x2060);
    out += c == QLatin1Char(' ') ? QChar(QChar::Nbsp) : c;  // Qt breaks after a blank even beside a joiner
  }
  return out;
}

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
                  std::function<void(const QString &words)> opened) {
  const QFileInfo info(path);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  openWithDesktop(
      folder, context,
      [folder, failed] {
        if (failed) failed(noOpenerWords(folder));
      },
      [folder, opened] {
        if (opened) opened(openedFolderWords(folder));
      });
}

QString openingFolderWords() { return QStringLiteral("Opening the folder…"); }

QString openedFolderWords(const QString &folder) {
  return QStringLiteral("Asked the system to open the folder. It is ") +
         _namesKeptWhole(QDir::toNativeSeparators(folder)) + QLatin1Char('.');
}

QString noOpenerWords(const QString &folder) {
  return QStringLiteral(
             "No program to open folders was found on this PC (install xdg-utils and a file manager). "
             "The folder is ") +
         _namesKeptWhole(QDir::toNativeSeparators(folder)) + QLatin1Char('.');
}
