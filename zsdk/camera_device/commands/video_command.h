#pragma once
// Stream start and the picture state of the camera.
#include "zsdk/camera_enums.h"

#include <optional>

#include <qcoro/qcorotask.h>

class CameraDevice;

class VideoCommand {
 public:
  explicit VideoCommand(CameraDevice &device) : d_(device) {}

  // "livestream.cgi?streamid=10&substream=N&": the write's result; the 24631 reply is waited
  // for 3 s in the background.
  QCoro::Task<bool> startStream(VideoResolution resolution);

  VideoResolution resolution() const { return resolution_; }
  VideoDirection direction() const { return direction_; }
  int ircut() const { return ircut_; }
  int nightVisionMode() const { return nightVisionMode_; }
  std::optional<int> showTime() const { return showTime_; }
  void setResolution(VideoResolution resolution);

 private:
  CameraDevice &d_;
  VideoResolution resolution_ = VideoResolution::general;
  VideoDirection direction_ = VideoDirection::none;
  int ircut_ = 1;
  int nightVisionMode_ = 0;
  std::optional<int> showTime_;
};
