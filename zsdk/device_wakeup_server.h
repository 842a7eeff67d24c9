#pragma once
// The client of the vendor's wake-up servers as the camera devices use it. The station has no
// master host configured yet, so the instance is a stand-in that wakes nobody and reports no
// state.
#include "zsdk/camera_enums.h"

#include <QString>

#include <cstdint>
#include <functional>

class DeviceWakeUpServer {
 public:
  using Listener = std::function<void(const QString &deviceId, DeviceWakeupState state)>;
  using ListenerId = uint64_t;

  virtual ~DeviceWakeUpServer() = default;
  static DeviceWakeUpServer &getInstance();

  virtual void wakeup(const QString &deviceId) = 0;
  virtual void getStatus(const QString &deviceId) = 0;
  virtual ListenerId addListener(const QString &deviceId, Listener listener) = 0;
  virtual void removeListener(const QString &deviceId, ListenerId id) = 0;
  virtual void removeAutoWakeup(const QString &deviceId) = 0;
  // True once both server families said the device has no node.
  virtual bool checkNotNode(const QString &deviceId) = 0;
};
