#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class ApiClient;
class QJsonObject;
class Secret;

// One cloud camera, as the device list gives it. The wall keys a camera by its serial and uses
// its id for passwords and REST paths.
class Camera {
 public:
  // Nothing when the row has no id or no serial. Readers are lenient: a latitude or longitude
  // that is not a number reads as absent.
  static std::optional<Camera> fromJson(const QJsonObject &row);
  static bool looksCellular(const QString &serial, const QString &connectionType);

  const QString &id() const { return _id; }
  const QString &serial() const { return _serial; }
  const QString &name() const { return _name; }
  const std::optional<QString> &siteId() const { return _siteId; }
  bool online() const { return _online; }
  const std::optional<QDateTime> &lastSeenAt() const { return _lastSeenAt; }  // local time
  bool cellular() const { return _cellular; }
  const QString &place() const { return _place; }
  std::optional<double> latitude() const { return _latitude; }
  std::optional<double> longitude() const { return _longitude; }
  bool hasLocation() const { return _hasLocation; }

 private:
  Camera() = default;

  QString _id;
  QString _serial;
  QString _name;
  std::optional<QString> _siteId;
  bool _online = false;
  std::optional<QDateTime> _lastSeenAt;
  bool _cellular = false;
  QString _place;
  std::optional<double> _latitude;
  std::optional<double> _longitude;
  bool _hasLocation = false;
};

struct Site {
  QString id;
  QString name;  // "Unnamed site" when the cloud gives none
};

struct SiteList {
  QList<Site> sites;  // by name, ignoring case
  bool limited = false;
};

// The account's sites and cameras and a camera's password, read through the ApiClient; no cache.
class CamerasRepository {
 public:
  explicit CamerasRepository(ApiClient *client) : _client(client) {}

  // Never fails: any failure gives an empty, not limited list.
  QCoro::Task<SiteList> sites();
  // In the reply's order; throws ApiException.
  QCoro::Task<QList<Camera>> cameras();
  // Null when the cloud holds no password for the camera; throws ApiException.
  QCoro::Task<std::unique_ptr<Secret>> password(QString id);

 private:
  ApiClient *_client;
};
