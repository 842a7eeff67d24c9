#include "zsdk/camera_device/commands/wakeup_command.h"

#include "zsdk/camera_device/camera_device.h"
#include "zsdk/device_wakeup_server.h"

void WakeupCommand::keepAlive() {
  cancelKeepAlive();
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(5000);
  QObject::connect(timer_.get(), &QTimer::timeout, &d_, [this] { tick(); });
  timer_->start();
}

void WakeupCommand::cancelKeepAlive() { timer_.reset(); }

void WakeupCommand::tick() {
  [](std::shared_ptr<CameraDevice> device) -> QCoro::Task<> {
    // Whether the reply carries "DevActiveTime" is not used.
    co_await device->p2pCommand().request(QStringLiteral("trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&"),
                                          P2PCommand::transCmd({QStringLiteral("cmd=2131;")}), 5);
  }(d_.keepCamera());
}

void WakeupCommand::setWakeupState(DeviceWakeupState state) {
  if (wakeupState_ == state)
    return;
  wakeupState_ = state;
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  d_.notifyListeners<CameraDevice::WakeupListener>([weak](const CameraDevice::WakeupListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      listener(*device, device->wakeup().wakeupState());
  });
}

void WakeupCommand::requestWakeupStatus() {
  DeviceWakeUpServer &server = DeviceWakeUpServer::getInstance();
  if (!server.checkNotNode(d_.deviceId()))
    server.getStatus(d_.deviceId());
}
