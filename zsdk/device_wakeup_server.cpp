/*
 * Sends each wake-up or status request to both server families and folds their reports into one
 * state per device. Reports come back through the callbacks handed to each server: they end in
 * _stateListener, which stores the accepted state with the key of the family that set it and then
 * tells the device's listeners. No-node marks are kept per family, told apart by port. States and
 * marks stay for the life of the object.
 */
#include "zsdk/device_wakeup_server.h"

#include "zsdk/wakeup/wakeup_server.h"
#include "zsdk/zsdk_settings.h"

namespace {

// _stateListener compares these texts to tell which family set the stored state, so they must
// differ.
const QString kWifiKey = QStringLiteral("WIFI_WAKE_KEY");
const QString kMobileKey = QStringLiteral("MOBILE_WAKE_KEY");

DeviceWakeUpServer *g_instance = nullptr;

}  // namespace

// Read once per instance: a changed setting takes effect after resetInstance and the next
// getInstance.
DeviceWakeUpServer::Config DeviceWakeUpServer::configFromSettings() {
  Config config;
  config.masterHost = ZsdkSettings::wakeupMasterHost();
  config.wifiPort = ZsdkSettings::wakeupWifiPort();
  config.mobilePort = ZsdkSettings::wakeupMobilePort();
  config.accessKey = ZsdkSettings::wakeupAccessKey();
  config.signKey = ZsdkSettings::wakeupSignKey();
  return config;
}

// Either key missing blanks the host for both servers, while config_ keeps it as given, so
// config() still shows the configured host.
DeviceWakeUpServer::DeviceWakeUpServer(Config config) : config_(std::move(config)) {
  // Unsigned messages would be refused: without the keys the servers are not used.
  const QString host = config_.accessKey.isEmpty() || config_.signKey.isEmpty() ? QString() : config_.masterHost;
  const WakeupKeys keys{config_.accessKey, config_.signKey};
  // Called once per server, so each gets its own set of callbacks; they hold a plain pointer to
  // this object, which owns both servers.
  auto owner = [this] {
    WakeupServer::Owner owner;
    owner.listener = [this](const QString &did, const QString &key, DeviceWakeupState state) {
      _stateListener(did, key, state);
    };
    owner.addNotNode = [this](quint16 port, const QString &did) { addNotNode(port, did); };
    owner.hasNotNode = [this](quint16 port, const QString &did) { return hasNotNode(port, did); };
    return owner;
  };
  mobileServer_ = std::make_unique<WakeupServer>(host, config_.mobilePort, kMobileKey, keys, owner());
  wifiServer_ = std::make_unique<WakeupServer>(host, config_.wifiPort, kWifiKey, keys, owner());
}

// Defined here because the header has WakeupServer as an incomplete type, which unique_ptr cannot
// delete.
DeviceWakeUpServer::~DeviceWakeUpServer() = default;

DeviceWakeUpServer &DeviceWakeUpServer::getInstance() {
  // Never destroyed at exit: its connections would outlive the event loop.
  if (!g_instance) g_instance = new DeviceWakeUpServer(configFromSettings());
  return *g_instance;
}

// References obtained earlier from getInstance dangle after this and must be fetched again.
void DeviceWakeUpServer::resetInstance() {
  delete g_instance;
  g_instance = nullptr;
}

void DeviceWakeUpServer::wakeup(const QString &deviceId) {
  wifiServer_->wakeup(deviceId);
  mobileServer_->wakeup(deviceId);
}

void DeviceWakeUpServer::getStatus(const QString &deviceId) {
  wifiServer_->getStatus(deviceId);
  mobileServer_->getStatus(deviceId);
}

DeviceWakeUpServer::ListenerId DeviceWakeUpServer::addListener(const QString &deviceId, Listener listener) {
  listeners_[deviceId];  // the device now has a list, even when it is emptied later
  const ListenerId id = ++lastListener_;
  // The listener runs before it is stored and before its id is returned, so it cannot remove
  // itself during this call. It may change the hash, which is why the list is looked up again
  // below.
  if (const auto state = mergedState(deviceId)) listener(deviceId, *state);
  listeners_[deviceId].emplace_back(id, std::move(listener));
  return id;
}

void DeviceWakeUpServer::removeListener(const QString &deviceId, ListenerId id) {
  const auto it = listeners_.find(deviceId);
  if (it == listeners_.end()) return;
  std::erase_if(*it, [id](const auto &entry) { return entry.first == id; });
  // The emptied list stays in the hash, so later reports for the device still pass the check in
  // _stateListener and keep the merged state current.
  if (it->empty()) {
    wifiServer_->removeDevice(deviceId);
    mobileServer_->removeDevice(deviceId);
  }
}

size_t DeviceWakeUpServer::nodeConnections() const {
  return wifiServer_->nodeConnections() + mobileServer_->nodeConnections();
}

void DeviceWakeUpServer::removeAutoWakeup(const QString &deviceId) {
  wifiServer_->removeAutoWakeup(deviceId);
  mobileServer_->removeAutoWakeup(deviceId);
}

// The two ports must differ: with equal ports each mark would go to the Wi-Fi set and checkNotNode
// would stay false.
void DeviceWakeUpServer::addNotNode(quint16 port, const QString &deviceId) {
  (port == config_.wifiPort ? wifiNotNode_ : mobileNotNode_).insert(deviceId);
}

bool DeviceWakeUpServer::hasNotNode(quint16 port, const QString &deviceId) const {
  return (port == config_.wifiPort ? wifiNotNode_ : mobileNotNode_).contains(deviceId);
}

bool DeviceWakeUpServer::checkNotNode(const QString &deviceId) const {
  return wifiNotNode_.contains(deviceId) && mobileNotNode_.contains(deviceId);
}

std::optional<DeviceWakeupState> DeviceWakeUpServer::mergedState(const QString &deviceId) const {
  const auto it = states_.find(deviceId);
  if (it == states_.end()) return std::nullopt;
  return *it;
}

void DeviceWakeUpServer::_stateListener(const QString &deviceId, const QString &serverKey, DeviceWakeupState state) {
  if (!listeners_.contains(deviceId) || mergedState(deviceId) == state) return;
  // A lower state from one family does not replace the other family's (offline after online).
  const auto setBy = stateKeys_.find(deviceId);
  // Say Wi-Fi set a state of value 2: a 1 from mobile is dropped, a 1 from Wi-Fi is taken, and a 3
  // from mobile is taken and makes mobile the holder. The stored state exists here because both
  // hashes are written together.
  if (setBy != stateKeys_.end() && *setBy != serverKey && int(state) < int(*mergedState(deviceId))) return;
  states_.insert(deviceId, state);
  stateKeys_.insert(deviceId, serverKey);
  // A listener may add or remove listeners: the list is copied first.
  const std::vector<std::pair<ListenerId, Listener>> listeners = listeners_.value(deviceId);
  // State and key are already stored, so a listener that asks mergedState sees the new value. One
  // removed during this loop is still called from the copy.
  for (const auto &[id, listener] : listeners) listener(deviceId, state);
}
