#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// One alert as the cloud reports it (a person, a vehicle, a camera going offline ...).
class VavivizAlert {
 public:
  // Turns a storage key into a URL the screens load without the bearer header.
  using MediaUrl = std::function<QString(const QString &key)>;

  // The rows of an alerts page, newest first. Rows without an id or a readable time, and motion
  // rows without a picture, are left out; FormatError "not an alert list" when the reply holds no
  // list.
  static QList<VavivizAlert> parsePage(const QJsonValue &reply, const MediaUrl &mediaUrl);

  VavivizAlert(QString id, QString rawLabel, QString cameraKey, QDateTime time,
               std::optional<QString> pictureUrl = std::nullopt, std::optional<QString> videoUrl = std::nullopt);

  const std::optional<QString> &videoUrl() const { return videoUrl_; }
  const QString &id() const { return id_; }
  const QString &rawLabel() const { return rawLabel_; }
  // The camera's serial as the alert names it; may be empty.
  const QString &cameraKey() const { return cameraKey_; }
  const QDateTime &time() const { return time_; }  // local time
  const std::optional<QString> &pictureUrl() const { return pictureUrl_; }

  // "camera_offline" reads "Camera offline"; "Alert" when the label is blank.
  QString label() const;

 private:
  std::optional<QString> videoUrl_;
  QString id_;
  QString rawLabel_;
  QString cameraKey_;
  QDateTime time_;
  std::optional<QString> pictureUrl_;
};

// The cloud's media address of a storage key: origin + "/v2/media?key=" + the key, query-encoded.
QString mediaUrl(const QString &origin, const QString &key);
