/*
 * Starts the video stream, changes picture settings and remembers their last known values. Setting
 * changes go through P2PCommand::request and are stored only once a reply has come, while
 * startStream stores its resolution as soon as the write succeeds. Resolution and direction pass
 * through their setters, which tell the video listeners about a change; the night vision and
 * on-screen time values are stored silently.
 */
#include "zsdk/camera_device/commands/video_command.h"

#include "zsdk/camera_device/camera_device.h"

QCoro::Task<bool> VideoCommand::startStream(VideoResolution resolution) {
  auto self = d_.keepCamera();
  P2PCommand &commands = d_.p2pCommand();
  // Nobody awaits this wait after a successful write. While it is pending, a 24631 reply goes to
  // it and not to a fallback wait such as the one in changeShowTime.
  const P2PCommand::Wait wait = commands.registerWait(P2PCommand::replyNumber(24631), 3);
  // For VideoResolution::general this gives "livestream.cgi?streamid=10&substream=2&".
  const QString cgi = QString::fromUtf8("livestream.cgi?streamid=10&substream=") +
                      QString::number(static_cast<int>(resolution)) + QLatin1Char('&');
  const bool written = co_await d_.writeCgi(cgi);
  if (!written) {
    commands.dropWait(wait.id);
    co_return false;
  }
  setResolution(resolution);
  co_return true;
}

namespace {

// _control(16, 4) gives "camera_control.cgi?param=16&value=4&".
QString _control(int param, int value) {
  return QString::fromUtf8("camera_control.cgi?param=") + QString::number(param) + QString::fromUtf8("&value=") +
         QString::number(value) + QLatin1Char('&');
}

// The fallback covers both a missing key and text that is not an integer.
int _integer(const OrderedTextMap &map, const char *key, int fallback) {
  return static_cast<int>(parseInteger(map.value(QString::fromUtf8(key))).value_or(fallback));
}

}  // namespace

QCoro::Task<bool> VideoCommand::changeResolution(VideoResolution resolution) {
  auto self = d_.keepCamera();
  if (resolution == resolution_) co_return true;
  const QString cgi = _control(16, static_cast<int>(resolution));
  // The control commands here all wait for number 24594, and the reply's content is not looked at.
  // When several are pending, replies are handed out in the order the waits were registered.
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24594), 5);
  const bool ok = reply && reply->ok;
  if (ok) setResolution(resolution);
  co_return ok;
}

QCoro::Task<bool> VideoCommand::changeDirection(VideoDirection direction) {
  auto self = d_.keepCamera();
  if (direction == direction_) co_return true;
  const QString cgi = _control(5, static_cast<int>(direction));
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24594), 5);
  const bool ok = reply && reply->ok;
  // A refused write or a time-out keeps the old direction, so the same call made again is sent
  // again.
  if (ok) setDirection(direction);
  co_return ok;
}

// Unlike resolution and direction, the value is sent even when it equals the stored one.
QCoro::Task<bool> VideoCommand::changeNightVision(int value) {
  auto self = d_.keepCamera();
  const QString cgi = _control(14, value);
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24594), 5);
  const bool ok = reply && reply->ok;
  if (ok) ircut_ = value;
  co_return ok;
}

QCoro::Task<bool> VideoCommand::fullColorChangeNightVision(int value) {
  auto self = d_.keepCamera();
  const QString cgi = _control(33, value);
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24594), 5);
  const bool ok = reply && reply->ok;
  // Shares ircut_ with changeNightVision, so ircut() gives whichever of the two was confirmed
  // last.
  if (ok) ircut_ = value;
  co_return ok;
}

QCoro::Task<bool> VideoCommand::changeShowTime(int value) {
  auto self = d_.keepCamera();
  const QString cgi = QString::fromUtf8("set_misc.cgi?osdenable=") + QString::number(value) + QLatin1Char('&');
  // The final true makes this a fallback wait. Without it, anyReply would take replies meant for
  // waits registered later.
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::anyReply(), 5, true);
  const bool ok = reply && reply->ok;
  if (ok) showTime_ = value;
  co_return ok;
}

QCoro::Task<bool> VideoCommand::getCameraParams() {
  auto self = d_.keepCamera();
  const QString cgi = QString::fromUtf8("get_camera_params.cgi?");
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24579), 5);
  if (!reply || !reply->ok) co_return false;
  const OrderedTextMap map = reply->getMap();
  const int flip = _integer(map, "flip", -1);
  // The range check comes before the cast: 2 becomes VideoDirection::flip, while 7 or a missing
  // key (-1) becomes none.
  setDirection(flip >= 0 && flip <= 3 ? static_cast<VideoDirection>(flip) : VideoDirection::none);
  ircut_ = _integer(map, "ircut", 1);
  nightVisionMode_ = _integer(map, "night_vision_mode", 0);
  // After a successful read showTime_ holds a value even when the reply has no "OSDEnable"; it is
  // empty only until the first success.
  showTime_ = _integer(map, "OSDEnable", 0);
  co_return true;
}

void VideoCommand::setDirection(VideoDirection direction) {
  if (direction == direction_) return;
  // Stored before notifying, since listeners are given the values read back from the device.
  direction_ = direction;
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  d_.notifyListeners<CameraDevice::VideoListener>([weak](const CameraDevice::VideoListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      listener(*device, device->video().resolution(), device->video().direction());
  });
}

void VideoCommand::setResolution(VideoResolution resolution) {
  if (resolution == resolution_) return;
  resolution_ = resolution;
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  d_.notifyListeners<CameraDevice::VideoListener>([weak](const CameraDevice::VideoListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      listener(*device, device->video().resolution(), device->video().direction());
  });
}
