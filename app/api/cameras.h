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

  const QString &id() const { return id_; }
  const QString &serial() const { return serial_; }
  const QString &name() const { return name_; }
  const std::optional<QString> &siteId() const { return siteId_; }
  bool online() const { return online_; }
  const std::optional<QDateTime> &lastSeenAt() const { return lastSeenAt_; }  // local time
  bool cellular() const { return cellular_; }
  const QString &place() const { return place_; }
  std::optional<double> latitude() const { return latitude_; }
  std::optional<double> longitude() const { return longitude_; }
  bool hasLocation() const { return hasLocation_; }

 private:
  Camera() = default;

  QString id_;
  QString serial_;
  QString name_;
  std::optional<QString> siteId_;
  bool online_ = false;
  std::optional<QDateTime> lastSeenAt_;
  bool cellular_ = false;
  QString place_;
  std::optional<double> latitude_;
  std::optional<double> longitude_;
  bool hasLocation_ = false;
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
  explicit CamerasRepository(ApiClient *client) : client_(client) {}

  // Never fails: any failure gives an empty, not limited list.
  QCoro::Task<SiteList> sites();
  // In the reply's order; throws ApiException.
  QCoro::Task<QList<Camera>> cameras();
  // Null when the cloud holds no password for the camera; throws ApiException.
  QCoro::Task<std::unique_ptr<Secret>> password(QString id);

 private:
  ApiClient *client_;
};
