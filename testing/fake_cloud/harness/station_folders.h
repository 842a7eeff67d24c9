#pragma once

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <optional>
#include <utility>
#include <vector>

// Points APPDATA, LOCALAPPDATA and USERPROFILE at folders of a fresh temporary folder for the
// life of this object, so the station's stores of one test touch nothing else.
class ScopedStationFolders {
 public:
  ScopedStationFolders() {
    for (const char *name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE"}) {
      _saved.emplace_back(name,
                          qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
      const QString folder = _dir.path() + QLatin1Char('/') + QLatin1String(name);
      QDir().mkpath(folder);
      qputenv(name, QFile::encodeName(folder));
    }
  }
  ~ScopedStationFolders() {
    for (const auto &[name, value] : _saved) {
      if (value)
        qputenv(name, *value);
      else
        qunsetenv(name);
    }
  }
  ScopedStationFolders(const ScopedStationFolders &) = delete;
  ScopedStationFolders &operator=(const ScopedStationFolders &) = delete;

  QString root() const { return _dir.path(); }
  QString appData() const { return root() + QStringLiteral("/APPDATA"); }
  QString localAppData() const { return root() + QStringLiteral("/LOCALAPPDATA"); }
  QString userProfile() const { return root() + QStringLiteral("/USERPROFILE"); }

 private:
  QTemporaryDir _dir;
  std::vector<std::pair<const char *, std::optional<QByteArray>>> _saved;
};
