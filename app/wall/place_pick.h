#pragma once
// A place picked on the map for a camera, and the way the wall asks for one. The map itself
// lives in a unit of its own (it brings the web engine); the program installs it at start.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

struct PickedPlace {
  double latitude = 0;
  double longitude = 0;
  QString address;  // the map service's address, or the coordinates as text
};

using PlacePicker = std::function<QCoro::Task<std::optional<PickedPlace>>(
    QWidget* context, std::optional<double> latitude, std::optional<double> longitude, QString title)>;

// The picker `askForPlace` uses; none installed answers no place.
void installPlacePicker(PlacePicker picker);
QCoro::Task<std::optional<PickedPlace>> askForPlace(QWidget* context, std::optional<double> latitude,
                                                    std::optional<double> longitude, QString title);
