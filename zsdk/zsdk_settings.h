#pragma once
// The deployment values of the device SDK. Each is read at use from the environment variable
// named beside it, else from the same key in lower case in "settings.json" of the station's store
// folder (where the cloud origin lives); empty when neither is set.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace ZsdkSettings {

// TWK_VAVIVIZ_SDK_SERVICE_PARAMS: a JSON object from device-id prefix to P2P service parameter.
QMap<QString, QString> serviceParams();
// TWK_VAVIVIZ_SDK_RELAY_FIRST_PREFIXES: comma list of client-id prefixes.
QStringList relayFirstPrefixes();
// TWK_VAVIVIZ_SDK_NTP_HOST: the time server cameras are told to use.
QString ntpHost();
// TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL: the virtual-id lookup; only https, or http to loopback.
QUrl vuidLookupUrl();
// TWK_VAVIVIZ_SDK_INIT_STRING_ORIGIN: origin of the init-string service (same rule).
QUrl initStringOrigin();
// TWK_VAVIVIZ_SDK_WAKEUP_MASTER_HOST, TWK_VAVIVIZ_SDK_WAKEUP_ACCESS_KEY, TWK_VAVIVIZ_SDK_WAKEUP_SIGN_KEY
QString wakeupMasterHost();
QString wakeupAccessKey();
QString wakeupSignKey();
// TWK_VAVIVIZ_SDK_WAKEUP_WIFI_PORT (32320 unless set), TWK_VAVIVIZ_SDK_WAKEUP_MOBILE_PORT (12320):
// the master ports of the two server families.
quint16 wakeupWifiPort();
quint16 wakeupMobilePort();

// The raw text of one setting by its environment name.
QString text(const char *environmentName);
// https, or http to a loopback host; an empty URL for anything else.
QUrl acceptableUrl(const QString &text);

}  // namespace ZsdkSettings
