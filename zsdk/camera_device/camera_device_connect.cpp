// The life of one camera's connection: connect and login, the reconnect after a link loss,
// disconnect and destroy.
#include "zsdk/camera_device/camera_device.h"

#include "zsdk/peer_link/peer_link_api.h"
#include "zsdk/zr_log/zr_log.h"
#include "zsdk/zsdk_settings.h"

namespace {

constexpr int kAttempts = 4;
constexpr int kLoginTries = 4;
constexpr int kConnectTimeoutMs = 20000;
constexpr int kOfflineQueryTimeoutMs = 15000;
constexpr int64_t kOfflineSeconds = 300;
constexpr int kDisconnectWaitMs = 10000;
constexpr int kRelayConnectType = 123;
constexpr int kDefaultConnectType = 126;

}  // namespace

// Attempts count from 0. For a virtual id the first two use 126, or 123 when the client id starts
// with a listed prefix; the third uses 123 and the fourth 0. Other ids use 126 on each attempt.
int CameraDevice::checkConnectType(bool destroyed, bool virtualId, const QStringList &relayFirst, int attempt,
                                   const QString &clientId) {
  if (destroyed || !virtualId) return kDefaultConnectType;
  if (attempt <= 1) {
    for (const QString &prefix : relayFirst)
      if (clientId.startsWith(prefix)) return kRelayConnectType;
    return kDefaultConnectType;
  }
  return attempt == 2 ? kRelayConnectType : 0;
}

// ONLINE gives only connecting, because the link is up but the login is still to come; connected
// comes from judgeLogin(), never from here.
CameraConnectState CameraDevice::mapConnectState(ClientConnectState state) {
  switch (state) {
    case ClientConnectState::CONNECT_STATUS_CONNECTING:
    case ClientConnectState::CONNECT_STATUS_INITIALING:
    case ClientConnectState::CONNECT_STATUS_ONLINE:
      return CameraConnectState::connecting;
    case ClientConnectState::CONNECT_STATUS_CONNECT_FAILED:
    case ClientConnectState::CONNECT_STATUS_DISCONNECT:
      return CameraConnectState::disconnect;
    case ClientConnectState::CONNECT_STATUS_CONNECT_TIMEOUT:
      return CameraConnectState::timeout;
    case ClientConnectState::CONNECT_STATUS_MAX_SESSION:
      return CameraConnectState::maxUser;
    case ClientConnectState::CONNECT_STATUS_REMOVE_CLOSE:
      return CameraConnectState::none;
    case ClientConnectState::CONNECT_STATUS_INVALID_CLIENT:
    case ClientConnectState::CONNECT_STATUS_INVALID_ID:
    case ClientConnectState::CONNECT_STATUS_OFFLINE:
    case ClientConnectState::CONNECT_STATUS_MAX:
      return CameraConnectState::offline;
  }
  return CameraConnectState::offline;
}

CameraConnectState CameraDevice::judgeLogin(const std::optional<StatusResult> &status, bool virtualId,
                                            const QString &deviceId, QString *why) {
  // A status that is not ok says nothing about the password, so it counts as a timeout; the result
  // code is read only after this check.
  if (!status || !status->ok) return CameraConnectState::timeout;
  const QString result = status->result.value_or(QString());
  if (result == QLatin1String("-4")) return CameraConnectState::illegal;
  if (result == QLatin1String("-1") || result == QLatin1String("-2") || result == QLatin1String("-3"))
    return CameraConnectState::password;
  // Any other negative result is a refusal too, not a login.
  if (const std::optional<long long> number = parseInteger(status->result); number && *number < 0) {
    if (why) *why = QString::fromUtf8("login refused with result ") + result;
    return CameraConnectState::password;
  }
  const long long users = parseInteger(status->current_users).value_or(0);
  const long long allowed = parseInteger(status->max_support_users).value_or(0);
  // A camera that is exactly full still passes: 4 users of 4 allowed is a login, 5 of 4 is
  // maxUser. A number that is missing counts as 0, so a status with neither passes too.
  if (users > allowed) return CameraConnectState::maxUser;
  // Only a virtual id is compared with the real id, and a status without a real id passes.
  if (virtualId && status->realdeviceid && *status->realdeviceid != deviceId) {
    if (why) *why = QString::fromUtf8("the virtual id resolved to another camera");
    return CameraConnectState::password;
  }
  return CameraConnectState::connected;
}

QCoro::Task<CameraConnectState> CameraDevice::connect() {
  auto self = keepCamera();
  if (destroyed_ || background_) co_return CameraConnectState::disconnect;
  if (runningConnect_) {
    // A copy shares the result but outlives runningConnect_, which is reset before the waiters
    // resume.
    const zsdk::Completer<CameraConnectState> running = *runningConnect_;
    co_return co_await running;
  }
  if (connectState_ == CameraConnectState::connected) co_return connectState_;
  zsdk::Completer<CameraConnectState> running;
  // Set before the first await, so that a second caller joins this run instead of starting its
  // own.
  runningConnect_ = running;
  CameraConnectState outcome;
  do {
    // The flag is cleared before each round, so only a drop during that round causes another. A
    // round that ends connected is final, and disconnect() ends the loop through cancel_.
    reconnectWanted_ = false;
    outcome = co_await _connectOnce();
  } while (outcome != CameraConnectState::connected && reconnectWanted_ && !cancel_ && !destroyed_ && !background_);
  reconnectWanted_ = false;
  // Cleared before the waiters hear of the outcome, so that one of them calling connect() again
  // starts a new run instead of joining a finished one.
  runningConnect_.reset();
  running.complete(outcome);
  co_return outcome;
}

QCoro::Task<CameraConnectState> CameraDevice::_connectOnce() {
  auto self = keepCamera();
  setConnectState(CameraConnectState::connecting);
  // A new connect lifts the cancel of an earlier disconnect() and the owner's earlier letGo().
  cancel_ = false;
  letGo_ = false;

  const QString clientId = co_await getClientId();
  const int64_t handle = co_await getClientPtr();
  ZRLog::file(QString::fromUtf8("id:") + deviceId() + QString::fromUtf8(" connect clientId:") + clientId +
              QString::fromUtf8(" clientPtr:") + QString::number(handle));
  if (handle == 0) {
    setConnectState(CameraConnectState::offline);
    co_return CameraConnectState::offline;
  }
  // Once a camera has been found offline, the query goes first and can spare it the whole round of
  // attempts. _checkOffline() has already set the offline state when it answers true.
  if (offlineKnown_ && co_await _checkOffline(handle)) co_return CameraConnectState::offline;
  status_.setStatusResult(status_.getStatus());
  // The listener of the previous link must go before the attempts. Left in place, it would map
  // each of their states onto the connect state and take a failed attempt's DISCONNECT for a
  // dropped link.
  if (connectStateListenerId_) {
    removeListener(*connectStateListenerId_);
    connectStateListenerId_.reset();
  }

  const QStringList relayFirst = ZsdkSettings::relayFirstPrefixes();
  for (int attempt = 0;; ++attempt) {
    // With the attempts used up or cancelled, the last P2P state decides the outcome: a final
    // CONNECT_TIMEOUT gives timeout, MAX_SESSION gives maxUser.
    if (attempt >= kAttempts || cancel_ || destroyed_) {
      const CameraConnectState mapped = mapConnectState(p2pConnectState_);
      setConnectState(mapped);
      co_return mapped;
    }
    _wakeBeforeAttempt();
    const int type = checkConnectType(destroyed_, isVirtualId(), relayFirst, attempt, clientId);
    const ClientConnectState answer = co_await p2pConnect(type);
    if (answer == ClientConnectState::CONNECT_STATUS_ONLINE) break;
    // Asked after a failed first try of type 123 and after a failed second try. A camera that has
    // been away too long then skips the remaining attempts, each of which may take the full
    // connect time-out.
    if (((attempt == 0 && type == kRelayConnectType) || attempt == 1) && co_await _checkOffline(handle))
      co_return CameraConnectState::offline;
  }

  // Added only now, behind the queued ONLINE notification, which therefore does not reach it.
  // Otherwise ONLINE would be mapped to connecting and overwrite the logging state set below.
  connectStateListenerId_ = addListener<P2PStateListener>(
      [](CameraDevice &device, ClientConnectState state) { device._connectStateListener(state); });
  p2pCommand_.setCommandListener();
  // Must be set before the login starts: onPluginError() acts only in this state, and the check
  // after the login takes any other state as a failure.
  setConnectState(CameraConnectState::logging);
  const StatusCommand::Login login = co_await _login(password());
  if (login.pluginError || connectState_ != CameraConnectState::logging) {
    // The plugin failed the login call (or the link dropped meanwhile): not logged in.
    setConnectState(CameraConnectState::disconnect);
    co_return connectState_;
  }
  QString why;
  const CameraConnectState verdict = judgeLogin(login.status, isVirtualId(), deviceId(), &why);
  if (!why.isEmpty()) ZRLog::file(QString::fromUtf8("id:") + deviceId() + QString::fromUtf8(" ") + why);
  setConnectState(verdict);
  if (verdict == CameraConnectState::connected) {
    // Connected first, so that these commands are not refused.
    wakeup_.keepAlive();
    ai_.getStatus();
    camera_.updateDateTime();
  }
  co_return connectState_;
}

void CameraDevice::_wakeBeforeAttempt() {
  DeviceWakeUpServer::getInstance().wakeup(deviceId());
  // The second wake-up is not awaited; it goes out three seconds later while the attempt is
  // already running.
  QTimer::singleShot(3000, this, [this] {
    // The owner let go of the camera meanwhile: it stays asleep.
    if (!letGo_ && !destroyed_) DeviceWakeUpServer::getInstance().wakeup(deviceId());
  });
}

QCoro::Task<ClientConnectState> CameraDevice::p2pConnect(int connectType) {
  auto self = keepCamera();
  // A call made while another runs is not joined. It gets CONNECTING at once, which the attempt
  // loop counts as not online.
  if (p2pConnectState_ == ClientConnectState::CONNECT_STATUS_CONNECTING) co_return p2pConnectState_;
  setP2PConnectState(ClientConnectState::CONNECT_STATUS_CONNECTING);
  const int64_t handle = co_await getClientPtr();
  std::optional<QString> serviceParam;
  if (handle != 0) serviceParam = co_await getServiceParam();
  // Stays the answer when there is no client handle or no service parameter, and maps to offline.
  ClientConnectState answer = ClientConnectState::CONNECT_STATUS_INVALID_CLIENT;
  if (handle != 0 && serviceParam) {
    co_await _closeStaleSession(handle);
    answer = co_await _beginConnect(handle, *serviceParam, connectType);
  }
  if (answer == ClientConnectState::CONNECT_STATUS_ONLINE) {
    // disconnect() waits on this completer, and the plugin's DISCONNECT event completes it. It
    // exists before the listener is set, so the event finds it.
    pendingDisconnect_ = zsdk::Completer<bool>();
    std::weak_ptr<P2PBasisDevice> weak = weak_from_this();
    // The callback is held outside the device, so it carries a weak pointer and does nothing once
    // the device is gone.
    PeerLinkApi::getInstance().setConnectListener(handle, [weak](ClientConnectState state) {
      if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock())) device->_onConnectListener(state);
    });
  }
  setP2PConnectState(answer);
  co_return p2pConnectState_;
}

QCoro::Task<> CameraDevice::_closeStaleSession(int64_t handle) {
  if (!sessionMayBeUp_) co_return;
  // Never two read loops on one client: whatever an earlier connect left up goes first. Its
  // events are not ours any more.
  PeerLinkApi &api = PeerLinkApi::getInstance();
  api.removeConnectListener(handle);
  sessionMayBeUp_ = false;
  co_await api.clientDisconnect(handle);
}

QCoro::Task<ClientConnectState> CameraDevice::_beginConnect(int64_t handle, QString serviceParam, int connectType) {
  // The local copy shares its state with the member. disconnect() may give up waiting and reset
  // the member, and the completion below still works.
  zsdk::Completer<bool> pending;
  pendingConnect_ = pending;
  setP2PConnectState(ClientConnectState::CONNECT_STATUS_CONNECTING);
  PeerLinkApi &api = PeerLinkApi::getInstance();
  zsdk::Completer<PeerLinkAnswer<ClientConnectState>> call;
  // Started without being awaited, so that the reply can race the time-out. The values are passed
  // as parameters, which the coroutine keeps for itself; captures would die with the temporary
  // lambda. A reply after the time-out completes a call nobody waits for any more.
  [](zsdk::Completer<PeerLinkAnswer<ClientConnectState>> call, int64_t handle, QString serviceParam,
     int connectType) -> QCoro::Task<> {
    // Resumed by the reply's delivery (or before anyone waits): the connect goes on at once.
    call.completeNow(co_await PeerLinkApi::getInstance().clientConnect(handle, serviceParam, connectType));
  }(call, handle, serviceParam, connectType);
  const std::optional<PeerLinkAnswer<ClientConnectState>> answered = co_await zsdk::waitFor(call, kConnectTimeoutMs);
  ClientConnectState state;
  if (!answered) {
    // The plugin's connect gives up too, and whatever it still brings up is closed before the
    // next connect.
    api.clientConnectBreak(handle);
    sessionMayBeUp_ = true;
    state = ClientConnectState::CONNECT_STATUS_CONNECT_TIMEOUT;
  } else if (answered->failed()) {
    // A failed call counts as a closed link, so sessionMayBeUp_ is not set for it.
    state = ClientConnectState::CONNECT_STATUS_DISCONNECT;
  } else {
    state = answered->value;
    if (state == ClientConnectState::CONNECT_STATUS_ONLINE) sessionMayBeUp_ = true;
  }
  // Waiters resume from the event loop, not inside this call. p2pConnect() has therefore set
  // pendingDisconnect_ and its listener before a waiting disconnect() goes on to close the client.
  pending.complete(true);
  co_return state;
}

void CameraDevice::_onConnectListener(ClientConnectState state) {
  setP2PConnectState(state);
  if (state != ClientConnectState::CONNECT_STATUS_DISCONNECT) return;
  // The shared pointer passed in keeps the device alive until the client has been disconnected.
  [](std::shared_ptr<CameraDevice> device) -> QCoro::Task<> {
    const int64_t handle = device->cachedClientPtr();
    device->sessionMayBeUp_ = false;
    co_await PeerLinkApi::getInstance().clientDisconnect(handle);
    // Checked after the await, as disconnect() may have timed out and reset it in the meantime.
    // Completing it here lets a waiting disconnect() finish.
    if (device->pendingDisconnect_) {
      device->pendingDisconnect_->complete(true);
      device->pendingDisconnect_.reset();
    }
  }(keepCamera());
}

void CameraDevice::_connectStateListener(ClientConnectState state) {
  setConnectState(mapConnectState(state));
  // A paused device closes its link itself and connects again on resume, so a DISCONNECT in that
  // time starts nothing.
  if (lifecycle_ != AppLifecycle::resumed || state != ClientConnectState::CONNECT_STATUS_DISCONNECT) return;
  // The owner let the camera go and closed the link itself: nothing dropped, nothing to connect.
  if (letGo_) return;
  // A connect still running (a login the drop cut short) starts over itself.
  if (runningConnect_)
    reconnectWanted_ = true;
  else
    connect();
}

QCoro::Task<int64_t> CameraDevice::connectByTime(int64_t handle) {
  auto self = keepCamera();
  const std::optional<QString> serviceParam = co_await getServiceParam();
  zsdk::Completer<int64_t> call;
  [](zsdk::Completer<int64_t> call, int64_t handle, QString serviceParam) -> QCoro::Task<> {
    const PeerLinkAnswer<int64_t> answer = co_await PeerLinkApi::getInstance().clientCheckTimeout(handle, serviceParam);
    // A failed query gives -3, as does one that outlasts the time-out below. Both are under the
    // offline limit, so a query without an answer never marks the camera offline.
    call.complete(answer.failed() ? -3 : answer.value);
  }(call, handle, serviceParam.value_or(QString()));
  co_return (co_await zsdk::waitFor(call, kOfflineQueryTimeoutMs)).value_or(-3);
}

QCoro::Task<bool> CameraDevice::_checkOffline(int64_t handle) {
  if (destroyed_) co_return false;
  const int64_t seconds = co_await connectByTime(handle);
  // The limit itself still counts as reachable: 300 seconds lets the attempts go on, 301 ends the
  // connect as offline.
  if (seconds <= kOfflineSeconds) co_return false;
  offlineKnown_ = true;
  setConnectState(CameraConnectState::offline);
  co_return true;
}

QCoro::Task<StatusCommand::Login> CameraDevice::_login(QString password) {
  const QString user = QString::fromUtf8("admin&userId=") + QString::number(0);
  StatusCommand::Login last;
  for (int i = 0; i < kLoginTries && !cancel_ && !destroyed_; ++i) {
    last = co_await status_.login(user, password);
    // Only a status that is missing or not ok is tried again. A wrong password comes back in an ok
    // status and is left to judgeLogin(), so it is not sent four times.
    if (last.pluginError || (last.status && last.status->ok)) break;
  }
  co_return last;
}

QCoro::Task<bool> CameraDevice::disconnect() {
  auto self = keepCamera();
  // Set before the first await, so that a running connect stops at its next attempt or login try
  // and does not start over.
  cancel_ = true;
  if (destroyed_) co_return true;
  const int64_t handle = co_await getClientPtr();
  PeerLinkApi &api = PeerLinkApi::getInstance();
  // Breaks off a client connect still in progress, so that the wait below is usually short.
  api.clientConnectBreak(handle);
  bool result = false;
  // _beginConnect() leaves the completer in place when it is done, so after a finished connect
  // this wait ends almost at once.
  if (pendingConnect_) {
    result = (co_await zsdk::waitFor(*pendingConnect_, kDisconnectWaitMs)).value_or(false);
    pendingConnect_.reset();
  }
  const PeerLinkAnswer<bool> closed = co_await api.clientDisconnect(handle);
  result = !closed.failed() && closed.value;
  // When the close fails, the listener and sessionMayBeUp_ stay as they are, and the next connect
  // closes the leftover session first.
  if (result) {
    sessionMayBeUp_ = false;
    if (pendingDisconnect_) {
      // The client's answer is not enough: the DISCONNECT event must follow within ten seconds, or
      // the result is false.
      result = (co_await zsdk::waitFor(*pendingDisconnect_, kDisconnectWaitMs)).value_or(false);
      pendingDisconnect_.reset();
    }
    // Removed only after the wait, since this listener brings the event that ends it.
    api.removeConnectListener(handle);
  }
  co_return result;
}

QCoro::Task<bool> CameraDevice::letGo() {
  auto self = keepCamera();
  // Set before the link closes, because the DISCONNECT event can arrive while disconnect() is
  // still waiting and must already find it.
  letGo_ = true;
  co_return co_await disconnect();
}

QCoro::Task<> CameraDevice::deviceDestroy() {
  auto self = keepCamera();
  if (destroyed_) co_return;
  // Set before any await, so that a second destroy returns at once and connect() refuses from here
  // on.
  destroyed_ = true;
  QObject::disconnect(lifecycleConnection_);
  co_await disconnect();
  if (connectStateListenerId_) {
    removeListener(*connectStateListenerId_);
    connectStateListenerId_.reset();
  }
  p2pCommand_.removeCommandListener();

  wakeup_.cancelKeepAlive();
  DeviceWakeUpServer &wakeServer = DeviceWakeUpServer::getInstance();
  if (wakeServerListenerId_) {
    wakeServer.removeListener(deviceId(), *wakeServerListenerId_);
    wakeServerListenerId_.reset();
  }
  wakeServer.removeAutoWakeup(deviceId());

  // Comes after the steps that still use the bus; whatever is queued is dropped and later state
  // changes reach no listener.
  cleanListener();
  // Not awaited: the client goes once a handle being made is there.
  [](std::shared_ptr<CameraDevice> device) -> QCoro::Task<> {
    // The coroutine holds the device itself, so the client and the folder are still cleaned up
    // when the owner drops its pointer right after the destroy.
    const int64_t handle = co_await device->settledClientPtr();
    PeerLinkApi::getInstance().clientDestroy(handle);
    device->deleteOwnDeviceDirectory();
  }(self);
}
