#pragma once
// The engine's port onto the device SDK and the media plugin: one CameraDevice per device key,
// live play at the positions of the media plugin's live scene (mode 0), the wall scene of each
// layout, and SdkEvents from the devices' connect states, the plugin's live events and a poll of
// the playback state every second. UI thread only.
#include "core/zsdk_adapter.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class CameraDevice;
class DeckPlayerSubscription;
class QTimer;

namespace sdk {

class ZsdkAdapter : public ::ZsdkAdapter {
 public:
  using LogFn = std::function<void(const QString &)>;

  // `capacity`: positions of the live scene (the engine's slots). `sceneCallback` gets the wall
  // scene's texture id whenever a layout is set. `seamless` moves live pictures in place.
  ZsdkAdapter(int capacity, std::function<void(int)> sceneCallback, bool seamless, double devicePixelRatio, LogFn log);
  ~ZsdkAdapter() override;

  QCoro::Task<> initialize(Layout layout) override;
  QCoro::Task<> setLayout(Layout layout) override;
  QCoro::Task<> createDevice(int key, QString deviceId, Secret password) override;
  QCoro::Task<ConnectOutcome> connect(int key, std::function<void()> onLogin) override;
  QCoro::Task<bool> startLive(int key, int position, Quality quality) override;
  QCoro::Task<> quitLivePlay(int key) override;
  QCoro::Task<> disconnect(int key) override;
  QCoro::Task<> destroyDevice(int key) override;
  QCoro::Task<bool> move(int key, int from, int to) override;

  // Camera controls of live commands. `ptz` fails with an UnsupportedError for a camera without
  // a motor or optical zoom; everything else answers false when the camera did not take it.
  QCoro::Task<bool> setQuality(int key, Quality quality) override;
  QCoro::Task<bool> audio(int key, bool listen, bool talk) override;
  QCoro::Task<bool> snapshot(int key, QString path) override;
  QCoro::Task<bool> record(int key, int maxSeconds, bool on) override;
  QCoro::Task<bool> ptz(int key, PtzAction action) override;

  // The wall's camera information and settings, by device id (the first opened device with that
  // id). No device, or a camera that does not answer, gives an empty map or false.
  // The information comes in the order the panel shows it.
  using CameraInfoList = QList<QPair<QString, QString>>;
  CameraInfoList infoOf(const QString &deviceId) const;
  QCoro::Task<QMap<QString, QString>> settingsOf(QString deviceId);
  QCoro::Task<bool> setNight(QString deviceId, bool colour, bool smart);
  QCoro::Task<bool> setStamp(QString deviceId, bool on);
  QCoro::Task<bool> setFlip(QString deviceId, int index);
  QCoro::Task<bool> formatCard(QString deviceId);
  QCoro::Task<bool> restart(QString deviceId);

  Subscription listen(std::function<void(const SdkEvent &)> listener) override;
  // Stops the stats and the event stream, unregisters every scene texture it registered, then
  // has the compositor let go of its scenes (see DeckPlayer::releaseScenes).
  QCoro::Task<> dispose() override;

  // The SdkStats of one playback-state answer; none when a value is missing.
  static std::optional<SdkStats> statsOf(int key, const QVariantMap &state);

 private:
  struct _Dev;

  std::shared_ptr<_Dev> _dev(int key) const;
  std::shared_ptr<_Dev> _deviceOf(const QString &deviceId) const;
  void _emit(SdkEvent event);
  void _onPlayerEvent(const QVariant &event);
  void _pollStats();
  QCoro::Task<> _queryStats(std::map<int, std::shared_ptr<_Dev>> devices);

  bool _seamless;
  int _capacity;
  std::function<void(int)> _sceneCallback;
  double _devicePixelRatio;
  LogFn _log;
  std::map<int, std::shared_ptr<_Dev>> _devices;
  std::map<int64_t, int> _clientKeys;
  std::map<int, int64_t> _sceneIds;
  Broadcast<SdkEvent> _events;
  std::unique_ptr<DeckPlayerSubscription> _playerEvents;
  std::unique_ptr<QTimer> _statsTimer;
  // Dropped with the adapter: coroutines and queued emits that outlive it do nothing.
  std::shared_ptr<int> _life = std::make_shared<int>(0);
};

}  // namespace sdk
