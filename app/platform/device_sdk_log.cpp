#include "app/platform/device_sdk_log.h"

#include <QLoggingCategory>

#include "zsdk/zr_log/zr_log.h"

namespace {

// Debug lines are off unless the rules switch them on.
Q_LOGGING_CATEGORY(deviceSdk, "station.sdk", QtInfoMsg)

}  // namespace

void routeDeviceSdkLines() {
  ZRLog::setSink([](const std::string& line) { qCDebug(deviceSdk, "%s", line.c_str()); });
}
