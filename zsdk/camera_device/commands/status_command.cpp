/*
 * Logs in to the camera and keeps the status it replies with. login registers its wait, has the
 * plugin send the credentials, turns the accepted reply into a StatusResult and passes it to
 * setStatusResult, which stores it and tells the status listeners.
 */
#include "zsdk/camera_device/commands/status_command.h"

#include "zsdk/camera_device/camera_device.h"
#include "zsdk/peer_link/peer_link_api.h"

bool StatusCommand::acceptsLoginReply(int replyNumber, const QByteArray &data) {
  if (replyNumber == 24577) return true;
  if (replyNumber != 24785 || !P2PCommand::strictUtf8(data)) return false;
  const OrderedTextMap map = CommandResult::parse(data);
  // For example, a 24785 reply holding just "result" and "cmd" is refused here and stays free for
  // the other waits.
  if (map.size() == 1 && map.contains(QString::fromUtf8("result"))) return true;
  return map.contains(QString::fromUtf8("result")) && map.contains(QString::fromUtf8("current_users")) &&
         map.contains(QString::fromUtf8("max_support_users"));
}

QCoro::Task<StatusCommand::Login> StatusCommand::login(QString user, QString password) {
  auto self = d_.keepCamera();
  Login outcome;
  if (d_.p2pConnectState() != ClientConnectState::CONNECT_STATUS_ONLINE) co_return outcome;
  const int64_t handle = co_await d_.getClientPtr();
  P2PCommand &commands = d_.p2pCommand();
  const P2PCommand::Wait wait = commands.registerWait(&StatusCommand::acceptsLoginReply, 30);
  const PeerLinkAnswer<bool> written = co_await PeerLinkApi::getInstance().clientLogin(handle, user, password);
  if (written.failed() || !written.value) {
    commands.dropWait(wait.id);
    outcome.pluginError = written.failed();
    co_return outcome;
  }
  const CommandResult reply = co_await wait.done;
  // A time-out leaves the stored status as it was and pluginError false, the same outcome as an
  // offline link.
  if (!reply.ok) co_return outcome;
  outcome.status = StatusResult::form(reply);
  setStatusResult(outcome.status);
  co_return outcome;
}

void StatusCommand::setStatusResult(std::optional<StatusResult> status) {
  // Stored before notifying, because listeners are handed the value read back through getStatus.
  statusResult_ = std::move(status);
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  d_.notifyListeners<CameraDevice::StatusListener>([weak](const CameraDevice::StatusListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      listener(*device, device->status().getStatus());
  });
}
