#pragma once
// Stream start and the picture state of the camera.
#include "zsdk/camera_enums.h"

#include <optional>

#include <qcoro/qcorotask.h>

class CameraDevice;
struct CommandResult;

class VideoCommand {
 public:
  explicit VideoCommand(CameraDevice &device) : d_(device) {}

  // "livestream.cgi?streamid=10&substream=N&": the write's result; the 24631 reply is waited
  // for 3 s in the background.
  QCoro::Task<bool> startStream(VideoResolution resolution);

  // "camera_control.cgi?param=16&value=N&": true at once when it is the resolution already.
  QCoro::Task<bool> changeResolution(VideoResolution resolution);
  // "camera_control.cgi?param=5&value=INDEX&".
  QCoro::Task<bool> changeDirection(VideoDirection direction);
  // "camera_control.cgi?param=14&value=V&" (33 for full-colour cameras): stored as the ircut value.
  QCoro::Task<bool> changeNightVision(int value);
  QCoro::Task<bool> fullColorChangeNightVision(int value);
  // "set_misc.cgi?osdenable=V&": its reply number is not fixed, so it takes a reply no other
  // wait accepts.
  QCoro::Task<bool> changeShowTime(int value);
  // "get_camera_params.cgi?": flip, ircut, night vision and on-screen time are read.
  QCoro::Task<bool> getCameraParams();

  VideoResolution resolution() const { return resolution_; }
  VideoDirection direction() const { return direction_; }
  int ircut() const { return ircut_; }
  int nightVisionMode() const { return nightVisionMode_; }
  std::optional<int> showTime() const { return showTime_; }
  void setResolution(VideoResolution resolution);
  void setDirection(VideoDirection direction);

 private:
  CameraDevice &d_;
  VideoResolution resolution_ = VideoResolution::general;
  VideoDirection direction_ = VideoDirection::none;
  int ircut_ = 1;
  int nightVisionMode_ = 0;
  std::optional<int> showTime_;
};
