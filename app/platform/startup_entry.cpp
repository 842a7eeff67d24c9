/*
 * Switches the station's start at login on and off through a desktop file in the user's autostart
 * folder. The file is the only state: set writes or removes it, and isOn reads it afresh each
 * time. Both build the quoted program path with execValue, so an entry left for a program at
 * another path reads as off.
 */
#include "app/platform/startup_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString _program() { return QCoreApplication::applicationFilePath(); }

// The desktop file's text of its [Desktop Entry] group: key -> raw value.
QString _entryValue(const QString &text, const QString &key) {
  bool inGroup = false;
  for (const QString &raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    // Keys of other groups are skipped; the first match wins, and a missing key gives an empty
    // string, as an empty value does.
    if (!inGroup || line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals > 0 && line.left(equals).trimmed() == key) return line.mid(equals + 1).trimmed();
  }
  return QString();
}

}  // namespace

QString StartupEntry::path() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/autostart/tarnwick-vaviviz.desktop");
}

QString StartupEntry::execValue(const QString &program) {
  // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash and '%' is doubled;
  // the file's string escapes then apply on top (so one '\' is written as four).
  QString quoted;
  // The order of the passes matters: the second must also double the backslashes added here. For
  // example, a$b% becomes a\$b%% here, then "a\\$b%%" with its quotes.
  for (const QChar c : program) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    else if (c == QLatin1Char('%'))
      quoted += QLatin1Char('%');
    quoted += c;
  }
  QString value;
  for (const QChar c : quoted) {
    if (c == QLatin1Char('\\'))
      value += QLatin1String("\\\\");
    else if (c == QLatin1Char('\n'))
      value += QLatin1String("\\n");
    else if (c == QLatin1Char('\r'))
      value += QLatin1String("\\r");
    else if (c == QLatin1Char('\t'))
      value += QLatin1String("\\t");
    else
      value += c;
  }
  return QLatin1Char('"') + value + QLatin1Char('"');
}

QCoro::Task<bool> StartupEntry::isOn() const {
  QFile file(path());
  if (!file.open(QIODevice::ReadOnly)) co_return false;
  const QString text = QString::fromUtf8(file.readAll());
  // A hidden entry counts as deleted.
  if (_entryValue(text, QStringLiteral("Hidden")).toLower() == QLatin1String("true")) co_return false;
  // Exec may hold more than the program, such as arguments after it; letter case is ignored.
  co_return _entryValue(text, QStringLiteral("Exec")).toLower().contains(execValue(_program()).toLower());
}

QCoro::Task<bool> StartupEntry::set(bool on) const {
  const QString entry = path();
  // The answer tells whether a file was removed, so switching off what was already off gives
  // false.
  if (!on) co_return QFile::exists(entry) && QFile::remove(entry);
  if (!QDir().mkpath(QFileInfo(entry).absolutePath())) co_return false;
  QSaveFile file(entry);
  if (!file.open(QIODevice::WriteOnly)) co_return false;
  const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Tarnwick Vaviviz\nExec=") +
                       execValue(_program()) + QStringLiteral("\n");
  // A failed write makes commit fail too, so its result alone decides the answer.
  file.write(text.toUtf8());
  co_return file.commit();
}
