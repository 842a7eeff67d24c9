#pragma once
// The keep-alive of a connected camera and its wake state.
#include "zsdk/camera_enums.h"

#include <QTimer>

#include <memory>
#include <optional>

class CameraDevice;

class WakeupCommand {
 public:
  explicit WakeupCommand(CameraDevice &device) : d_(device) {}

  // Every 5 s: "trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&" and a 5 s wait for
  // its 24785 reply. A running keep-alive starts over.
  void keepAlive();
  void cancelKeepAlive();
  bool keepAliveRunning() const { return timer_ != nullptr; }

  std::optional<DeviceWakeupState> wakeupState() const { return wakeupState_; }
  void setWakeupState(DeviceWakeupState state);
  // Asks the wake-up servers for the state, unless both said the device has no node.
  void requestWakeupStatus();

 private:
  void tick();
  CameraDevice &d_;
  std::optional<DeviceWakeupState> wakeupState_;
  std::unique_ptr<QTimer> timer_;
};
