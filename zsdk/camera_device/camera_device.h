#pragma once
// One camera the station opens: the P2P layer plus the camera's command groups, sharing one
// state and one listener bus. Made by create() (shared ownership: running work keeps the device
// alive); everything runs on the UI thread and reports failure by value.
#include "zsdk/camera_device/commands/ai_command.h"
#include "zsdk/camera_device/commands/camera_command.h"
#include "zsdk/camera_device/commands/p2p_command.h"
#include "zsdk/camera_device/commands/status_command.h"
#include "zsdk/camera_device/commands/video_command.h"
#include "zsdk/camera_device/commands/voice_command.h"
#include "zsdk/camera_device/commands/wakeup_command.h"
#include "zsdk/device_wakeup_server.h"
#include "zsdk/p2p_device/p2p_basis_device.h"

#include <QMap>
#include <QStringList>

class CameraDevice : public P2PBasisDevice {
 public:
  // Listener kinds of the bus (the value is read when the notification is handled).
  using ConnectStateListener = std::function<void(CameraDevice &, CameraConnectState)>;
  using P2PStateListener = std::function<void(CameraDevice &, ClientConnectState)>;
  using StatusListener = std::function<void(CameraDevice &, const std::optional<StatusResult> &)>;
  using WakeupListener = std::function<void(CameraDevice &, std::optional<DeviceWakeupState>)>;
  using VideoListener = std::function<void(CameraDevice &, VideoResolution, VideoDirection)>;
  using MobileListener =
      std::function<void(CameraDevice &, std::optional<MobileNetwork>, std::optional<int>, std::optional<QString>)>;

  enum class AppLifecycle { resumed, paused };

  static std::shared_ptr<CameraDevice> create(QString deviceId, QString password);
  ~CameraDevice() override;
  // Devices made and not yet destroyed in this process: a long run shows whether any outlives its owner.
  static int liveCount();

  // One connect at a time: a connect asked for while one runs joins it and answers its outcome.
  QCoro::Task<CameraConnectState> connect();
  QCoro::Task<bool> disconnect();
  // disconnect() for an owner that releases the camera: the link it closes is no drop, so neither
  // a connect nor a wake-up follows until the owner connects again.
  QCoro::Task<bool> letGo();
  QCoro::Task<> deviceDestroy();
  // False unless connected (and not destroyed).
  QCoro::Task<bool> writeCgi(QString cgi, int timeoutSeconds = 5);

  CameraConnectState connectState() const { return connectState_; }
  ClientConnectState p2pConnectState() const { return p2pConnectState_; }
  bool destroyed() const { return destroyed_; }
  bool offlineKnown() const { return offlineKnown_; }
  bool background() const { return background_; }
  // How the application's lifecycle reaches the device (Qt's application state by default).
  void didChangeAppLifecycleState(AppLifecycle state);
  // The owner stops the wake-status polling before destroying the device.
  void cancelWakeStatusTimer();
  bool wakeStatusTimerRunning() const;

  P2PCommand &p2pCommand() { return p2pCommand_; }
  StatusCommand &status() { return status_; }
  VideoCommand &video() { return video_; }
  VoiceCommand &voice() { return voice_; }
  CameraCommand &camera() { return camera_; }
  WakeupCommand &wakeup() { return wakeup_; }
  AICommand &ai() { return ai_; }
  // The memory card's record files and time-line files, and the record result (filled later).
  QStringList &cardRecordFiles() { return cardRecordFiles_; }
  QMap<QString, QString> &recordResult() { return recordResult_; }

  std::shared_ptr<CameraDevice> keepCamera() { return std::static_pointer_cast<CameraDevice>(keep()); }

  // Internal steps, public for the groups and for tests.
  QCoro::Task<ClientConnectState> p2pConnect(int connectType);
  QCoro::Task<int64_t> connectByTime(int64_t handle);
  static int checkConnectType(bool destroyed, bool virtualId, const QStringList &relayFirst, int attempt,
                              const QString &clientId);
  static CameraConnectState mapConnectState(ClientConnectState state);
  // The login verdict of a status, as `connect` judges it.
  static CameraConnectState judgeLogin(const std::optional<StatusResult> &status, bool virtualId,
                                       const QString &deviceId, QString *why = nullptr);
  void setConnectState(CameraConnectState state);
  void setP2PConnectState(ClientConnectState state);
  // A plugin error during login or a write: a device still logging in gives up.
  void onPluginError();

 private:
  CameraDevice(QString deviceId, QString password);
  void start();
  QCoro::Task<CameraConnectState> _connectOnce();
  QCoro::Task<ClientConnectState> _beginConnect(int64_t handle, QString serviceParam, int connectType);
  QCoro::Task<bool> _checkOffline(int64_t handle);
  QCoro::Task<StatusCommand::Login> _login(QString password);
  QCoro::Task<> _closeStaleSession(int64_t handle);
  void _connectStateListener(ClientConnectState state);
  void _onConnectListener(ClientConnectState state);
  void _onWakeupState(std::optional<DeviceWakeupState> state);
  void _wakeBeforeAttempt();

  P2PCommand p2pCommand_{*this};
  StatusCommand status_{*this};
  VideoCommand video_{*this};
  VoiceCommand voice_{*this};
  CameraCommand camera_{*this};
  WakeupCommand wakeup_{*this};
  AICommand ai_{*this};
  QStringList cardRecordFiles_;
  QMap<QString, QString> cardTimeLineFiles_;
  QMap<QString, QString> recordResult_;

  ClientConnectState p2pConnectState_ = ClientConnectState::CONNECT_STATUS_MAX;
  std::optional<zsdk::Completer<CameraConnectState>> runningConnect_;
  // The link dropped while a connect ran: that connect starts over when it ends short.
  bool reconnectWanted_ = false;
  std::optional<zsdk::Completer<bool>> pendingConnect_;
  std::optional<zsdk::Completer<bool>> pendingDisconnect_;
  // A client_connect that answered online or not at all may have left a session up.
  bool sessionMayBeUp_ = false;

  CameraConnectState connectState_ = CameraConnectState::none;
  AppLifecycle lifecycle_ = AppLifecycle::resumed;
  bool destroyed_ = false;
  bool cancel_ = false;
  bool letGo_ = false;
  bool background_ = false;
  bool offlineKnown_ = false;
  std::unique_ptr<QTimer> wakeStatusTimer_;
  std::optional<ListenerId> connectStateListenerId_;
  std::optional<ListenerId> wakeListenerId_;
  std::optional<DeviceWakeUpServer::ListenerId> wakeServerListenerId_;
  QMetaObject::Connection lifecycleConnection_;
};
