/*
 * Keeps one picker for the whole process and forwards requests to it.
 */
#include "app/wall/place_pick.h"

namespace {
PlacePicker& installed() {
  static PlacePicker picker;
  return picker;
}
}  // namespace

void installPlacePicker(PlacePicker picker) { installed() = std::move(picker); }

QCoro::Task<std::optional<PickedPlace>> askForPlace(QWidget* context, std::optional<double> latitude,
                                                    std::optional<double> longitude, QString title) {
  // The copy sits in the coroutine frame, so a later install cannot destroy the picker while it is
  // awaited.
  const PlacePicker picker = installed();
  if (!picker) co_return std::nullopt;
  co_return co_await picker(context, latitude, longitude, std::move(title));
}
