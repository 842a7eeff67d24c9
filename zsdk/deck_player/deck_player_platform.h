#pragma once
// The replaceable platform object behind DeckPlayer: one media plugin call per method, with the
// argument list it sends fixed here. Answers are typed; a channel failure (the plugin's error
// answer, a plugin that is not there, an answer of the wrong kind) fails the task with a
// DeckPlayerError. UI thread only.
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

// A failed media plugin call: its error code ("notImplemented" for a method the plugin does not
// answer) and message.
class DeckPlayerError : public std::runtime_error {
 public:
  DeckPlayerError(std::string code, const std::string &message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string &code() const { return code_; }

 private:
  std::string code_;
};

// Live events for as long as the object lives.
class DeckPlayerSubscription {
 public:
  virtual ~DeckPlayerSubscription() = default;
};

class DeckPlayerPlatform {
 public:
  using EventListener = std::function<void(const QVariant &event)>;
  using ErrorListener = std::function<void(const DeckPlayerError &error)>;

  virtual ~DeckPlayerPlatform() = default;

  // The one in use (a MethodChannelDeckPlayer without messenger until one is set).
  static DeckPlayerPlatform &instance();
  static void setInstance(std::unique_ptr<DeckPlayerPlatform> platform);

  // The owner id that every owner-scoped call carries from now on.
  virtual void setOwnerId(const QString &ownerId) = 0;
  virtual QString ownerId() const = 0;

  virtual QCoro::Task<std::optional<bool>> initialOBS(QString directory, double pixelRatio, int capacity) = 0;
  // A copy of the answered map; none when the answer is not a map.
  virtual QCoro::Task<std::optional<QVariantMap>> replacePlaybackOwner(QString ownerId) = 0;
  virtual QCoro::Task<std::optional<bool>> updateUserInfo(QVariantMap info) = 0;
  virtual QCoro::Task<std::optional<bool>> updateCurrMode(int mode) = 0;
  // A non-bool answer fails.
  virtual QCoro::Task<bool> setLayoutType(int mode, int type) = 0;
  virtual QCoro::Task<std::optional<int64_t>> renderRegisterScene2(int mode, int type) = 0;
  // Stops rendering the scene texture and unregisters it; false when no scene texture has the id.
  virtual QCoro::Task<std::optional<bool>> unRenderRegisterScene(int64_t textureId) = 0;
  // Lets the compositor's scenes and position sources go once its devices are gone (the wall is
  // gone); true when they went. The next "initialOBS" makes them again.
  virtual QCoro::Task<std::optional<bool>> releaseScenes() = 0;
  virtual QCoro::Task<std::optional<bool>> updateDeviceInfo(int64_t client, QVariantMap info) = 0;
  virtual QCoro::Task<std::optional<bool>> livePlay(int64_t client, QList<int> positions, int64_t operationId) = 0;
  virtual QCoro::Task<std::optional<bool>> quitLivePlay(int64_t client, int64_t operationId) = 0;
  virtual QCoro::Task<std::optional<bool>> releaseVideoSourceAtPosition(int mode, int position) = 0;
  virtual QCoro::Task<std::optional<bool>> switchAudio(int64_t client, int mode, bool on) = 0;
  virtual QCoro::Task<std::optional<bool>> switchInputAudio(int64_t client, bool on) = 0;
  virtual QCoro::Task<std::optional<bool>> snapshot(int64_t client, int mode, QString path) = 0;
  virtual QCoro::Task<std::optional<bool>> switchRecordLive(int64_t client, bool on, int seconds) = 0;
  // A non-bool answer fails.
  virtual QCoro::Task<bool> switchPosition(int mode, int from, int to) = 0;
  // None also when the plugin does not have the method.
  virtual QCoro::Task<std::optional<QVariantMap>> swapPlaybackSlots(int mode, int from, int to) = 0;
  virtual QCoro::Task<std::optional<QVariantMap>> queryPlaybackState(int64_t client, int mode) = 0;

  // The live mode's event channel: each event as a list (64-bit integers as qlonglong), and the
  // stream's error.
  virtual std::unique_ptr<DeckPlayerSubscription> liveEvents(EventListener onEvent, ErrorListener onError) = 0;
};
