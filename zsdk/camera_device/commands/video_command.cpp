#include "zsdk/camera_device/commands/video_command.h"

#include "zsdk/camera_device/camera_device.h"

QCoro::Task<bool> VideoCommand::startStream(VideoResolution resolution) {
  auto self = d_.keepCamera();
  P2PCommand &commands = d_.p2pCommand();
  const P2PCommand::Wait wait = commands.registerWait(P2PCommand::replyNumber(24631), 3);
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

void VideoCommand::setResolution(VideoResolution resolution) {
  if (resolution == resolution_)
    return;
  resolution_ = resolution;
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  d_.notifyListeners<CameraDevice::VideoListener>([weak](const CameraDevice::VideoListener &listener) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      listener(*device, device->video().resolution(), device->video().direction());
  });
}
