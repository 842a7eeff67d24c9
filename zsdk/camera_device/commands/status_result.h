#pragma once
// The camera's login status reply in parsed form. Every value field is the reply's text, or
// absent when the reply did not carry the key.
#include "zsdk/camera_device/commands/command_result.h"

#include <QList>

#include <optional>

// clang-format off
#define ZSDK_STATUS_FIELDS(X)                                                                      \
  X(result) X(sys_ver) X(current_users) X(max_support_users) X(batteryRate) X(isCharge)            \
  X(record_sd_status) X(sdtotal) X(sdfree) X(hardwareTestFunc) X(haveWifi) X(haveMic) X(haveHorn)  \
  X(haveMotor) X(DualAuthentication) X(support_privacy_pos) X(support_Remote_PowerOnOff_Switch)    \
  X(support_WiFi_Enhanced_Mode) X(support_WhiteLed_Ctrl) X(support_SleepCheckInterval)             \
  X(support_LingerCheck) X(support_tamper_setting) X(support_record_resolution_switch)             \
  X(support_pininpic) X(support_mutil_sensor_stream) X(realdeviceid) X(support_humanDetect)        \
  X(support_humanoidFrame) X(support_humanoid_zoom) X(support_voiceTypedef) X(support_presetCruise) \
  X(support_led_hidden_mode) X(support_4G_module) X(support_low_power) X(support_mode_switch)      \
  X(support_g711a) X(MaxZoomMultiple) X(support_full_color_night_vision_mode) X(support_binocular)  \
  X(binocular_num) X(support_mode_AiDetect) X(deviceid)
// clang-format on

struct StatusResult {
  bool ok = false;
#define ZSDK_STATUS_MEMBER(name) std::optional<QString> name;
  ZSDK_STATUS_FIELDS(ZSDK_STATUS_MEMBER)
#undef ZSDK_STATUS_MEMBER
  QList<int> binocularZoom;
  // Every key and value of the reply, in reply order.
  OrderedTextMap map;

  static StatusResult form(const CommandResult &reply);
  QString toText() const { return map.toText(); }
};

// An integer text (optionally signed); nothing for anything else.
std::optional<long long> parseInteger(const std::optional<QString> &text);
