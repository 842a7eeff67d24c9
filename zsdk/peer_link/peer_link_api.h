#pragma once
// The application's only way to the P2P plugin: typed calls on "peer_link_channel" and one
// listener per client handle for the plugin's connect and command events. Holds no connection
// state. UI thread only.
#include "zsdk/camera_enums.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace toolkit {
class BinaryMessenger;
class EncodableValue;
class EventSubscription;
struct MethodReply;
}  // namespace toolkit

// An error answer of the plugin (a handle that is no longer live, arguments of the wrong shape).
struct PeerLinkError {
  std::string code;
  std::string message;
};

// A call's answer, or the plugin's error answer instead of one.
template <typename T>
struct PeerLinkAnswer {
  T value{};
  std::optional<PeerLinkError> error;
  bool failed() const { return error.has_value(); }
};

class PeerLinkApi {
 public:
  using ConnectListener = std::function<void(ClientConnectState)>;
  using CommandListener = std::function<void(int replyNumber, const QByteArray &data)>;

  static PeerLinkApi &getInstance();
  // The application's side of the channels; set once the engine runs (null detaches: calls then
  // fail with code "-1", and no event arrives).
  static void attach(toolkit::BinaryMessenger *messenger);

  QCoro::Task<PeerLinkAnswer<std::optional<int64_t>>> clientCreate(QString clientId);
  QCoro::Task<PeerLinkAnswer<bool>> clientSetVuid(int64_t handle, QString vuid);
  QCoro::Task<PeerLinkAnswer<ClientConnectState>> clientConnect(int64_t handle, QString serviceParam, int connectType);
  // How long the camera has been offline, in seconds (the connect type 121 query).
  QCoro::Task<PeerLinkAnswer<int64_t>> clientCheckTimeout(int64_t handle, QString serviceParam);
  QCoro::Task<PeerLinkAnswer<bool>> clientLogin(int64_t handle, QString user, QString password);
  // `timeoutMs` goes to the plugin unchanged.
  QCoro::Task<PeerLinkAnswer<bool>> clientWriteCgi(int64_t handle, QString cgi, int timeoutMs);
  QCoro::Task<PeerLinkAnswer<bool>> clientDisconnect(int64_t handle);
  void clientConnectBreak(int64_t handle);
  // Drops the handle's listeners first, so no later event of it is delivered.
  void clientDestroy(int64_t handle);

  void setConnectListener(int64_t handle, ConnectListener listener);
  void setCommandListener(int64_t handle, CommandListener listener);
  void removeConnectListener(int64_t handle);
  void removeCommandListener(int64_t handle);

  // A command event's bytes as the device reads them: the direct socket's 22-byte reply header
  // (reply number, text length, 16 zero bytes) is taken off when it is there.
  static QByteArray replyText(int replyNumber, const QByteArray &data);

 private:
  PeerLinkApi() = default;
  QCoro::Task<toolkit::MethodReply> call(std::string method, toolkit::EncodableValue arguments);
  void onConnectEvent(const toolkit::EncodableValue &event);
  void onCommandEvent(const toolkit::EncodableValue &event);

  toolkit::BinaryMessenger *messenger_ = nullptr;
  std::unique_ptr<toolkit::EventSubscription> connectEvents_;
  std::unique_ptr<toolkit::EventSubscription> commandEvents_;
  std::map<int64_t, ConnectListener> connectListeners_;
  std::map<int64_t, CommandListener> commandListeners_;
};
