/*
 * Turns an alerts reply into VavivizAlert values: it finds the row list, drops unusable rows, and
 * builds media addresses from storage keys through a function the caller supplies. Only a reply
 * without a list fails as a whole; the rows that remain keep the reply's order, as nothing is
 * sorted here.
 */
#include "app/api/vaviviz_alert.h"

#include "app/api/format_error.h"
#include "app/api/json_read.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

namespace {

// A non-empty text member, or nothing.
std::optional<QString> _nonEmptyText(const QJsonObject &object, const char *key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
  return value.toString();
}

// Takes `alerts` from the top level, or from inside `data` when it is absent or null there. A
// top-level value of another type is returned as it is, so parsePage rejects it without trying
// `data`.
QJsonValue _rows(const QJsonValue &reply) {
  if (!reply.isObject()) return QJsonValue();
  const QJsonObject object = reply.toObject();
  const QJsonValue alerts = object.value(QLatin1String("alerts"));
  if (!alerts.isUndefined() && !alerts.isNull()) return alerts;
  const QJsonValue data = object.value(QLatin1String("data"));
  return data.isObject() ? data.toObject().value(QLatin1String("alerts")) : QJsonValue();
}

bool _isMotion(const QString &label) {
  return label == QLatin1String("motion") || label == QLatin1String("move") ||
         label == QLatin1String("motion_4g_noise");
}

}  // namespace

VavivizAlert::VavivizAlert(QString id, QString rawLabel, QString cameraKey, QDateTime time,
                           std::optional<QString> pictureUrl, std::optional<QString> videoUrl)
    : _videoUrl(std::move(videoUrl)),
      _id(std::move(id)),
      _rawLabel(std::move(rawLabel)),
      _cameraKey(std::move(cameraKey)),
      _time(std::move(time)),
      _pictureUrl(std::move(pictureUrl)) {}

QList<VavivizAlert> VavivizAlert::parsePage(const QJsonValue &reply, const MediaUrl &mediaUrl) {
  const QJsonValue rows = _rows(reply);
  if (!rows.isArray()) throw FormatError("not an alert list");
  QList<VavivizAlert> page;
  for (const QJsonValue &element : rows.toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject row = element.toObject();
    const QString id = jsonText(row.value(QLatin1String("id")));
    const std::optional<QDateTime> time =
        jsonLocalTime(jsonEither(row, QStringLiteral("created_at"), QStringLiteral("timestamp")));
    if (id.isEmpty() || !time) continue;

    const QJsonObject payload = jsonObject(row.value(QLatin1String("payload")));
    std::optional<QString> picture = _nonEmptyText(payload, "picture_url");
    // A ready address wins over cover_key, and that over picture_key; empty text counts as absent
    // at each step.
    if (!picture) {
      if (auto key = _nonEmptyText(payload, "cover_key"))
        picture = mediaUrl(*key);
      else if (auto key = _nonEmptyText(payload, "picture_key"))
        picture = mediaUrl(*key);
    }

    const QJsonValue label = jsonEither(row, QStringLiteral("label"), QStringLiteral("type"));
    // A row without a label counts as motion, so the next check drops it if it has no picture; a
    // camera_offline row would stay.
    const QString rawLabel = label.isUndefined() || label.isNull() ? QStringLiteral("motion") : jsonText(label);
    if (_isMotion(rawLabel) && !picture) continue;

    const QString cameraKey = jsonText(jsonEither(row, QStringLiteral("vuid"), QStringLiteral("camera_id")));

    std::optional<QString> video;
    if (auto key = _nonEmptyText(payload, "video_key")) video = mediaUrl(*key);

    page.append(VavivizAlert(id, rawLabel, cameraKey, *time, picture, video));
  }
  return page;
}

QString VavivizAlert::label() const {
  // Works on a copy, as replace changes the string in place: "motion_4g_noise" becomes "Motion 4g
  // noise". A label of underscores alone trims to nothing and must return before words[0] is
  // touched.
  QString words = QString(_rawLabel).replace(QLatin1Char('_'), QLatin1Char(' ')).trimmed();
  if (words.isEmpty()) return QStringLiteral("Alert");
  words[0] = words[0].toUpper();
  return words;
}

QString mediaUrl(const QString &origin, const QString &key) {
  // Encoding keeps a key with `/`, `&` or `+` as one query value: "a/b c" becomes "a%2Fb%20c".
  return origin + QStringLiteral("/v2/media?key=") + QString::fromLatin1(QUrl::toPercentEncoding(key));
}
