#pragma once
// The clients of one wake-up server family (Wi-Fi or mobile cameras): the master, which names
// the node a device is registered with, and the nodes, which wake a device and report its state.
// UI thread.
#include "zsdk/camera_enums.h"
#include "zsdk/wakeup/socket_server.h"
#include "zsdk/wakeup/wakeup_message.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

// The deployment's keys every message is signed with.
struct WakeupKeys {
  QString accessKey;
  QString signKey;
};

class NodeClient {
 public:
  using StateCallback = std::function<void(const QString &deviceId, DeviceWakeupState state)>;

  // Connects to the node and registers with it.
  NodeClient(QString host, quint16 port, WakeupKeys keys, StateCallback callback);

  void wakeUp(const QString &deviceId);
  void getStatus(const QString &deviceId);
  // Reports nothing more; its connection closes when the client is deleted.
  void retire() { callback_ = nullptr; }
  const QString &host() const { return socketServer_->host(); }
  quint16 port() const { return socketServer_->port(); }

  // The device and state a node's message reports: a status answer, a wake-up answer or a pushed
  // state. None for anything else.
  static std::optional<std::pair<QString, DeviceWakeupState>> stateOf(const QJsonObject &message);

 private:
  void _register();
  void _send(WakeupMessage message);
  void _dataListen(const QString &text);
  void _callback(const QString &deviceId, DeviceWakeupState state);

  WakeupKeys keys_;
  StateCallback callback_;
  std::unique_ptr<SocketServer> socketServer_;
};

class WakeupServer {
 public:
  // What the server needs of the client that owns it.
  struct Owner {
    // The merge: (device id, this server's share key, state).
    std::function<void(const QString &, const QString &, DeviceWakeupState)> listener;
    std::function<void(quint16 port, const QString &deviceId)> addNotNode;
    std::function<bool(quint16 port, const QString &deviceId)> hasNotNode;
  };

  // No master host: the server sends nothing and reports nothing.
  WakeupServer(QString masterHost, quint16 port, QString shareKey, WakeupKeys keys, Owner owner);
  ~WakeupServer();

  // Asks the master for the device's node and wakes it there (at once too when the node is
  // already known).
  void wakeup(const QString &deviceId);
  // Asks the device's node for its state, unless this master said it has none.
  void getStatus(const QString &deviceId);
  void removeAutoWakeup(const QString &deviceId);
  void saveAutoWakeup(const QString &deviceId);
  // The device is gone: its node connection closes unless another device uses it.
  void removeDevice(const QString &deviceId);
  size_t nodeConnections() const { return nodes_.size(); }

  quint16 port() const { return port_; }
  const QString &shareKey() const { return shareKey_; }
  bool active() const { return socketServer_ != nullptr; }

  // Internal steps, public for tests.
  void _requestNode(const QString &deviceId);
  NodeClient &_getOrAddNode(const QString &deviceId, const QString &host, quint16 port);
  void _dataListen(const QString &text);
  void _stateListener(const QString &deviceId, DeviceWakeupState state);

 private:
  void _send(WakeupMessage message);
  void _writeAutoWakeup();
  void _closeUnusedNodes();

  QString host_;
  quint16 port_;
  QString shareKey_;
  WakeupKeys keys_;
  Owner owner_;
  std::unique_ptr<SocketServer> socketServer_;
  std::map<QString, std::unique_ptr<NodeClient>> nodes_;  // by "host:port"
  QHash<QString, NodeClient *> deviceNodes_;
  QHash<QString, DeviceWakeupState> lastStates_;
  QSet<QString> pendingWakeups_;
  QSet<QString> pendingStatus_;
  QSet<QString> awaitingNode_;  // devices whose node this client asked the master for
  QJsonObject autoWakeup_;      // device id to {"ip", "port"}; only devices already in it are saved
};
