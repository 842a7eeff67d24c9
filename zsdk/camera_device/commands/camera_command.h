#pragma once
// The camera's clock and its feature objects.
#include "zsdk/camera_device/commands/feature_commands.h"
#include "zsdk/camera_device/commands/status_result.h"

#include <QDateTime>

#include <qcoro/qcorotask.h>

class CameraDevice;

class CameraCommand {
 public:
  explicit CameraCommand(CameraDevice &device) : d_(device) {}

  // "set_datetime.cgi?tz=..&ntp_enable=1&ntp_svr=..&now=..&": true when the reply's result is 0.
  QCoro::Task<bool> updateDateTime();
  // The request text: the local zone's offset from UTC with its sign inverted (two hours ahead
  // gives -7200) and the UTC time in whole seconds.
  static QString dateTimeRequest(int utcOffsetSeconds, qint64 utcSeconds, const QString &ntpHost);

  // "reboot.cgi?": the reply's arrival.
  QCoro::Task<bool> reboot();
  // "set_formatsd.cgi?" (the record group's card format): true when the result is 0.
  QCoro::Task<bool> formatSD();

  // Makes each feature object the status calls for that is not there yet.
  void cameraCommand(const StatusResult &status);
  const CameraFeatures &features() const { return features_; }

 private:
  CameraDevice &d_;
  CameraFeatures features_;
};
