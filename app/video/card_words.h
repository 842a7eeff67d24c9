#pragma once
// The words for a camera's memory card and battery, from the camera's info map ("card",
// "cardTotalMb", "cardFreeMb", "battery", "charging"); none when the camera says nothing.
#include <QMap>
#include <QString>
#include <optional>

using CameraInfo = QMap<QString, QString>;

std::optional<QString> cardWords(const CameraInfo& info);
std::optional<QString> batteryWords(const CameraInfo& info);
