/*
 * Picks the configured origin, environment first and then the settings file, and passes either
 * through the same check, which answers an empty text for whatever it rejects.
 */
#include "app/platform/cloud_origin.h"

#include "app/platform/file_map.h"

#include <QHostAddress>
#include <QUrl>

namespace {

bool _isLoopback(const QString &host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  // A host name that is no literal address gives a null QHostAddress, so no name is looked up
  // here.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

QString acceptableOrigin(const QString &text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
      !(url.path().isEmpty() || url.path() == QLatin1String("/")))
    return {};
  const QString scheme = url.scheme().toLower();
  // Tokens travel in the clear over plain http: only to this machine.
  if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && _isLoopback(url.host()))) return {};
  return url.adjusted(QUrl::RemovePath).toString();
}

QString cloudOrigin() {
  const QString fromEnvironment = qEnvironmentVariable("TWK_VAVIVIZ_API_ORIGIN");
  // A variable that is set but unacceptable yields an empty text; the settings file is read only
  // when it is blank.
  if (!fromEnvironment.trimmed().isEmpty()) return acceptableOrigin(fromEnvironment);
  _FileMap settings(QStringLiteral("settings.json"));
  return acceptableOrigin(settings.read(QStringLiteral("twk_vaviviz_api_origin")).value_or(QString()));
}
