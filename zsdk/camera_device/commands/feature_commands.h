#pragma once
// The camera's feature objects, made from its login status. Those with operations keep a
// reference to the device; the others only tell by their presence that the camera has the
// feature.
#include "zsdk/camera_enums.h"

#include <QString>

#include <memory>
#include <optional>

class CameraDevice;

struct FeaturePresence {};

struct MotorCommand {
  CameraDevice &device;
};
struct MultipleZoomCommand {
  CameraDevice &device;
};
struct SirenCommand {
  CameraDevice &device;
  std::optional<bool> sirenMode;  // absent until read
};
struct MobileCommand {
  CameraDevice &device;
  std::optional<MobileNetwork> network;
  std::optional<int> signal;
  std::optional<QString> iccid;
};

struct CameraFeatures {
  std::unique_ptr<MotorCommand> motor;
  std::optional<FeaturePresence> light;
  std::optional<FeaturePresence> presetCruise;
  std::optional<FeaturePresence> redBlueLight;
  std::unique_ptr<SirenCommand> siren;
  std::optional<FeaturePresence> wifi;
  std::optional<FeaturePresence> led;
  std::optional<FeaturePresence> power;
  std::optional<FeaturePresence> dvr;
  std::unique_ptr<MobileCommand> mobile;
  std::optional<FeaturePresence> password;
  std::unique_ptr<MultipleZoomCommand> multipleZoom;
  std::optional<FeaturePresence> privacyPosition;
  std::optional<FeaturePresence> powerSwitch;
  std::optional<FeaturePresence> wifiEnhancedMode;
  std::optional<FeaturePresence> whiteLed;
  std::optional<FeaturePresence> checkInterval;
  std::optional<FeaturePresence> dismantle;
  std::optional<FeaturePresence> recordResolution;
  std::optional<FeaturePresence> qiangQiu;  // picture-in-picture and multi-sensor cameras
};

struct AiFeatures {
  std::optional<FeaturePresence> humanTracking;
  std::optional<FeaturePresence> humanFraming;
  std::optional<FeaturePresence> humanZoom;
  std::optional<FeaturePresence> customSound;
  std::optional<FeaturePresence> aiDetect;
};
