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

  const std::optional<QString> &videoUrl() const { return _videoUrl; }
  const QString &id() const { return _id; }
  const QString &rawLabel() const { return _rawLabel; }
  // The camera's serial as the alert names it; may be empty.
  const QString &cameraKey() const { return _cameraKey; }
  const QDateTime &time() const { return _time; }  // local time
  const std::optional<QString> &pictureUrl() const { return _pictureUrl; }

  // "camera_offline" reads "Camera offline"; "Alert" when the label is blank.
  QString label() const;

 private:
  std::optional<QString> _videoUrl;
  QString _id;
  QString _rawLabel;
  QString _cameraKey;
  QDateTime _time;
  std::optional<QString> _pictureUrl;
};

// The cloud's media address of a storage key: origin + "/v2/media?key=" + the key, query-encoded.
QString mediaUrl(const QString &origin, const QString &key);
