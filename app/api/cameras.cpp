/*
 * Turns the cloud's device and site JSON into Camera and Site values and fetches a camera's
 * password. Rows that are not objects or lack an id are dropped one by one, so the rest of a list
 * survives them. The callers see request failures differently: sites() swallows them and returns
 * an empty list, while cameras() and password() let them reach whoever awaits.
 */
#include "app/api/cameras.h"

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/api/json_read.h"
#include "core/secret.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace {

QString _field(const QJsonObject &row, const char *key) { return jsonText(row.value(QLatin1String(key))); }

}  // namespace

std::optional<Camera> Camera::fromJson(const QJsonObject &row) {
  Camera camera;
  camera._id = _field(row, "id");
  camera._serial = _field(row, "serial_number");
  // Ids go through jsonText, so a numeric id 17 is accepted as "17".
  if (camera._id.isEmpty() || camera._serial.isEmpty()) return std::nullopt;
  camera._name = _field(row, "name").trimmed();
  const QString site = _field(row, "site_id");
  if (!site.isEmpty()) camera._siteId = site;
  // Either field is enough. Only a JSON true counts for the first, not the text "true" or the
  // number 1.
  camera._online = row.value(QLatin1String("is_online")) == QJsonValue(true) ||
                   row.value(QLatin1String("connection_status")) == QLatin1String("online");
  camera._lastSeenAt = jsonLocalTime(row.value(QLatin1String("last_seen_at")));
  camera._cellular = looksCellular(camera._serial, _field(row, "connection_type"));
  // One odd row must not empty the wall: a coordinate that is not a number reads as absent.
  camera._latitude = jsonNumber(row.value(QLatin1String("latitude")));
  camera._longitude = jsonNumber(row.value(QLatin1String("longitude")));
  // An absent coordinate counts as 0 here, so 0/0 and a missing pair both mean no location, while
  // latitude 0 with longitude 32.5 is one.
  camera._hasLocation = camera._latitude.value_or(0) != 0 || camera._longitude.value_or(0) != 0;
  camera._place = _field(row, "address").trimmed();
  if (camera._place.isEmpty()) camera._place = _field(row, "location_name").trimmed();
  // The name was trimmed above, so one made only of spaces is replaced by the serial as well.
  if (camera._name.isEmpty()) camera._name = camera._serial;
  return camera;
}

bool Camera::looksCellular(const QString &serial, const QString &connectionType) {
  return connectionType.toLower() == QLatin1String("4g") || serial.toUpper().startsWith(QLatin1String("DERU"));
}

QCoro::Task<SiteList> CamerasRepository::sites() {
  SiteList list;
  QJsonValue reply;
  try {
    reply = co_await _client->get(QStringLiteral("/v2/sites"));
  } catch (...) {
    co_return list;
  }
  const QJsonObject object = jsonObject(reply);
  for (const QJsonValue &element : object.value(QLatin1String("sites")).toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject row = element.toObject();
    Site site{_field(row, "id"), _field(row, "name").trimmed()};
    if (site.id.isEmpty()) continue;
    if (site.name.isEmpty()) site.name = QStringLiteral("Unnamed site");
    list.sites.append(site);
  }
  // Runs after the placeholder is filled in, so unnamed sites sort under "u". Names that differ
  // only in case keep the reply's order.
  std::stable_sort(list.sites.begin(), list.sites.end(),
                   [](const Site &a, const Site &b) { return a.name.toLower() < b.name.toLower(); });
  list.limited = object.value(QLatin1String("limited")) == QJsonValue(true);
  co_return list;
}

QCoro::Task<QList<Camera>> CamerasRepository::cameras() {
  const QJsonValue reply = co_await _client->get(QStringLiteral("/v2/devices"));
  // The list may come bare or under "devices"; a reply of another shape gives no cameras rather
  // than an error.
  const QJsonArray rows =
      reply.isArray() ? reply.toArray() : jsonObject(reply).value(QLatin1String("devices")).toArray();
  QList<Camera> cameras;
  for (const QJsonValue &row : rows) {
    if (!row.isObject()) continue;
    if (auto camera = Camera::fromJson(row.toObject())) cameras.append(std::move(*camera));
  }
  co_return cameras;
}

QCoro::Task<std::unique_ptr<Secret>> CamerasRepository::password(QString id) {
  const QJsonValue reply =
      co_await _client->get(QStringLiteral("/v2/devices/") + pathSegment(id) + QStringLiteral("/credentials"));
  const QJsonValue password = jsonObject(reply).value(QLatin1String("password"));
  // Only a non-empty JSON text is a password; a number is not converted as it would be by
  // jsonText.
  if (!password.isString() || password.toString().isEmpty()) co_return std::unique_ptr<Secret>();
  co_return std::make_unique<Secret>(password.toString());
}
