#include "app/platform/vaviviz_settings.h"

#include <QPointer>

namespace {

const QString kWallKey = QStringLiteral("twk_vaviviz_start_wall");

}  // namespace

VavivizSettings::VavivizSettings(QObject *parent) : QObject(parent), prefs_(prefsStore()) {}

QCoro::Task<> VavivizSettings::load() {
  startInWallMode_ = prefs_.read(kWallKey) == QStringLiteral("1");
  QPointer<VavivizSettings> self(this);
  const StartupEntry startup = startup_;
  const bool on = co_await startup.isOn();
  if (!self) co_return;
  startWithWindows_ = on;
  _notify();
}

QCoro::Task<> VavivizSettings::setStartInWallMode(bool on) {
  startInWallMode_ = on;
  _notify();
  prefs_.write(kWallKey, on ? QStringLiteral("1") : QStringLiteral("0"));
  co_return;
}

QCoro::Task<bool> VavivizSettings::setStartWithWindows(bool on) {
  QPointer<VavivizSettings> self(this);
  // A copy: this object may go while the entry is written.
  const StartupEntry startup = startup_;
  const bool result = co_await startup.set(on);
  const bool now = co_await startup.isOn();
  if (self) {
    startWithWindows_ = now;
    _notify();
  }
  co_return result;
}

void VavivizSettings::dispose() { disposed_ = true; }

void VavivizSettings::_notify() {
  if (!disposed_) emit changed();
}
