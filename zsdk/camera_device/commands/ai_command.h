#pragma once
// The status after login: feature objects and the AI presence objects.
#include "zsdk/camera_device/commands/feature_commands.h"
#include "zsdk/camera_device/commands/status_result.h"

#include <optional>

#include <qcoro/qcorotask.h>

class CameraDevice;

class AICommand {
 public:
  explicit AICommand(CameraDevice &device) : d_(device) {}

  // The stored status after the feature and AI objects are made (and, on "48." firmware, the
  // siren mode reset); absent without a status.
  QCoro::Task<std::optional<StatusResult>> getStatus();
  const AiFeatures &features() const { return features_; }

 private:
  CameraDevice &d_;
  AiFeatures features_;
};
