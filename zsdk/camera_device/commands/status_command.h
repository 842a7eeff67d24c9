#pragma once
// The login and the camera's status it answers with.
#include "zsdk/camera_device/commands/status_result.h"

#include <optional>

#include <qcoro/qcorotask.h>

class CameraDevice;

class StatusCommand {
 public:
  explicit StatusCommand(CameraDevice &device) : d_(device) {}

  struct Login {
    std::optional<StatusResult> status;
    bool pluginError = false;  // the plugin answered the login call with an error
  };
  // One try: the plugin writes the status request with these credentials; the reply is waited
  // for 30 s and stored as the device's status.
  QCoro::Task<Login> login(QString user, QString password);
  // The stored status; no request is made.
  const std::optional<StatusResult> &getStatus() const { return statusResult_; }

  // Stores and notifies on every set, also of the same value.
  void setStatusResult(std::optional<StatusResult> status);
  // 24577, or a 24785 reply that is only "result" or carries the viewer counts.
  static bool acceptsLoginReply(int replyNumber, const QByteArray &data);

 private:
  CameraDevice &d_;
  std::optional<StatusResult> statusResult_;
};
