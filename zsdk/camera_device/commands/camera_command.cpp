/*
 * Sends the clock, reboot and card format requests and builds the feature objects from a status.
 * Each request holds the camera through self while it waits; the clock and the format need a
 * result of 0, a reboot only a reply that is ok. cameraCommand creates only what is absent, so a
 * later status can add objects but does not replace one that is in use, such as the siren
 * AICommand points to across its waits.
 */
#include "zsdk/camera_device/commands/camera_command.h"

#include "zsdk/camera_device/camera_device.h"
#include "zsdk/zsdk_settings.h"

#include <QUrl>

namespace {

bool _is(const std::optional<QString> &value, const char *text) { return value && *value == QLatin1String(text); }
// An absent value and "0" give false; other text, even an empty one, gives true.
bool _presentNotZero(const std::optional<QString> &value) { return value && *value != QLatin1String("0"); }

}  // namespace

// An '&' in the host goes out as %26, so it cannot start a new query field. The encoded text is
// plain ASCII, which makes fromLatin1 lossless.
QString CameraCommand::dateTimeRequest(int utcOffsetSeconds, qint64 utcSeconds, const QString &ntpHost) {
  const int zone = -utcOffsetSeconds;
  // The host is a setting, but it still goes out as one query value.
  return QString::fromUtf8("set_datetime.cgi?tz=") + QString::number(zone) +
         QString::fromUtf8("&ntp_enable=1&ntp_svr=") + QString::fromLatin1(QUrl::toPercentEncoding(ntpHost)) +
         QString::fromUtf8("&now=") + QString::number(utcSeconds) + QLatin1Char('&');
}

QCoro::Task<bool> CameraCommand::updateDateTime() {
  auto self = d_.keepCamera();
  const QDateTime now = QDateTime::currentDateTime();
  const QString cgi = dateTimeRequest(now.offsetFromUtc(), now.toSecsSinceEpoch(), ZsdkSettings::ntpHost());
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24595), 5);
  // A reply without a result counts as refused, because an absent value does not equal "0".
  const bool accepted =
      reply && reply->ok && reply->getMap().value(QString::fromUtf8("result")) == QString::fromUtf8("0");
  co_return accepted;
}

QCoro::Task<bool> CameraCommand::reboot() {
  auto self = d_.keepCamera();
  const QString cgi = QString::fromUtf8("reboot.cgi?");
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24615), 5);
  co_return reply && reply->ok;
}

QCoro::Task<bool> CameraCommand::formatSD() {
  auto self = d_.keepCamera();
  const QString cgi = QString::fromUtf8("set_formatsd.cgi?");
  const std::optional<CommandResult> reply = co_await d_.p2pCommand().request(cgi, P2PCommand::replyNumber(24616), 5);
  const bool accepted =
      reply && reply->ok && reply->getMap().value(QString::fromUtf8("result")) == QString::fromUtf8("0");
  co_return accepted;
}

void CameraCommand::cameraCommand(const StatusResult &status) {
  CameraFeatures &f = features_;
  // The masks below overlap: 8 makes both redBlueLight and siren, 2 only redBlueLight, 4 only
  // light, and 12 all three. Without a number none of them is made.
  const std::optional<long long> h = parseInteger(status.hardwareTestFunc);
  if (!f.motor && _is(status.haveMotor, "1")) f.motor = std::make_unique<MotorCommand>(MotorCommand{d_});
  if (!f.light && h && (*h & 0x4)) f.light.emplace();
  if (!f.presetCruise && _is(status.support_presetCruise, "1")) f.presetCruise.emplace();
  if (!f.redBlueLight && h && (*h & 0xA)) f.redBlueLight.emplace();
  if (!f.siren && h && (*h & 0x8)) f.siren = std::make_unique<SirenCommand>(SirenCommand{d_, std::nullopt});
  if (!f.wifi && _is(status.haveWifi, "1")) f.wifi.emplace();
  if (!f.led && _is(status.support_led_hidden_mode, "1")) f.led.emplace();
  if (!f.power && _presentNotZero(status.support_low_power)) f.power.emplace();
  // A support_low_power of "3" makes both power and dvr; with "1" power is made and dvr depends on
  // support_mode_switch.
  if (!f.dvr &&
      (_presentNotZero(status.support_mode_switch) || _is(status.support_low_power, "3") ||
       _is(status.support_low_power, "4") || _is(status.support_low_power, "5") || _is(status.support_low_power, "6")))
    f.dvr.emplace();
  if (!f.mobile && _presentNotZero(status.support_4G_module)) {
    // The object must be stored before the query starts, since the listener callback reads it back
    // through features(). The task is not awaited: a QCoro task starts when called and goes on by
    // itself, so the values may still be absent when cameraCommand returns.
    f.mobile = std::make_unique<MobileCommand>(MobileCommand{d_, std::nullopt, std::nullopt, std::nullopt});
    f.mobile->getMobileInfo();
  }
  if (!f.password) f.password.emplace();
  if (!f.multipleZoom) f.multipleZoom = std::make_unique<MultipleZoomCommand>(MultipleZoomCommand{d_});

  // From here a present value must be a decimal integer; one that is not ends the creation.
  const auto above = [](const std::optional<QString> &value, long long limit, bool &stop) {
    if (!value) return false;
    const std::optional<long long> number = parseInteger(value);
    if (!number) {
      stop = true;
      return false;
    }
    return *number > limit;
  };
  // Tells an unreadable value from one that is absent or not above the limit, as above() gives
  // false for each. Objects made before the stop stay.
  bool stop = false;
  if (above(status.support_privacy_pos, 0, stop) && !f.privacyPosition) f.privacyPosition.emplace();
  if (stop) return;
  if (above(status.support_Remote_PowerOnOff_Switch, 0, stop) && !f.powerSwitch) f.powerSwitch.emplace();
  if (stop) return;
  if (above(status.support_WiFi_Enhanced_Mode, 0, stop) && !f.wifiEnhancedMode) f.wifiEnhancedMode.emplace();
  if (stop) return;
  if (above(status.support_WhiteLed_Ctrl, 0, stop) && !f.whiteLed) f.whiteLed.emplace();
  if (stop) return;
  bool check = above(status.support_SleepCheckInterval, 0, stop);
  if (stop) return;
  // Parsed only when the first value is not above 0, so bad text here cannot end the creation once
  // the first has decided.
  if (!check) check = above(status.support_LingerCheck, 0, stop);
  if (stop) return;
  if (check && !f.checkInterval) f.checkInterval.emplace();
  if (above(status.support_tamper_setting, 0, stop) && !f.dismantle) f.dismantle.emplace();
  if (stop) return;
  if (above(status.support_record_resolution_switch, 0, stop) && !f.recordResolution) f.recordResolution.emplace();
  if (stop) return;
  bool qiangQiu = above(status.support_pininpic, 0, stop);
  if (stop) return;
  if (!qiangQiu) qiangQiu = above(status.support_mutil_sensor_stream, 0, stop);
  if (qiangQiu && !stop && !f.qiangQiu) f.qiangQiu.emplace();
}
