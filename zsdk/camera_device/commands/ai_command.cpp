/*
 * Turns a stored login status into the feature objects and then the AI presence objects. getStatus
 * has the camera's features made first, since the siren it may reset comes from that step. A
 * repeated call adds what is still absent and removes nothing.
 */
#include "zsdk/camera_device/commands/ai_command.h"

#include "zsdk/camera_device/camera_device.h"

QCoro::Task<std::optional<StatusResult>> AICommand::getStatus() {
  auto self = d_.keepCamera();
  const std::optional<StatusResult> status = d_.status().getStatus();
  if (!status) co_return std::nullopt;
  d_.camera().cameraCommand(*status);
  SirenCommand *siren = d_.camera().features().siren.get();
  if (siren && status->sys_ver && status->sys_ver->startsWith(QString::fromUtf8("48."))) {
    // The read must succeed and the mode be on before the reset is sent. A failed reset does not
    // change the returned status.
    if (co_await siren->getLightSirenMode() && siren->sirenMode.value_or(false)) co_await siren->controlSirenMode();
  }
  const auto one = [](const std::optional<QString> &value) { return value && *value == QLatin1String("1"); };
  if (!features_.humanTracking && one(status->support_humanDetect)) features_.humanTracking.emplace();
  if (!features_.humanFraming && one(status->support_humanoidFrame)) features_.humanFraming.emplace();
  if (!features_.humanZoom && one(status->support_humanoid_zoom)) features_.humanZoom.emplace();
  if (!features_.customSound && one(status->support_voiceTypedef)) features_.customSound.emplace();
  if (!features_.aiDetect && status->support_mode_AiDetect) features_.aiDetect.emplace();
  co_return status;
}
