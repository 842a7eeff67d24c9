/*
 * Keeps two flags in step with where they are stored: a text in the preferences, and the autostart
 * entry, which is read through awaited calls.
 */
#include "app/platform/vaviviz_settings.h"

#include <QPointer>

namespace {

const QString kWallKey = QStringLiteral("twk_vaviviz_start_wall");

}  // namespace

VavivizSettings::VavivizSettings(QObject *parent) : QObject(parent), _prefs(prefsStore()) {}

QCoro::Task<> VavivizSettings::load() {
  _startInWallMode = _prefs.read(kWallKey) == QStringLiteral("1");
  QPointer<VavivizSettings> self(this);
  const StartupEntry startup = _startup;
  const bool on = co_await startup.isOn();
  // The object may be destroyed during the wait; the guard is then null and no member may be
  // touched.
  if (!self) co_return;
  _startWithWindows = on;
  _notify();
}

QCoro::Task<> VavivizSettings::setStartInWallMode(bool on) {
  _startInWallMode = on;
  _notify();
  _prefs.write(kWallKey, on ? QStringLiteral("1") : QStringLiteral("0"));
  co_return;
}

QCoro::Task<bool> VavivizSettings::setStartWithWindows(bool on) {
  QPointer<VavivizSettings> self(this);
  // A copy: this object may go while the entry is written.
  const StartupEntry startup = _startup;
  const bool result = co_await startup.set(on);
  // Asked again instead of taking `on`, since a switch that failed may leave the entry as it was.
  const bool now = co_await startup.isOn();
  if (self) {
    _startWithWindows = now;
    _notify();
  }
  co_return result;
}

void VavivizSettings::dispose() { _disposed = true; }

void VavivizSettings::_notify() {
  if (!_disposed) emit changed();
}
