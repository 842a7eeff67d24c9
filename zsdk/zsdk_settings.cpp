/*
 * Looks up deployment values by environment name and turns their text into URLs, lists, tables and
 * ports. Each accessor goes through text(), which tries the environment first and the settings
 * file second. Nothing is cached, so a changed file counts from the next call on. Unusable input
 * gives an empty result or the default port, not an error.
 */
#include "zsdk/zsdk_settings.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include "store_folders/store_folders.h"

namespace {

// The station's store folder, then "Tarnwick Vaviviz" (the application keeps settings.json there).
QString _settingsFile() {
  return QFile::decodeName(QByteArray::fromStdString(store_folders::appData())) +
         QString::fromUtf8("/Tarnwick Vaviviz/settings.json");
}

bool _isLoopback(const QString &host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

namespace ZsdkSettings {

QString text(const char *environmentName) {
  const QString fromEnvironment = qEnvironmentVariable(environmentName);
  // A blank variable counts as unset, so the file is still consulted.
  if (!fromEnvironment.trimmed().isEmpty()) return fromEnvironment.trimmed();
  QFile file(_settingsFile());
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
  // Only JSON strings count: a port must be written as "32320", since a bare number reads as
  // empty. A missing key or malformed file also gives empty text.
  return settings.value(QString::fromLatin1(environmentName).toLower()).toString().trimmed();
}

QUrl acceptableUrl(const QString &text) {
  const QUrl url(text, QUrl::StrictMode);
  // A URL carrying a user name or password is refused, whatever its scheme.
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return {};
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && _isLoopback(url.host()))) return url;
  return {};
}

QMap<QString, QString> serviceParams() {
  QMap<QString, QString> table;
  const QJsonObject object = QJsonDocument::fromJson(text("TWK_VAVIVIZ_SDK_SERVICE_PARAMS").toUtf8()).object();
  // An entry whose value is not a string is skipped without losing the others.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.value().isString()) table.insert(it.key(), it.value().toString());
  return table;
}

QStringList relayFirstPrefixes() {
  QStringList prefixes;
  // Blank items are dropped, so "ab, ,cd" gives "ab" and "cd", and an unset value gives an empty
  // list.
  for (const QString &item : text("TWK_VAVIVIZ_SDK_RELAY_FIRST_PREFIXES").split(QLatin1Char(',')))
    if (!item.trimmed().isEmpty()) prefixes << item.trimmed();
  return prefixes;
}

QString ntpHost() { return text("TWK_VAVIVIZ_SDK_NTP_HOST"); }
QUrl vuidLookupUrl() { return acceptableUrl(text("TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL")); }
QUrl initStringOrigin() { return acceptableUrl(text("TWK_VAVIVIZ_SDK_INIT_STRING_ORIGIN")); }
QString wakeupMasterHost() { return text("TWK_VAVIVIZ_SDK_WAKEUP_MASTER_HOST"); }
QString wakeupAccessKey() { return text("TWK_VAVIVIZ_SDK_WAKEUP_ACCESS_KEY"); }
QString wakeupSignKey() { return text("TWK_VAVIVIZ_SDK_WAKEUP_SIGN_KEY"); }

namespace {
quint16 _port(const char *environmentName, quint16 fallback) {
  bool ok = false;
  const int port = text(environmentName).toInt(&ok);
  // The range is checked on the int before narrowing: 70000 would otherwise wrap to 4464 instead
  // of giving the fallback.
  return ok && port > 0 && port <= 65535 ? quint16(port) : fallback;
}
}  // namespace

quint16 wakeupWifiPort() { return _port("TWK_VAVIVIZ_SDK_WAKEUP_WIFI_PORT", 32320); }
quint16 wakeupMobilePort() { return _port("TWK_VAVIVIZ_SDK_WAKEUP_MOBILE_PORT", 12320); }

}  // namespace ZsdkSettings
