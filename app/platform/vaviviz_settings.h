#pragma once

#include "app/platform/file_map.h"
#include "app/platform/startup_entry.h"

#include <QCoro/QCoroTask>
#include <QObject>

// The two settings that live on this PC rather than in the cloud: "Open as wall only" (a
// preference in prefs.json) and starting at sign-in (the desktop's autostart entry). Emits
// changed() after changes until disposed. UI thread only.
class VavivizSettings : public QObject {
  Q_OBJECT

 public:
  explicit VavivizSettings(QObject *parent = nullptr);

  bool startInWallMode() const { return _startInWallMode; }
  bool startWithWindows() const { return _startWithWindows; }

  // Reads both settings again.
  QCoro::Task<> load();
  // A failed write is ignored: the flag then holds for this process only.
  QCoro::Task<> setStartInWallMode(bool on);
  // True when the entry was changed; the flag shows what the entry holds afterwards either way.
  QCoro::Task<bool> setStartWithWindows(bool on);
  // Later loads and switches still run but tell nobody.
  void dispose();

 signals:
  void changed();

 private:
  void _notify();

  _FileMap _prefs;
  StartupEntry _startup;
  bool _startInWallMode = false;
  bool _startWithWindows = false;
  bool _disposed = false;
};
