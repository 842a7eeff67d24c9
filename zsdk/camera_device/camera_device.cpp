/*
 * Sets up a camera object and turns outside signals into connects and disconnects. The
 * application's state, the wake-up server and a polling timer feed it, and state changes go out
 * over the listener bus, with weak pointers so that a queued notification does not keep the device
 * alive. create() has to finish the construction, as the callbacks need a shared owner. The flags
 * set here, such as the background one, are read again by the connection steps.
 */
#include "zsdk/camera_device/camera_device.h"

#include "zsdk/zr_log/zr_log.h"

#include <QGuiApplication>

#include <atomic>

namespace {

std::atomic<int> g_liveDevices{0};

}  // namespace

// start() is a separate step because weak_from_this() is empty until a shared_ptr owns the object,
// so the constructor cannot do its work.
std::shared_ptr<CameraDevice> CameraDevice::create(QString deviceId, QString password) {
  std::shared_ptr<CameraDevice> device(new CameraDevice(std::move(deviceId), std::move(password)));
  device->start();
  return device;
}

CameraDevice::CameraDevice(QString deviceId, QString password)
    : P2PBasisDevice(std::move(deviceId), std::move(password)) {
  ++g_liveDevices;
}

CameraDevice::~CameraDevice() {
  --g_liveDevices;
  QObject::disconnect(lifecycleConnection_);
  // Covers a device dropped without deviceDestroy(), which clears the id once it has removed the
  // listener.
  if (wakeServerListenerId_) DeviceWakeUpServer::getInstance().removeListener(deviceId(), *wakeServerListenerId_);
}

int CameraDevice::liveCount() { return g_liveDevices.load(); }

void CameraDevice::start() {
  // Suspended is "paused"; active again after that is "resumed". Losing focus or being
  // minimised is neither.
  if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    lifecycleConnection_ =
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
          if (state == Qt::ApplicationSuspended)
            didChangeAppLifecycleState(AppLifecycle::paused);
          else if (state == Qt::ApplicationActive && lifecycle_ == AppLifecycle::paused)
            didChangeAppLifecycleState(AppLifecycle::resumed);
        });
  }
  std::weak_ptr<P2PBasisDevice> weak = weak_from_this();
  wakeListenerId_ = addListener<WakeupListener>(
      [](CameraDevice &device, std::optional<DeviceWakeupState> state) { device._onWakeupState(state); });
  wakeServerListenerId_ =
      DeviceWakeUpServer::getInstance().addListener(deviceId(), [weak](const QString &, DeviceWakeupState state) {
        if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock())) device->wakeup().setWakeupState(state);
      });
  // Asked once now, as the timer's first tick is three seconds away.
  wakeup_.requestWakeupStatus();
  wakeStatusTimer_ = std::make_unique<QTimer>();
  wakeStatusTimer_->setInterval(3000);
  QObject::connect(wakeStatusTimer_.get(), &QTimer::timeout, this, [this] { wakeup_.requestWakeupStatus(); });
  wakeStatusTimer_->start();
}

void CameraDevice::cancelWakeStatusTimer() { wakeStatusTimer_.reset(); }
bool CameraDevice::wakeStatusTimerRunning() const { return wakeStatusTimer_ != nullptr; }

void CameraDevice::_onWakeupState(std::optional<DeviceWakeupState> state) {
  if (!state) return;
  if (*state == DeviceWakeupState::online) {
    // A camera that is online is polled every 45 seconds, one that goes offline every 3 again. The
    // timer is null once the owner has cancelled the polling.
    if (wakeStatusTimer_) wakeStatusTimer_->start(45000);
    if (connectState_ != CameraConnectState::connected) connect();
  } else if (*state == DeviceWakeupState::offline) {
    if (wakeStatusTimer_) wakeStatusTimer_->start(3000);
  }
  if ((connectState_ == CameraConnectState::disconnect || connectState_ == CameraConnectState::offline) &&
      *state == DeviceWakeupState::online)
    connect();
}

void CameraDevice::didChangeAppLifecycleState(AppLifecycle state) {
  lifecycle_ = state;
  if (state == AppLifecycle::paused) {
    // Set before disconnect(), so that a connect asked for meanwhile is refused at its start.
    // lifecycle_, set above, keeps the closing link from starting a reconnect.
    background_ = true;
    if (SirenCommand *siren = camera_.features().siren.get()) siren->controlSiren();
    disconnect();
  } else {
    background_ = false;
    // Forgotten on return, so the next connect goes to its attempts without first asking how long
    // the camera has been offline.
    offlineKnown_ = false;
    if (connectState_ != CameraConnectState::connected) connect();
  }
}

void CameraDevice::setConnectState(CameraConnectState state) {
  if (state == connectState_) return;
  // A camera that refused for too many viewers stays so when the link then drops.
  if (state == CameraConnectState::disconnect && connectState_ == CameraConnectState::maxUser) return;
  connectState_ = state;
  std::weak_ptr<P2PBasisDevice> weak = weak_from_this();
  // Two changes before the event loop runs, say connecting then offline, give two calls that both
  // carry offline.
  notifyListeners<ConnectStateListener>([weak](const ConnectStateListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock())) listener(*device, device->connectState());
  });
}

void CameraDevice::setP2PConnectState(ClientConnectState state) {
  if (state == p2pConnectState_) return;
  p2pConnectState_ = state;
  std::weak_ptr<P2PBasisDevice> weak = weak_from_this();
  notifyListeners<P2PStateListener>([weak](const P2PStateListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock())) listener(*device, device->p2pConnectState());
  });
}

void CameraDevice::onPluginError() {
  // Leaving the logging state is what tells _connectOnce() that the login failed.
  if (connectState_ == CameraConnectState::logging) setConnectState(CameraConnectState::disconnect);
}

QCoro::Task<bool> CameraDevice::writeCgi(QString cgi, int timeoutSeconds) {
  auto self = keepCamera();
  if (destroyed_ || connectState_ != CameraConnectState::connected) co_return false;
  co_return co_await p2pCommand_.writeCgi(cgi, timeoutSeconds);
}
