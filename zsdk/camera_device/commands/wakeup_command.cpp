/*
 * Keeps a connected camera awake with a periodic command and tracks its wake state. A timer fires
 * tick, which starts a request that runs on by itself; setWakeupState stores a changed state and
 * tells the wake-up listeners.
 */
#include "zsdk/camera_device/commands/wakeup_command.h"

#include "zsdk/camera_device/camera_device.h"
#include "zsdk/device_wakeup_server.h"

void WakeupCommand::keepAlive() {
  cancelKeepAlive();
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(5000);
  QObject::connect(timer_.get(), &QTimer::timeout, &d_, [this] { tick(); });
  // The first command goes out after 5 s, not at once.
  timer_->start();
}

void WakeupCommand::cancelKeepAlive() { timer_.reset(); }

void WakeupCommand::tick() {
  // The camera is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while captures would vanish with this temporary lambda at the first suspension.
  [](std::shared_ptr<CameraDevice> device) -> QCoro::Task<> {
    // Whether the reply carries "DevActiveTime" is not used.
    const QString cgi = QString::fromUtf8("trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&");
    // The semicolon keeps a reply with "cmd=21310;" from matching.
    const CommandPredicate predicate = P2PCommand::transCmd({QString::fromUtf8("cmd=2131;")});
    co_await device->p2pCommand().request(cgi, predicate, 5);
  }(d_.keepCamera());
}

void WakeupCommand::setWakeupState(DeviceWakeupState state) {
  // An empty wakeupState_ equals no state, so the first set always notifies.
  if (wakeupState_ == state) return;
  wakeupState_ = state;
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  d_.notifyListeners<CameraDevice::WakeupListener>([weak](const CameraDevice::WakeupListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      listener(*device, device->wakeup().wakeupState());
  });
}

void WakeupCommand::requestWakeupStatus() {
  DeviceWakeUpServer &server = DeviceWakeUpServer::getInstance();
  if (!server.checkNotNode(d_.deviceId())) server.getStatus(d_.deviceId());
}
