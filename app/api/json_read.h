#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// Lenient readers of cloud replies: a field of the wrong kind reads as absent, never as an error.

// A value as text: texts as they are, numbers in their shortest form ("17", "12.5"), true/false;
// absent and null give the empty text; arrays and objects their compact JSON.
QString jsonText(const QJsonValue &value);
// A number, or nothing for anything that is not a JSON number.
std::optional<double> jsonNumber(const QJsonValue &value);
// An ISO-8601 date-time (its time zone honoured) in local time, or nothing.
std::optional<QDateTime> jsonLocalTime(const QJsonValue &value);
// The value as an object; anything else gives an empty object.
QJsonObject jsonObject(const QJsonValue &value);
// The first of `first`, or `second` when `first` is absent or null.
QJsonValue jsonEither(const QJsonObject &object, const QString &first, const QString &second);
// A number truncated toward zero (clamped to 64 bits), or nothing for anything that is not a
// JSON number.
std::optional<qint64> jsonInteger(const QJsonValue &value);
