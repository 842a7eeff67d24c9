/*
 * Converts single JSON values to Qt and C++ types for the reply parsers. Absence is reported
 * through an empty text, an empty object or an empty optional, so callers test the result instead
 * of catching errors. The date and integer readers build on the text and number readers.
 */
#include "app/api/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <cmath>
#include <limits>

QString jsonText(const QJsonValue &value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      const double d = value.toDouble();
      // Below 2^53 a double holds every integer exactly, so 17.0 prints as "17" with no exponent;
      // larger or fractional values take the shortest form that reads back the same.
      if (std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15) return QString::number(static_cast<qint64>(d));
      return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
      return QString();
  }
}

std::optional<double> jsonNumber(const QJsonValue &value) {
  if (!value.isDouble()) return std::nullopt;
  return value.toDouble();
}

std::optional<QDateTime> jsonLocalTime(const QJsonValue &value) {
  const QDateTime parsed = QDateTime::fromString(jsonText(value), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toLocalTime();
}

QJsonObject jsonObject(const QJsonValue &value) { return value.isObject() ? value.toObject() : QJsonObject(); }

QJsonValue jsonEither(const QJsonObject &object, const QString &first, const QString &second) {
  const QJsonValue value = object.value(first);
  // Only absent and null fall through to the second key; false, 0 and an empty text are kept.
  return value.isUndefined() || value.isNull() ? object.value(second) : value;
}

std::optional<qint64> jsonInteger(const QJsonValue &value) {
  const std::optional<double> number = jsonNumber(value);
  if (!number || std::isnan(*number)) return std::nullopt;
  // 2^63 is exactly representable; anything at or past it saturates.
  constexpr double kLimit = 9.223372036854775808e18;
  // Clamping must come before the cast, because converting an out-of-range double to an integer is
  // undefined. In range, -2.7 becomes -2.
  if (*number >= kLimit) return std::numeric_limits<qint64>::max();
  if (*number <= -kLimit) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(std::trunc(*number));
}
