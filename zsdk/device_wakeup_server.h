#pragma once
// The client of the vendor's wake-up servers as the camera devices use it: wakes devices and
// asks for their wake state on both server families (Wi-Fi and mobile cameras) and merges the two
// families' reports into one state per device for the device's listeners. The master host, its
// two ports and the signing keys are settings; without a master host or keys nothing is sent.
// One instance for the process, made on first use. UI thread.
#include "zsdk/camera_enums.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class WakeupServer;

class DeviceWakeUpServer {
 public:
  using Listener = std::function<void(const QString &deviceId, DeviceWakeupState state)>;
  using ListenerId = uint64_t;

  static constexpr quint16 kWifiPort = 32320;
  static constexpr quint16 kMobilePort = 12320;

  struct Config {
    QString masterHost;
    quint16 wifiPort = kWifiPort;
    quint16 mobilePort = kMobilePort;
    QString accessKey;
    QString signKey;
  };
  // From the settings (zsdk_settings.h).
  static Config configFromSettings();

  explicit DeviceWakeUpServer(Config config);
  ~DeviceWakeUpServer();
  DeviceWakeUpServer(const DeviceWakeUpServer &) = delete;
  DeviceWakeUpServer &operator=(const DeviceWakeUpServer &) = delete;

  static DeviceWakeUpServer &getInstance();
  // Drops the instance; the next getInstance reads the settings again.
  static void resetInstance();

  void wakeup(const QString &deviceId);
  void getStatus(const QString &deviceId);
  // Called at once with the merged state when one is known.
  ListenerId addListener(const QString &deviceId, Listener listener);
  // The device's last listener gone: its wake-up node connections close.
  void removeListener(const QString &deviceId, ListenerId id);
  void removeAutoWakeup(const QString &deviceId);
  // The no-node marks: the Wi-Fi server's for its port, else the mobile server's.
  void addNotNode(quint16 port, const QString &deviceId);
  bool hasNotNode(quint16 port, const QString &deviceId) const;
  // True once both server families said the device has no node.
  bool checkNotNode(const QString &deviceId) const;

  std::optional<DeviceWakeupState> mergedState(const QString &deviceId) const;
  // Open node connections of both families.
  size_t nodeConnections() const;
  const Config &config() const { return config_; }

  // The merge of one server's report (public for tests).
  void _stateListener(const QString &deviceId, const QString &serverKey, DeviceWakeupState state);

 private:
  Config config_;
  std::unique_ptr<WakeupServer> mobileServer_;
  std::unique_ptr<WakeupServer> wifiServer_;
  QHash<QString, std::vector<std::pair<ListenerId, Listener>>> listeners_;
  QHash<QString, DeviceWakeupState> states_;
  QHash<QString, QString> stateKeys_;
  QSet<QString> wifiNotNode_;
  QSet<QString> mobileNotNode_;
  ListenerId lastListener_ = 0;
};
