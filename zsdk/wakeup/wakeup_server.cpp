/*
 * Learns from a master server which node looks after a device, then talks to that node to wake the
 * device or ask its state. The master's answer arrives in WakeupServer::_dataListen, which finds
 * or opens the NodeClient for the address and hands it the requests that were waiting. Devices at
 * one address share a node, and a node that no device uses is closed. State reports travel back
 * from the node's socket through _stateListener to the owner, with repeats left out.
 */
#include "zsdk/wakeup/wakeup_server.h"

#include "zsdk/zr_log/zr_log.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTimer>

#include <algorithm>

namespace {

const QString kEvent = QStringLiteral("event");
const QString kDid = QStringLiteral("did");

// None for broken JSON and for valid JSON that is not an object, such as an array.
std::optional<QJsonObject> _object(const QString &text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// An integer member, none when absent or of another type.
std::optional<qint64> _integer(const QJsonObject &object, const QString &name) {
  const QJsonValue value = object.value(name);
  if (!value.isDouble()) return std::nullopt;
  // JSON numbers arrive as doubles, so a fraction shows by not surviving the round trip: 1.0 gives
  // 1, while 1.5 is cut to 1, no longer matches and gives none.
  const double number = value.toDouble();
  if (number != double(qint64(number))) return std::nullopt;
  return qint64(number);
}

std::optional<QString> _text(const QJsonObject &object, const QString &name) {
  const QJsonValue value = object.value(name);
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

// The state words of "status" and "deviceStatus".
std::optional<DeviceWakeupState> _stateWord(const QString &word) {
  static const QHash<QString, DeviceWakeupState> words = {
      {QStringLiteral("activation"), DeviceWakeupState::online},
      {QStringLiteral("sleep"), DeviceWakeupState::sleep},
      {QStringLiteral("offline"), DeviceWakeupState::offline},
      {QStringLiteral("ULPC"), DeviceWakeupState::deepSleep},
      {QStringLiteral("power_off"), DeviceWakeupState::poweroff},
      {QStringLiteral("ULPC2"), DeviceWakeupState::microPower},
      {QStringLiteral("LBS"), DeviceWakeupState::lowPowerOff},
  };
  const auto it = words.find(word);
  if (it == words.end()) return std::nullopt;
  return *it;
}

QString _nodeKey(const QString &host, quint16 port) { return host + QLatin1Char(':') + QString::number(port); }

}  // namespace

// ---- NodeClient -----------------------------------------------------------------------------

NodeClient::NodeClient(QString host, quint16 port, WakeupKeys keys, StateCallback callback)
    : keys_(std::move(keys)), callback_(std::move(callback)) {
  socketServer_ =
      std::make_unique<SocketServer>(std::move(host), port, [this](const QString &text) { _dataListen(text); });
  // The SocketServer has queued its connect by now, so this becomes the first frame the node gets.
  _register();
}

void NodeClient::_send(WakeupMessage message) {
  // Signed at the time of the request, on this call's own copy of the message; a frame the socket
  // retries goes out with the same timestamp and signature.
  socketServer_->send(message.sign(keys_.accessKey, keys_.signKey).toFrame());
}

void NodeClient::_register() { _send(WakeupMessage().add(kEvent, QStringLiteral("register"))); }

void NodeClient::wakeUp(const QString &deviceId) {
  _send(WakeupMessage()
            .add(kEvent, QStringLiteral("toDevice"))
            .add(kDid, deviceId)
            .add(QStringLiteral("cmd"), QStringLiteral("wakeup")));
}

void NodeClient::getStatus(const QString &deviceId) {
  _send(WakeupMessage().add(kEvent, QStringLiteral("getStatus")).add(kDid, deviceId));
}

std::optional<std::pair<QString, DeviceWakeupState>> NodeClient::stateOf(const QJsonObject &message) {
  // Where the state stands depends on the event: getStatus carries it in "status", toDevice in
  // "deviceStatus", and for the others the event's own name is the state.
  const std::optional<QString> event = _text(message, kEvent);
  const std::optional<QString> did = _text(message, kDid);
  if (!event || !did) return std::nullopt;
  std::optional<DeviceWakeupState> state;
  if (*event == QLatin1String("getStatus")) {
    if (const auto word = _text(message, QStringLiteral("status"))) state = _stateWord(*word);
  } else if (*event == QLatin1String("toDevice")) {
    if (const auto word = _text(message, QStringLiteral("deviceStatus"))) state = _stateWord(*word);
  } else if (*event == QLatin1String("online")) {
    // The word table knows this state as "activation", not "online", so it cannot be looked up
    // like the events below.
    state = DeviceWakeupState::online;
  } else if (*event == QLatin1String("sleep") || *event == QLatin1String("offline") ||
             *event == QLatin1String("ULPC") || *event == QLatin1String("power_off") ||
             *event == QLatin1String("ULPC2") || *event == QLatin1String("LBS")) {
    state = _stateWord(*event);
  }
  if (!state) return std::nullopt;
  return std::make_pair(*did, *state);
}

void NodeClient::_dataListen(const QString &text) {
  const std::optional<QJsonObject> message = _object(text);
  if (!message) return;
  if (const auto report = stateOf(*message)) _callback(report->first, report->second);
}

void NodeClient::_callback(const QString &deviceId, DeviceWakeupState state) {
  if (callback_) callback_(deviceId, state);
}

// ---- WakeupServer ---------------------------------------------------------------------------

WakeupServer::WakeupServer(QString masterHost, quint16 port, QString shareKey, WakeupKeys keys, Owner owner)
    : host_(std::move(masterHost)),
      port_(port),
      shareKey_(std::move(shareKey)),
      keys_(std::move(keys)),
      owner_(std::move(owner)) {
  if (host_.isEmpty()) return;
  socketServer_ = std::make_unique<SocketServer>(host_, port_, [this](const QString &text) { _dataListen(text); });
}

WakeupServer::~WakeupServer() = default;

void WakeupServer::_send(WakeupMessage message) {
  // With an empty master host no connection was made, and the message is dropped.
  if (socketServer_) socketServer_->send(message.sign(keys_.accessKey, keys_.signKey).toFrame());
}

void WakeupServer::_requestNode(const QString &deviceId) {
  if (!active()) return;
  // Notes the question for _dataListen, which drops answers that have no note. Asking twice before
  // an answer leaves one note, so a second answer is dropped.
  awaitingNode_.insert(deviceId);
  _send(WakeupMessage().add(kEvent, QStringLiteral("getDeviceInfo")).add(kDid, deviceId));
}

void WakeupServer::wakeup(const QString &deviceId) {
  if (!active()) return;
  // The master is asked even when a node is known, so a changed address is picked up. The known
  // node gets the wake-up now, and the pending entry sends it again to whichever node the answer
  // names.
  _requestNode(deviceId);
  if (NodeClient *node = deviceNodes_.value(deviceId)) node->wakeUp(deviceId);
  pendingWakeups_.insert(deviceId);
}

void WakeupServer::getStatus(const QString &deviceId) {
  // A device marked as having no node is not asked about here; wakeup() has no such check and asks
  // all the same.
  if (!active() || owner_.hasNotNode(port_, deviceId)) return;
  _requestNode(deviceId);
  // Unlike in wakeup(), the request is kept for later only when no node is known, so a known node
  // is asked once.
  if (NodeClient *node = deviceNodes_.value(deviceId))
    node->getStatus(deviceId);
  else
    pendingStatus_.insert(deviceId);
}

void WakeupServer::_dataListen(const QString &text) {
  const std::optional<QJsonObject> message = _object(text);
  if (!message || _text(*message, kEvent) != QStringLiteral("getDeviceInfo")) return;
  const std::optional<qint64> ret = _integer(*message, QStringLiteral("ret"));
  const std::optional<QString> did = _text(*message, kDid);
  if (!ret || !did || did->isEmpty()) return;
  // Only the answer to a question of ours, and only once: a master cannot send this client to
  // hosts it did not ask about.
  if (!awaitingNode_.remove(*did)) {
    ZRLog::file(QString::fromUtf8("wake-up master answer for a device not asked about dropped: ") + *did);
    return;
  }
  // The pending entries stay in place here, so a later answer that names a node still sends them.
  if (*ret == 0) {
    owner_.addNotNode(port_, *did);
    return;
  }
  if (*ret != 1) return;
  const std::optional<QString> host = _text(*message, QStringLiteral("node_ip"));
  const std::optional<qint64> port = _integer(*message, QStringLiteral("node_port"));
  // The range is checked before the narrowing to quint16 below, where 65537 would turn into 1.
  if (!host || host->trimmed().isEmpty() || !port || *port < 1 || *port > 65535) return;
  NodeClient &node = _getOrAddNode(*did, host->trimmed(), quint16(*port));
  // A node just opened may still be connecting; its queue holds these frames behind the register
  // message.
  if (pendingWakeups_.remove(*did)) node.wakeUp(*did);
  if (pendingStatus_.remove(*did)) node.getStatus(*did);
}

NodeClient &WakeupServer::_getOrAddNode(const QString &deviceId, const QString &host, quint16 port) {
  const QString key = _nodeKey(host, port);
  // Looked up by address, so two devices on one host and port share a connection. The nodes live
  // on the heap, so the plain pointers in deviceNodes_ stay valid while the map changes around
  // them.
  auto it = nodes_.find(key);
  if (it == nodes_.end()) {
    auto node = std::make_unique<NodeClient>(
        host, port, keys_, [this](const QString &did, DeviceWakeupState state) { _stateListener(did, state); });
    it = nodes_.emplace(key, std::move(node)).first;
  }
  NodeClient *node = it->second.get();
  // The device's node is replaced, and the one it had closes unless another device uses it.
  if (deviceNodes_.value(deviceId) != node) {
    // Recorded before the sweep, which would otherwise take a node just made for an unused one.
    deviceNodes_.insert(deviceId, node);
    _closeUnusedNodes();
  }
  if (autoWakeup_.contains(deviceId)) {
    // An entry saved before its node was known reads as an empty ip and port 0, which differs from
    // the node's address, so it is written now.
    const QJsonObject saved = autoWakeup_.value(deviceId).toObject();
    if (saved.value(QStringLiteral("ip")).toString() != node->host() ||
        saved.value(QStringLiteral("port")).toInt() != node->port())
      saveAutoWakeup(deviceId);
  }
  return *node;
}

void WakeupServer::removeDevice(const QString &deviceId) {
  // With these entries gone, an answer still on its way is dropped and cannot open a node for the
  // removed device.
  pendingWakeups_.remove(deviceId);
  pendingStatus_.remove(deviceId);
  awaitingNode_.remove(deviceId);
  if (deviceNodes_.remove(deviceId)) _closeUnusedNodes();
}

void WakeupServer::_closeUnusedNodes() {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // deviceNodes_ decides what is in use: a node is kept while at least one device maps to it.
    if (std::find(deviceNodes_.cbegin(), deviceNodes_.cend(), it->second.get()) != deviceNodes_.cend()) {
      ++it;
      continue;
    }
    // Deleted from the event loop: this may run inside the node's own report.
    std::shared_ptr<NodeClient> gone(std::move(it->second));
    gone->retire();
    // The empty function matters for its capture, which holds the last reference until the timer
    // fires.
    QTimer::singleShot(0, [gone] {});
    it = nodes_.erase(it);
  }
}

void WakeupServer::_stateListener(const QString &deviceId, DeviceWakeupState state) {
  const auto last = lastStates_.find(deviceId);
  if (last != lastStates_.end() && *last == state) return;
  // Stored ahead of the call, so the same state reported from inside the listener counts as a
  // repeat.
  lastStates_.insert(deviceId, state);
  owner_.listener(deviceId, shareKey_, state);
}

void WakeupServer::saveAutoWakeup(const QString &deviceId) {
  if (NodeClient *node = deviceNodes_.value(deviceId)) {
    autoWakeup_.insert(deviceId,
                       QJsonObject{{QStringLiteral("ip"), node->host()}, {QStringLiteral("port"), int(node->port())}});
    _writeAutoWakeup();
  } else {
    // A placeholder held in memory. When the answer names a node, _getOrAddNode finds this entry
    // and calls saveAutoWakeup again, and the address is written then.
    autoWakeup_.insert(deviceId, QJsonObject{});
    _requestNode(deviceId);
  }
}

void WakeupServer::removeAutoWakeup(const QString &deviceId) {
  if (!autoWakeup_.contains(deviceId)) return;
  autoWakeup_.remove(deviceId);
  _writeAutoWakeup();
}

void WakeupServer::_writeAutoWakeup() {
  QSettings preferences;
  // The whole set of saved devices is one JSON text under shareKey_, so each change rewrites all
  // of it.
  preferences.setValue(shareKey_, QString::fromUtf8(QJsonDocument(autoWakeup_).toJson(QJsonDocument::Compact)));
}
