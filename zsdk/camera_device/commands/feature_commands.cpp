/*
 * Sends the feature objects' commands to the camera and stores what it answers. The siren and
 * mobile methods go through _transCmd, which gives a map only for an ok reply with result 0, so a
 * failed request leaves the stored fields as they were. Motor commands end with the write, while
 * zoom waits for a reply. Each method holds the device through self across its wait, because the
 * objects themselves keep only a reference.
 */
#include "zsdk/camera_device/commands/feature_commands.h"

#include "zsdk/camera_device/camera_device.h"

namespace {

// "trans_cmd_string.cgi?cmd=C&command=N&EXTRA" with its 5 s wait for the 24785 reply that names
// the same command; true when the reply's result is 0.
QCoro::Task<std::optional<OrderedTextMap>> _transCmd(std::shared_ptr<CameraDevice> device, int cmd, int command,
                                                     QString extra) {
  // Extra fields bring their own closing '&'; without them the text ends in "command=0&" for
  // command 0. The device and the extra text are taken by value, so the coroutine owns them while
  // it waits.
  const QString cgi = QString::fromUtf8("trans_cmd_string.cgi?cmd=") + QString::number(cmd) +
                      QString::fromUtf8("&command=") + QString::number(command) + QLatin1Char('&') + extra;
  // The ';' closes each number, so "command=1;" is not found inside "command=10;".
  const CommandPredicate predicate =
      P2PCommand::transCmd({QString::fromUtf8("cmd=") + QString::number(cmd) + QLatin1Char(';'),
                            QString::fromUtf8("command=") + QString::number(command) + QLatin1Char(';')});
  const std::optional<CommandResult> reply = co_await device->p2pCommand().request(cgi, predicate, 5);
  if (!reply || !reply->ok) co_return std::nullopt;
  const OrderedTextMap map = reply->getMap();
  if (map.value(QString::fromUtf8("result")) != QString::fromUtf8("0")) co_return std::nullopt;
  co_return map;
}

}  // namespace

QCoro::Task<bool> MotorCommand::send(int command) {
  auto self = device.keepCamera();
  const QString cgi =
      QString::fromUtf8("decoder_control.cgi?command=") + QString::number(command) + QString::fromUtf8("&onestep=0&");
  const bool written = co_await device.writeCgi(cgi);
  co_return written;
}

QCoro::Task<bool> MultipleZoomCommand::multipleZoomCommand(int level) {
  auto self = device.keepCamera();
  const QString cgi =
      QString::fromUtf8("decoder_control.cgi?command=84&param=") + QString::number(level) + QLatin1Char('&');
  const std::optional<CommandResult> reply =
      co_await device.p2pCommand().request(cgi, P2PCommand::replyNumber(24601), 5);
  co_return reply && reply->ok;
}

QCoro::Task<bool> SirenCommand::getLightSirenMode() {
  auto self = device.keepCamera();
  const std::optional<OrderedTextMap> map = co_await _transCmd(self, 2108, 0, QString());
  if (!map) co_return false;
  // Anything but "1", a missing field too, is stored as false. The returned true says that the
  // read worked, not that the mode is on.
  sirenMode = map->value(QString::fromUtf8("sirenMode")) == QString::fromUtf8("1");
  co_return true;
}

QCoro::Task<bool> SirenCommand::controlSirenMode() {
  auto self = device.keepCamera();
  const std::optional<OrderedTextMap> map = co_await _transCmd(self, 2108, 1, QString::fromUtf8("sirenMode=0&"));
  if (!map) co_return false;
  // The stored mode is the one the reply reports, not the 0 that was sent.
  sirenMode = map->value(QString::fromUtf8("sirenMode")) == QString::fromUtf8("1");
  co_return true;
}

QCoro::Task<bool> SirenCommand::controlSiren() {
  auto self = device.keepCamera();
  const std::optional<OrderedTextMap> map = co_await _transCmd(self, 2109, 0, QString::fromUtf8("siren=0&"));
  co_return map.has_value();
}

QCoro::Task<bool> MobileCommand::getMobileInfo() {
  auto self = device.keepCamera();
  const std::optional<OrderedTextMap> map = co_await _transCmd(self, 2138, 0, QString());
  if (!map) co_return false;
  // A missing operator counts as 0 and text that is no number as -1. Values outside 0 to 3 leave
  // the earlier network in place.
  const long long number =
      parseInteger(map->value(QString::fromUtf8("operator")).value_or(QString::fromUtf8("0"))).value_or(-1);
  if (number >= 0 && number <= 3) network = static_cast<MobileNetwork>(number);
  signal = static_cast<int>(
      parseInteger(map->value(QString::fromUtf8("signal")).value_or(QString::fromUtf8("0"))).value_or(0));
  iccid = map->value(QString::fromUtf8("iccid"));
  // The callback takes a weak pointer, so it does not keep the camera alive, and it reads the
  // fields when it runs rather than carrying copies.
  std::weak_ptr<P2PBasisDevice> weak = self->weak_from_this();
  self->notifyListeners<CameraDevice::MobileListener>([weak](const CameraDevice::MobileListener &listener) {
    auto device = std::static_pointer_cast<CameraDevice>(weak.lock());
    if (!device || !device->camera().features().mobile) return;
    const MobileCommand &mobile = *device->camera().features().mobile;
    listener(*device, mobile.network, mobile.signal, mobile.iccid);
  });
  co_return true;
}
