#pragma once
// The wall's only road to the video engine. The wall model hands it the whole wanted wall (a
// layout, a source per cell, background cameras to keep connected off the wall); it compares that
// with the slots it assigned, sends the engine commands that reach it, in a fixed order, one at a
// time, and publishes a TileStatus per camera from the engine's events. UI thread only.
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/video/engine_port.h"
#include "app/video/tile.h"
#include "core/future.h"
#include "core/layout.h"

// What a picture request gave: the saved file, or a sentence for the user.
struct SnapshotResult {
  std::optional<QString> file;
  std::optional<QString> why;
};

class WallVideo : public QObject {
  Q_OBJECT
 public:
  using Log = std::function<void(const QString&)>;
  using Tiles = QList<std::optional<TileSource>>;

  // slotCount: 64 on the main window, 16 on an extra screen. The engine is not started here.
  WallVideo(int slotCount, bool seamless, double pixelRatio, const EngineMaker& makeEngine, Log log = {},
            QObject* parent = nullptr);
  ~WallVideo() override;

  // The stream quality for every camera of a wall in that layout.
  static Quality qualityFor(Layout layout);

  int slotCount() const { return slots_; }
  bool seamless() const { return seamless_; }
  std::optional<int> textureId() const { return textureId_; }
  const QMap<QString, TileStatus>& status() const { return status_; }
  VideoPhase phase() const { return phase_; }
  const QSet<QString>& notHeld() const { return notHeld_; }
  const QSet<QString>& listening() const { return listening_; }
  // The layout the engine last accepted (1 x 1 at start).
  Layout layout() const { return layout_; }
  // The wall slot the engine has `serial` in, once a move there is answered (none: off the wall).
  std::optional<int> wallSlotOf(const QString& serial) const { return _wallSlotOf(serial); }

  // The recorder's hooks, installed by the wall screen.
  std::function<QCoro::Task<>(QString)> pauseRecording;
  std::function<void(QString)> resumeRecording;

  // Never fails: a failed start is logged and leaves the phase `failed`.
  QCoro::Task<> start();
  // Queues a wall update; only the newest queued one runs, and only while running.
  QCoro::Task<> show(Layout layout, Tiles tiles, QList<TileSource> background = {});
  // None on success, else a sentence for the user. The media plugin writes files of at most
  // `maxSeconds` each.
  QCoro::Task<std::optional<QString>> record(QString serial, bool on, int maxSeconds = 3600);
  QCoro::Task<std::optional<QString>> audio(QString serial, bool listen, bool talk);
  QMap<QString, QString> info(const QString& serial) const;

  // Camera operations of the selected camera (wall_video_camera.cpp); none of them fails.
  // None on success, else a sentence for the user.
  QCoro::Task<std::optional<QString>> ptz(QString serial, PtzAction action);
  // "<folder>/<name> <stamp>.jpg" once the media plugin has written it.
  QCoro::Task<SnapshotResult> snapshot(QString serial, QString name, QString folder);
  // Settings calls of the SDK adapter, each bounded by `guardLimit`: an empty map or false when
  // the camera did not answer in time or the call failed.
  QCoro::Task<QMap<QString, QString>> settings(QString serial);
  // True when the camera took it. A camera that drops off for the erase is followed as a
  // restarted one is, without the wall's restart words while it is away.
  QCoro::Task<bool> formatCard(QString serial);
  // True when the camera took it: until the camera has dropped off and is live again (or a few
  // minutes have passed), `restarting` says so.
  QCoro::Task<bool> restartCamera(QString serial);
  // The camera was told to restart and is not back yet: the wall says so while it is away, where
  // the settings card that asked is gone with the camera's controls.
  bool restarting(const QString& serial) const;
  // Told to restart or to erase its card (which restarts it) and not back yet, within the
  // window: the camera comes back by itself, so the wall keeps trying it rather than resting it.
  bool awaitedBack(const QString& serial) const;
  // True once when the camera came back from a restart in the last half minute: the selected
  // camera's controls say so, the card that asked for it having gone while the camera was away.
  bool takeBackFromRestart(const QString& serial);
  // The same for a camera back after its card was erased.
  bool takeBackFromErase(const QString& serial);
  QCoro::Task<bool> setNight(QString serial, bool smart, bool colour = false);
  QCoro::Task<bool> setStamp(QString serial, bool on);
  QCoro::Task<bool> setFlip(QString serial, int index);
  // The base name of a picture of camera `name`: the signs a file name cannot hold become blanks,
  // trimmed; the serial (cleaned the same way) when nothing is left, "camera" when that is empty
  // or names a folder step.
  static QString pictureBase(const QString& name, const QString& serial);
  // "2024-03-07 09.05.02".
  static QString pictureStamp(const QDateTime& time);

  // Test seams: the settings calls' limit, the wait between picture polls, and the clock of the
  // pictures' names and of restarts.
  std::chrono::milliseconds guardLimit{12000};
  std::function<QCoro::Task<>(std::chrono::milliseconds)> pause;
  std::function<QDateTime()> now;
  // Makes queued updates stale, releases every camera, stops listening; never fails.
  QCoro::Task<> dispose();

 signals:
  void textureIdChanged();
  void statusChanged();
  void phaseChanged();
  void notHeldChanged();
  void listeningChanged();
  // A camera is live again after it dropped off for the erase of its card.
  void backFromErase(const QString& serial);
  // A camera took another wall slot (a move was answered).
  void placesChanged();

 private:
  struct Update;

  QCoro::Task<> _apply(Layout layout, Tiles tiles, QList<TileSource> background);
  QCoro::Task<CommandAnswer> _send(std::unique_ptr<Command> command);
  QCoro::Task<> _place(const TileSource& source, int slot, bool offWall, Quality layoutQuality);
  QCoro::Task<bool> _move(QString serial, int slot, bool offWall);
  QCoro::Task<bool> _moveOff(QString serial, int floor);
  QCoro::Task<> _drop(QString serial);
  void _forget(const QString& serial);
  std::optional<int> _freeOff(int floor) const;
  std::optional<int> _wallSlotOf(const QString& serial) const;
  bool _held(const QString& serial) const;
  void _onEvent(const StreamEvent& event);
  void _setPhase(VideoPhase phase);
  void _publishStatus(QMap<QString, TileStatus> status);
  void _publishListening(QSet<QString> listening);
  QDateTime _now() const;
  static std::optional<QString> _why(const CommandAnswer& answer, const QString& fallback);
  template <class T>
  QCoro::Task<T> _guard(std::function<QCoro::Task<T>()> call, T fallback);

  const int slots_;
  const bool seamless_;
  Log log_;
  std::unique_ptr<EnginePort> engine_;
  std::optional<int> textureId_;
  QMap<QString, TileStatus> status_;
  VideoPhase phase_ = VideoPhase::stopped;
  Subscription events_;
  int nextId_ = 1;
  Layout layout_ = Layout::g1x1;
  QList<QPair<int, QString>> onWall_;   // slot -> serial, in insertion order
  QList<QPair<QString, int>> offWall_;  // serial -> slot, in insertion order
  QHash<QString, Quality> qualities_;
  Future<> chain_ = Future<>::completed();
  int generation_ = 0;
  QSet<QString> notHeld_;
  QSet<QString> listening_;
  // Cameras told to restart or to erase their card: since when, whether they have left "live"
  // since, and which it was.
  struct Restart {
    QDateTime since;
    bool away = false;
    bool erase = false;
  };
  struct Back {
    QDateTime at;
    bool erase = false;
  };
  bool _takeBack(const QString& serial, bool erase);
  static constexpr qint64 kRestartWindowS = 180;  // a restart takes about a minute
  QHash<QString, Restart> restarts_;
  static constexpr qint64 kBackWindowS = 30;
  QHash<QString, Back> back_;  // when a restarted camera was live again
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
