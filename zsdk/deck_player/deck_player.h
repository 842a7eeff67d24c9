#pragma once
// The application's bridge to the media plugin, one per process. Until the plugin is initialised
// AND this process is its playback owner, only "initialOBS", the owner registration and live-play
// stops reach the plugin; the other calls answer the gate's value (false, or none when the plugin
// answered "initialOBS" with none). Starts and stops of live play carry strictly increasing
// operation ids. UI thread only; failures of the plugin fail the task with a DeckPlayerError.
#include "zsdk/async/completer.h"
#include "zsdk/deck_player/deck_player_platform.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class ZRLogRegistration;

// A playback of an earlier owner that the plugin retired when this process took ownership.
struct PlaybackOwnerRetirement {
  int64_t clientPtr = 0;
  int mode = 0;
  int channel = 0;
  int64_t revision = 0;
  friend bool operator==(const PlaybackOwnerRetirement &, const PlaybackOwnerRetirement &) = default;
};

class DeckPlayer {
 public:
  using RetirementListener = std::function<void(const std::vector<PlaybackOwnerRetirement> &)>;

  static DeckPlayer &instance();
  // A fresh bridge (new owner id, gate closed), for tests that start a new plugin.
  static void resetInstance();

  // Microseconds since the epoch: the operation ids' and the owner id's time. Replaceable for
  // tests; an empty function restores the system clock.
  static void setMicrosClock(std::function<int64_t()> clock);
  static int64_t nowMicros();
  // The next operation id: the current time when that is above the last id, else the last + 1.
  static int64_t nextOperationId();

  // Initialises the plugin and registers the owner; the gate's new value.
  QCoro::Task<std::optional<bool>> initialOBS(QString directory, double pixelRatio, int capacity);
  // True when registered; else the registration in progress (one is started when none is).
  QCoro::Task<bool> ensurePlaybackOwner();

  QCoro::Task<std::optional<bool>> updateUserInfo(QVariantMap info);
  // None counts as false.
  QCoro::Task<bool> updateCurrMode(int mode);
  QCoro::Task<bool> setLayoutType(int mode, int type);
  // The scene's texture id; -1 while the gate is closed, -2 for no answer.
  QCoro::Task<int64_t> renderRegisterScene2(int mode, int type);
  // Goes out also while the gate is closed: a scene texture made earlier is still there.
  QCoro::Task<std::optional<bool>> unRenderRegisterScene(int64_t textureId);
  // Goes out also while the gate is closed, as the unregistrations before it.
  QCoro::Task<std::optional<bool>> releaseScenes();
  QCoro::Task<std::optional<bool>> updateDeviceInfo(int64_t client, QVariantMap info);
  // False without a call when a newer intent for the client is remembered.
  QCoro::Task<std::optional<bool>> livePlay(int64_t client, QList<int> positions);
  // Goes out also while the gate is closed.
  QCoro::Task<std::optional<bool>> quitLivePlay(int64_t client);
  QCoro::Task<std::optional<bool>> releaseVideoSourceAtPosition(int mode, int position);
  QCoro::Task<std::optional<bool>> switchAudio(int64_t client, int mode, bool on);
  QCoro::Task<std::optional<bool>> switchInputAudio(int64_t client, bool on);
  QCoro::Task<std::optional<bool>> snapshot(int64_t client, int mode, QString path);
  QCoro::Task<std::optional<bool>> switchRecordLive(int64_t client, bool on, int seconds);
  QCoro::Task<bool> switchPosition(int mode, int from, int to);
  QCoro::Task<std::optional<QVariantMap>> swapPlaybackSlots(int mode, int from, int to);
  QCoro::Task<std::optional<QVariantMap>> queryPlaybackState(int64_t client, int mode);

  // The live mode's events (lists: client handle, event name, values) and the stream's error.
  std::unique_ptr<DeckPlayerSubscription> liveEvents(DeckPlayerPlatform::EventListener onEvent,
                                                     DeckPlayerPlatform::ErrorListener onError);

  const QString &ownerId() const { return ownerId_; }
  std::optional<bool> ready() const { return ready_; }
  bool registered() const { return registered_; }
  // Every retirement received, and the listeners of each new batch (called from the event loop).
  const std::vector<PlaybackOwnerRetirement> &retirements() const { return retirements_; }
  int listenRetirements(RetirementListener listener);
  void cancelRetirements(int id);
  // The last sound and microphone switches the plugin confirmed, per client.
  std::optional<bool> audioOn(int64_t client, int mode) const;
  std::optional<bool> talkOn(int64_t client) const;
  // The client is gone: what was remembered of it goes (handles are addresses, made afresh on
  // every reconnect). Call while the client still exists, so that its handle names no other yet.
  void forgetClient(int64_t client);
  // The clients anything is remembered of.
  size_t clientsKept() const;
  // The bridge's log registration ("deck_player").
  static ZRLogRegistration &logRegistration();

 private:
  struct _PlaybackIntentState {
    int64_t operationId = 0;
    bool start = false;
  };

  DeckPlayer();
  static QString makeOwnerId();
  bool gateOpen() const { return ready_.value_or(false); }
  QCoro::Task<> registerOwner(zsdk::Completer<bool> done);
  void takeRetirements(const QVariant &retired);
  void log(const QString &message);
  bool rememberIntent(int64_t client, int64_t operationId, bool start, int channel);
  std::optional<_PlaybackIntentState> newestIntent(int64_t client, int channel) const;

  std::map<int64_t, bool> liveAudio_;
  std::map<int64_t, bool> localAudio_;
  std::map<int64_t, bool> cloudAudio_;
  std::map<int64_t, std::map<int, std::map<int, _PlaybackIntentState>>> intents_;
  QString ownerId_;
  std::map<int, RetirementListener> retirementListeners_;
  int nextRetirementListener_ = 1;
  std::vector<PlaybackOwnerRetirement> retirements_;
  std::set<QString> seenRetirements_;
  std::optional<zsdk::Completer<bool>> pendingRegistration_;
  bool registered_ = false;
  std::map<int64_t, bool> talk_;
  std::optional<bool> ready_ = false;
  // Coroutines still running when the bridge is replaced look here first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
