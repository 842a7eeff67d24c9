#pragma once
// The camera's feature objects, made from its login status. Those with operations keep a
// reference to the device; the others only tell by their presence that the camera has the
// feature.
#include "zsdk/camera_enums.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class CameraDevice;

struct FeaturePresence {};

// Pan and tilt: "decoder_control.cgi?command=N&onestep=0&", answered by the write.
struct MotorCommand {
  CameraDevice &device;
  QCoro::Task<bool> startUp() { return send(0); }
  QCoro::Task<bool> stopUp() { return send(1); }
  QCoro::Task<bool> startDown() { return send(2); }
  QCoro::Task<bool> stopDown() { return send(3); }
  QCoro::Task<bool> startLeft() { return send(4); }
  QCoro::Task<bool> stopLeft() { return send(5); }
  QCoro::Task<bool> startRight() { return send(6); }
  QCoro::Task<bool> stopRight() { return send(7); }
  QCoro::Task<bool> send(int command);
};
// Optical zoom: "decoder_control.cgi?command=84&param=LEVEL&", 5 s for 24601.
struct MultipleZoomCommand {
  CameraDevice &device;
  QCoro::Task<bool> multipleZoomCommand(int level);
};
struct SirenCommand {
  CameraDevice &device;
  std::optional<bool> sirenMode;  // absent until read
  QCoro::Task<bool> getLightSirenMode();
  QCoro::Task<bool> controlSirenMode();
  // Switches a sounding siren off.
  QCoro::Task<bool> controlSiren();
};
struct MobileCommand {
  CameraDevice &device;
  std::optional<MobileNetwork> network;
  std::optional<int> signal;
  std::optional<QString> iccid;
  QCoro::Task<bool> getMobileInfo();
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
