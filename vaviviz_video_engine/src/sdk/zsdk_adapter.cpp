/*
 * Drives cameras by integer key: CameraDevice holds the link to the camera, and the DeckPlayer
 * singleton plays the streams in a wall of positions. createDevice makes an entry, connect logs it
 * in and startLive hands its client handle to the player; quitLivePlay, disconnect and
 * destroyDevice undo these in turn. _devices leads from a key to its state, and _clientKeys from
 * the handle in a player event back to the key. Events and polled statistics leave through _emit.
 * Much of this is coroutines, so state may change at a co_await, and a weak copy of _life tells
 * whether the adapter still exists afterwards. initialize comes before playing, dispose at the
 * end.
 */
#include "sdk/zsdk_adapter.h"

#include "core/errors.h"
#include "zsdk/camera_device/camera_device.h"
#include "zsdk/deck_player/deck_player.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <set>
#include <utility>

namespace sdk {

namespace {

// Everything here plays in the media plugin's live mode.
constexpr int kLive = 0;
constexpr int kStatsPeriodMs = 1000;

DeckPlayer &_player() { return DeckPlayer::instance(); }

// Lets a coroutine run on its own; QCoro frees its frame when it ends.
void _detach(QCoro::Task<> task) { (void)task; }

VideoResolution _resolutionOf(Quality quality) {
  switch (quality) {
    case Quality::low:
      return VideoResolution::low;
    case Quality::high:
      return VideoResolution::high;
    case Quality::general:
      break;
  }
  return VideoResolution::general;
}

// Accepts the two signed integer types and nothing else, so a bool, an unsigned value or a numeric
// string does not pass as a handle or a statistic.
bool _isInteger(const QVariant &value) {
  return value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong;
}

bool _isNumber(const QVariant &value) { return _isInteger(value) || value.typeId() == QMetaType::Double; }

// The first of `keys` whose value is a number.
std::optional<double> _number(const QVariantMap &map, std::initializer_list<const char *> keys) {
  // The order of the keys is their precedence. A key whose value is not a number is passed over:
  // with fps "25" as text and frameRate 25, the second one supplies the result.
  for (const char *key : keys) {
    const QVariant value = map.value(QLatin1String(key));
    if (_isNumber(value)) return value.toDouble();
  }
  return std::nullopt;
}

QString _describe(const std::optional<QVariantMap> &answer) {
  if (!answer) return QStringLiteral("nothing");
  return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(*answer)).toJson(QJsonDocument::Compact));
}

// A swap answer counts unless its verdict is false.
bool _swapAccepted(const QVariantMap &answer) {
  // The first key with a non-null value settles the matter and later keys are not read: success
  // true with ok false is accepted. A number is not a verdict either, so result 0 counts as
  // accepted.
  for (const char *key : {"success", "ok", "result"}) {
    const QVariant value = answer.value(QLatin1String(key));
    if (value.isNull()) continue;
    return !(value.typeId() == QMetaType::Bool && !value.toBool());
  }
  return true;
}

}  // namespace

// State of one camera. Coroutines hold it by shared_ptr across their waits, so it outlives its
// removal from _devices until the last of them ends.
struct ZsdkAdapter::_Dev {
  std::shared_ptr<CameraDevice> device;
  // Empty until a handle has been obtained. It can also hold 0, which startLive refuses and which
  // is not entered in _clientKeys.
  std::optional<int64_t> client;
  // Stays -1 until the first startLive, which tells quitLivePlay that there is no position to
  // release.
  int position = -1;
  bool playing = false;
  bool loginReached = false;
  // True from a successful connect until the link drops or disconnect is called; a state notice is
  // reported as a lost link only while this is set.
  bool linked = false;
  bool audioOn = false;
  std::optional<PtzAction> lastDirection;
  // Counted here from 1 and not read back from the camera; ptz changes it after the camera has
  // accepted the new level.
  int zoom = 1;
  std::optional<BasisDevice::ListenerId> stateListener;
};

ZsdkAdapter::ZsdkAdapter(int capacity, std::function<void(int)> sceneCallback, bool seamless, double devicePixelRatio,
                         LogFn log)
    : _seamless(seamless),
      _capacity(capacity),
      _sceneCallback(std::move(sceneCallback)),
      _devicePixelRatio(devicePixelRatio),
      _log(std::move(log)) {}

// Unregistering the scenes takes awaited player calls, which a destructor cannot make, so dispose
// has to finish before this runs.
ZsdkAdapter::~ZsdkAdapter() = default;

std::shared_ptr<ZsdkAdapter::_Dev> ZsdkAdapter::_dev(int key) const {
  const auto it = _devices.find(key);
  return it == _devices.end() ? nullptr : it->second;
}

// The timer is given no context object that would cancel it, so the weak life token is what keeps
// a late shot from reaching a destroyed adapter.
void ZsdkAdapter::_emit(SdkEvent event) {
  // Listeners run after the emitting code has finished.
  QTimer::singleShot(0, [this, life = std::weak_ptr<int>(_life), event = std::move(event)] {
    if (!life.expired()) _events.publish(event);
  });
}

Subscription ZsdkAdapter::listen(std::function<void(const SdkEvent &)> listener) {
  return _events.listen(std::move(listener));
}

// ---- scene ----------------------------------------------------------------------------------

QCoro::Task<> ZsdkAdapter::initialize(Layout layout) {
  // Copied into the coroutine frame before the first wait: afterwards the adapter may be gone, and
  // this can be asked without touching any member.
  const std::weak_ptr<int> life = _life;
  const QString directory = QCoreApplication::applicationDirPath();
  const std::optional<bool> ready = co_await _player().initialOBS(directory, _devicePixelRatio, _capacity);
  // An absent answer counts as a failure too, since an empty optional differs from true.
  if (ready != true) throw StateError("initialOBS failed");
  const QVariantMap info{{QStringLiteral("id"), QStringLiteral("tarnwick-station-video-engine")},
                         {QStringLiteral("company_name"), QStringLiteral("Tarnwick")},
                         {QStringLiteral("product_name"), QStringLiteral("Vaviviz")}};
  co_await _player().updateUserInfo(info);
  if (life.expired()) co_return;
  _playerEvents = _player().liveEvents(
      [this, life](const QVariant &event) {
        if (!life.expired()) _onPlayerEvent(event);
      },
      [this, life](const DeckPlayerError &error) {
        if (life.expired()) return;
        _log(QStringLiteral("player event channel failed: ") + failureName(std::make_exception_ptr(error)));
        // A broken channel means play events can no longer arrive, so listeners are told with a
        // fatal event instead of being left waiting.
        _emit(SdkFatal{});
      });
  co_await _player().updateCurrMode(kLive);
  if (life.expired()) co_return;
  co_await setLayout(layout);
  if (life.expired()) co_return;
  // Started last, so a failure or a destroyed adapter in the steps above leaves no polling behind.
  _statsTimer = std::make_unique<QTimer>();
  _statsTimer->setInterval(kStatsPeriodMs);
  // Capturing this without the life token is enough here, because the adapter owns the timer and
  // the connection ends with it.
  QObject::connect(_statsTimer.get(), &QTimer::timeout, [this] { _pollStats(); });
  _statsTimer->start();
}

QCoro::Task<> ZsdkAdapter::setLayout(Layout layout) {
  const std::weak_ptr<int> life = _life;
  const int type = layout.nativeType();
  const bool set = co_await _player().setLayoutType(kLive, type);
  if (!set) throw StateError("setLayoutType refused");
  if (life.expired()) co_return;
  // The compositor renders every page it has shown until a registration of an existing page
  // makes that one the only page shown; without that call each layout visited keeps rendering
  // the whole wall in every frame. So a cached page is registered again (the same id comes
  // back), and a new page once more when an earlier one may still be shown.
  const bool cached = _sceneIds.contains(type);
  // Visiting type 1, then 4, then 1 again makes one, two and one registrations: the first has no
  // earlier page, the second is new beside a shown one, and the third is cached.
  const bool othersShown = !cached && !_sceneIds.empty();
  int64_t scene = co_await _player().renderRegisterScene2(kLive, type);
  // Thrown before _sceneIds is touched, so a failed page is not taken for a cached one at the next
  // attempt.
  if (scene < 0) throw StateError("renderRegisterScene2 failed");
  if (life.expired()) co_return;
  if (othersShown) {
    scene = co_await _player().renderRegisterScene2(kLive, type);
    if (scene < 0) throw StateError("renderRegisterScene2 failed");
    if (life.expired()) co_return;
  }
  _sceneIds[type] = scene;
  // Called on a return to a known layout as well, because the page shown has changed even though
  // its id has not.
  if (_sceneCallback) _sceneCallback(int(scene));
}

// ---- devices --------------------------------------------------------------------------------

QCoro::Task<> ZsdkAdapter::createDevice(int key, QString deviceId, Secret password) {
  const std::weak_ptr<int> life = _life;
  auto dev = std::make_shared<_Dev>();
  dev->device = CameraDevice::create(deviceId, password.reveal());
  // Done before the first co_await, because the parameter lives in the coroutine frame for as long
  // as the coroutine does.
  password.wipe();
  // Entered before the handle is known, so that a connect for this key can find the device while
  // the wait below is still going on.
  _devices[key] = dev;
  const int64_t handle = co_await dev->device->getClientPtr();
  // Comparing the entry itself, and not just the presence of the key, also catches a key that was
  // destroyed and created again during the wait. The old handle must not be mapped to the new
  // device.
  if (life.expired() || _dev(key) != dev) co_return;
  dev->client = handle;
  if (handle != 0) _clientKeys[handle] = key;
}

QCoro::Task<ConnectOutcome> ZsdkAdapter::connect(int key, std::function<void()> onLogin) {
  auto dev = _dev(key);
  if (!dev) co_return ConnectOutcome::p2pTimeout;
  const std::weak_ptr<int> life = _life;
  // Held weakly because the entry owns the device and the device keeps the listener; a strong
  // pointer in the listener would close a cycle and none of them would be freed.
  const std::weak_ptr<_Dev> weakDev = dev;
  // A repeated connect replaces the earlier listener, so one state change is not handled twice.
  if (dev->stateListener) dev->device->removeListener(*dev->stateListener);
  dev->stateListener = dev->device->addListener<CameraDevice::ConnectStateListener>(
      [this, life, weakDev, key, onLogin](CameraDevice &, CameraConnectState state) {
        const auto d = weakDev.lock();
        if (life.expired() || !d) return;
        if (state == CameraConnectState::logging && !d->loginReached) {
          d->loginReached = true;
          if (onLogin) onLogin();
        }
        // The state is read when the notice is handled: a device that already began to connect
        // again by itself (after a camera's restart) shows connecting or logging by then.
        if (d->linked && state != CameraConnectState::connected) {
          // Cleared before the event goes out, so a drop that passes through several states, such
          // as offline, connecting and logging, is reported once. The next successful connect arms
          // it again.
          d->linked = false;
          _emit(SdkLinkLost{key});
        }
      });
  // A shared copy in the frame keeps the device alive through the wait, even if destroyDevice
  // removes the entry meanwhile.
  const std::shared_ptr<CameraDevice> device = dev->device;
  const CameraConnectState state = co_await device->connect();
  if (life.expired()) co_return ConnectOutcome::p2pTimeout;
  switch (state) {
    case CameraConnectState::connected: {
      dev->linked = true;
      // The handle is taken again after login, so play uses the client that is actually connected.
      // A zero leaves the earlier handle in place, and an entry no longer under its key is not
      // mapped.
      const int64_t handle = device->cachedClientPtr();
      if (handle != 0 && _dev(key) == dev) {
        dev->client = handle;
        _clientKeys[handle] = key;
      }
      co_return ConnectOutcome::loggedIn;
    }
    case CameraConnectState::password:
      co_return ConnectOutcome::loginRejected;
    case CameraConnectState::maxUser:
      co_return ConnectOutcome::maxUsers;
    case CameraConnectState::offline:
      co_return ConnectOutcome::p2pOffline;
    case CameraConnectState::illegal:
      co_return ConnectOutcome::illegalDevice;
    default:
      break;
  }
  // For the remaining states the logging notice draws the line: once it was seen, the peer was
  // reached and the login ran out; otherwise the peer was not reached.
  co_return dev->loginReached ? ConnectOutcome::loginTimeout : ConnectOutcome::p2pTimeout;
}

QCoro::Task<bool> ZsdkAdapter::startLive(int key, int position, Quality quality) {
  auto dev = _dev(key);
  if (!dev) co_return false;
  const std::weak_ptr<int> life = _life;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const bool streaming = co_await device->video().startStream(_resolutionOf(quality));
  if (!streaming || life.expired()) co_return false;
  if (!dev->client || *dev->client == 0) co_return false;
  const int64_t handle = *dev->client;
  // Set before the player is asked, so a quitLivePlay that comes during the waits below finds
  // something to stop. Both stay set when livePlay answers false, and the position can still be
  // released.
  dev->position = position;
  dev->playing = true;
  // The media plugin makes its device for the handle here.
  const QVariantMap info{{QStringLiteral("id"), device->deviceId()}};
  co_await _player().updateDeviceInfo(handle, info);
  const QList<int> positions{position};
  const std::optional<bool> live = co_await _player().livePlay(handle, positions);
  // The device may have been destroyed during the waits. Otherwise it is kept awake whatever
  // livePlay answered, until disconnect cancels that.
  if (!device->destroyed()) device->wakeup().keepAlive();
  co_return live.value_or(false);
}

QCoro::Task<> ZsdkAdapter::quitLivePlay(int key) {
  auto dev = _dev(key);
  if (!dev || !dev->client || !dev->playing) co_return;
  const int64_t handle = *dev->client;
  // Cleared before the first wait, so a second call returns at once and the statistics poll passes
  // this device over.
  dev->playing = false;
  co_await _player().quitLivePlay(handle);
  // Only the player's sound is switched off here; the request that stops the camera's sound stream
  // is made in audio.
  if (dev->audioOn) {
    dev->audioOn = false;
    co_await _player().switchAudio(handle, kLive, false);
  }
  if (dev->position >= 0) co_await _player().releaseVideoSourceAtPosition(kLive, dev->position);
}

QCoro::Task<> ZsdkAdapter::disconnect(int key) {
  auto dev = _dev(key);
  if (!dev) co_return;
  // The flag and the listener go before the link is let go, so a wanted disconnect is not reported
  // as a lost link. The entry stays in _devices and can be connected again.
  dev->linked = false;
  if (dev->stateListener) {
    dev->device->removeListener(*dev->stateListener);
    dev->stateListener.reset();
  }
  const std::shared_ptr<CameraDevice> device = dev->device;
  device->wakeup().cancelKeepAlive();
  co_await device->letGo();
}

QCoro::Task<> ZsdkAdapter::destroyDevice(int key) {
  const auto it = _devices.find(key);
  if (it == _devices.end()) co_return;
  const std::shared_ptr<_Dev> dev = it->second;
  // Removed before the waits, so later calls no longer find the device and a createDevice still
  // waiting for its handle gives up. Play is not stopped here: quitLivePlay needs the entry and so
  // has to come earlier.
  _devices.erase(it);
  if (dev->client) {
    // The mapping is erased only if it still names this key, since the same handle may by now have
    // been entered for another device.
    if (const auto mapped = _clientKeys.find(*dev->client); mapped != _clientKeys.end() && mapped->second == key)
      _clientKeys.erase(mapped);
  }
  // Forgotten while the client still exists: once destroyed, its handle (an address) may name
  // another device's new client.
  if (dev->client) _player().forgetClient(*dev->client);
  const std::shared_ptr<CameraDevice> device = dev->device;
  // The device leaves its wake-status polling to its owner.
  device->cancelWakeStatusTimer();
  co_await device->deviceDestroy();
}

QCoro::Task<bool> ZsdkAdapter::move(int key, int from, int to) {
  auto dev = _dev(key);
  if (!dev || !dev->client || !dev->playing) co_return false;
  const int64_t handle = *dev->client;
  const QString swap = QStringLiteral("swap %1>%2").arg(from).arg(to);
  if (_seamless) {
    const std::optional<QVariantMap> answer = co_await _player().swapPlaybackSlots(kLive, from, to);
    _log(swap + QStringLiteral(" answered ") + _describe(answer));
    bool moved = false;
    if (!answer) {
      // A plugin without the swap still switches the two positions.
      moved = co_await _player().switchPosition(kLive, from, to);
    } else {
      moved = _swapAccepted(*answer);
    }
    // A refused swap, or a switchPosition that answered false, falls through to the stop and start
    // below.
    if (moved) {
      dev->position = to;
      co_return true;
    }
    _log(swap + QStringLiteral(" refused; moving the slow way"));
  }
  // The slow way: stop here, start there. The camera's sound stream is left as it is.
  const bool audioWasOn = dev->audioOn;
  co_await _player().quitLivePlay(handle);
  co_await _player().releaseVideoSourceAtPosition(kLive, from);
  // Recorded before play starts again, because the old position has been released; if livePlay
  // fails, a later quitLivePlay releases the new one.
  dev->position = to;
  const QList<int> positions{to};
  const std::optional<bool> live = co_await _player().livePlay(handle, positions);
  const bool ok = live.value_or(false);
  // Stopping play ended the sound on the player's side, so it is switched on for the new play, and
  // only if that play began.
  if (ok && audioWasOn) co_await _player().switchAudio(handle, kLive, true);
  co_return ok;
}

// ---- camera controls ------------------------------------------------------------------------

QCoro::Task<bool> ZsdkAdapter::setQuality(int key, Quality quality) {
  auto dev = _dev(key);
  if (!dev) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const bool changed = co_await device->video().changeResolution(_resolutionOf(quality));
  co_return changed;
}

QCoro::Task<bool> ZsdkAdapter::audio(int key, bool listen, bool talk) {
  auto dev = _dev(key);
  if (!dev || !dev->client) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const int64_t handle = *dev->client;
  bool ok = true;
  // Both arguments are wanted states, not toggles. An unchanged listen skips this block, while
  // talk is sent on each call.
  if (listen != dev->audioOn) {
    // The flag follows the request even when a step failed: a repeat asks nothing again.
    dev->audioOn = listen;
    if (listen) {
      // The camera's stream starts before the player is switched on, and stopping runs the other
      // way round. A failed step does not end the sequence; it only turns the result to false.
      if (!co_await device->voice().startSoundStream()) ok = false;
      if (co_await _player().switchAudio(handle, kLive, true) != true) ok = false;
    } else {
      if (co_await _player().switchAudio(handle, kLive, false) != true) ok = false;
      if (!co_await device->voice().stopSoundStream()) ok = false;
    }
  }
  // Talk is the media plugin's alone: no request to the camera.
  if (co_await _player().switchInputAudio(handle, talk) != true) ok = false;
  co_return ok;
}

QCoro::Task<bool> ZsdkAdapter::snapshot(int key, QString path) {
  auto dev = _dev(key);
  if (!dev || !dev->client || !dev->playing) co_return false;
  const std::optional<bool> taken = co_await _player().snapshot(*dev->client, kLive, path);
  co_return taken.value_or(false);
}

QCoro::Task<bool> ZsdkAdapter::record(int key, int maxSeconds, bool on) {
  auto dev = _dev(key);
  if (!dev || !dev->client || !dev->playing) co_return false;
  const std::optional<bool> switched = co_await _player().switchRecordLive(*dev->client, on, maxSeconds);
  co_return switched.value_or(false);
}

QCoro::Task<bool> ZsdkAdapter::ptz(int key, PtzAction action) {
  auto dev = _dev(key);
  if (!dev) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const CameraFeatures &features = device->camera().features();
  if (action == PtzAction::zoomIn || action == PtzAction::zoomOut) {
    const std::optional<StatusResult> &status = device->status().getStatus();
    // A missing status or unreadable text becomes 0, which the next check treats as no zoom. That
    // check also guarantees a valid range for the clamp.
    const long long largest = status ? parseInteger(status->MaxZoomMultiple).value_or(0) : 0;
    if (!features.multipleZoom || largest <= 1) throw UnsupportedError("no optical zoom");
    // With a largest level of 4, zooming in from 4 gives 5 and is held at 4, and zooming out from
    // 1 gives 0 and is held at 1. The command is sent even when the level does not change.
    const int level = int(std::clamp<long long>(dev->zoom + (action == PtzAction::zoomIn ? 1 : -1), 1, largest));
    const bool zoomed = co_await features.multipleZoom->multipleZoomCommand(level);
    if (zoomed) dev->zoom = level;
    co_return zoomed;
  }
  MotorCommand *motor = features.motor.get();
  if (!motor) throw UnsupportedError("no motor");
  switch (action) {
    case PtzAction::up:
      // Noted before the command is awaited, so a stop that arrives in the meantime already knows
      // which direction to end.
      dev->lastDirection = action;
      co_return co_await motor->startUp();
    case PtzAction::down:
      dev->lastDirection = action;
      co_return co_await motor->startDown();
    case PtzAction::left:
      dev->lastDirection = action;
      co_return co_await motor->startLeft();
    case PtzAction::right:
      dev->lastDirection = action;
      co_return co_await motor->startRight();
    default:
      break;
  }
  // Reading the direction also clears it, so a second stop in a row takes the branch that stops
  // both axes.
  const std::optional<PtzAction> last = std::exchange(dev->lastDirection, std::nullopt);
  if (!last) {
    // No pan before it: stop both axes.
    const bool vertical = co_await motor->stopUp();
    const bool horizontal = co_await motor->stopLeft();
    // Both stops are awaited before their results are combined; with the awaits inside the && a
    // failed first stop would skip the second.
    co_return vertical &&horizontal;
  }
  switch (*last) {
    case PtzAction::up:
      co_return co_await motor->stopUp();
    case PtzAction::down:
      co_return co_await motor->stopDown();
    case PtzAction::left:
      co_return co_await motor->stopLeft();
    // Only the four pan directions are ever stored, so what is left here is right.
    default:
      co_return co_await motor->stopRight();
  }
}

// ---- camera information and settings ----------------------------------------------------------

std::shared_ptr<ZsdkAdapter::_Dev> ZsdkAdapter::_deviceOf(const QString &deviceId) const {
  // Searches by device id in key order; if two entries share an id, the one with the lower key is
  // found.
  for (const auto &[key, dev] : _devices)
    if (dev->device->deviceId() == deviceId) return dev;
  return nullptr;
}

ZsdkAdapter::CameraInfoList ZsdkAdapter::infoOf(const QString &deviceId) const {
  CameraInfoList info;
  const auto dev = _deviceOf(deviceId);
  if (!dev) return info;
  // Reads the status the device already holds and asks the camera nothing, so the list is empty as
  // long as there is none.
  const std::optional<StatusResult> &status = dev->device->status().getStatus();
  if (!status) return info;
  auto put = [&info](const char *key, const std::optional<QString> &value) {
    // Absent and empty values are left out, so a missing key means unknown and not zero or no.
    if (value && !value->isEmpty()) info.append({QLatin1String(key), *value});
  };
  put("firmware", status->sys_ver);
  put("battery", status->batteryRate);
  put("charging", status->isCharge);
  put("card", status->record_sd_status);
  put("cardTotalMb", status->sdtotal);
  put("cardFreeMb", status->sdfree);
  put("viewers", status->current_users);
  put("motor", status->haveMotor);
  put("mic", status->haveMic);
  put("speaker", status->haveHorn);
  // The same condition under which ptz accepts a zoom step: a largest level of at least 2 and the
  // zoom command present.
  if (parseInteger(status->MaxZoomMultiple).value_or(0) >= 2 && dev->device->camera().features().multipleZoom)
    info.append({QStringLiteral("opticalZoom"), QStringLiteral("1")});
  return info;
}

namespace {

// Chooses between the two sets of night commands in settingsOf and setNight. Without a status the
// camera counts as having no full colour mode.
bool _fullColour(CameraDevice &device) {
  const std::optional<StatusResult> &status = device.status().getStatus();
  return status && status->support_full_color_night_vision_mode == QStringLiteral("1");
}

}  // namespace

QCoro::Task<QMap<QString, QString>> ZsdkAdapter::settingsOf(QString deviceId) {
  QMap<QString, QString> settings;
  const auto dev = _deviceOf(deviceId);
  if (!dev) co_return settings;
  const std::shared_ptr<CameraDevice> device = dev->device;
  // The values read below come from this request, so a failure returns an empty map instead of
  // older settings.
  if (!co_await device->video().getCameraParams()) co_return settings;
  const VideoCommand &video = device->video();
  const bool fullColour = _fullColour(*device);
  QString night;
  if (fullColour) {
    static const char *const modes[] = {"infrared", "colour", "smart"};
    // A mode outside 0 to 2 would read past the table; it leaves the name empty, and then the
    // night entry is omitted.
    if (video.nightVisionMode() >= 0 && video.nightVisionMode() <= 2)
      night = QLatin1String(modes[video.nightVisionMode()]);
  } else if (video.ircut() == 1) {
    night = QStringLiteral("smart");
  } else if (video.ircut() == 2) {
    night = QStringLiteral("infrared");
  }
  // Written as the number that setFlip takes as its index, so the value can be sent back
  // unchanged.
  settings.insert(QStringLiteral("flip"), QString::number(int(video.direction())));
  settings.insert(QStringLiteral("stamp"),
                  video.showTime().value_or(0) != 0 ? QStringLiteral("1") : QStringLiteral("0"));
  if (!night.isEmpty()) settings.insert(QStringLiteral("night"), night);
  if (fullColour) settings.insert(QStringLiteral("colourNight"), QStringLiteral("1"));
  co_return settings;
}

// Colour takes precedence over smart and is refused without full colour support. The numbers sent
// mirror those settingsOf reads: infrared 0, colour 1 and smart 2 with full colour, otherwise
// smart 1 and infrared 2.
QCoro::Task<bool> ZsdkAdapter::setNight(QString deviceId, bool colour, bool smart) {
  const auto dev = _deviceOf(deviceId);
  if (!dev) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const bool fullColour = _fullColour(*device);
  if (colour && !fullColour) co_return false;
  bool set = false;
  if (colour)
    set = co_await device->video().fullColorChangeNightVision(1);
  else if (fullColour)
    set = co_await device->video().fullColorChangeNightVision(smart ? 2 : 0);
  else
    set = co_await device->video().changeNightVision(smart ? 1 : 2);
  co_return set;
}

QCoro::Task<bool> ZsdkAdapter::setStamp(QString deviceId, bool on) {
  const auto dev = _deviceOf(deviceId);
  if (!dev) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const bool set = co_await device->video().changeShowTime(on ? 1 : 0);
  co_return set;
}

QCoro::Task<bool> ZsdkAdapter::setFlip(QString deviceId, int index) {
  const auto dev = _deviceOf(deviceId);
  // The range is checked first because the cast to VideoDirection below would accept any number.
  if (!dev || index < 0 || index > 3) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const bool set = co_await device->video().changeDirection(VideoDirection(index));
  co_return set;
}

QCoro::Task<bool> ZsdkAdapter::formatCard(QString deviceId) {
  const auto dev = _deviceOf(deviceId);
  if (!dev) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  const bool formatted = co_await device->camera().formatSD();
  co_return formatted;
}

QCoro::Task<bool> ZsdkAdapter::restart(QString deviceId) {
  const auto dev = _deviceOf(deviceId);
  if (!dev) co_return false;
  const std::shared_ptr<CameraDevice> device = dev->device;
  // The linked flag is left set, so the drop that a reboot brings is reported as a lost link.
  const bool rebooted = co_await device->camera().reboot();
  co_return rebooted;
}

// ---- events ---------------------------------------------------------------------------------

void ZsdkAdapter::_onPlayerEvent(const QVariant &event) {
  // An event is a list with the handle first and the name second: [4096, "LivePlayOK"], with 4096
  // mapped to key 3, becomes SdkLivePlayOk for 3. Other shapes and names are ignored.
  if (event.typeId() != QMetaType::QVariantList) return;
  const QVariantList list = event.toList();
  if (list.size() <= 1 || !_isInteger(list[0]) || list[1].typeId() != QMetaType::QString) return;
  const auto mapped = _clientKeys.find(list[0].toLongLong());
  // A late event for a device already destroyed ends here, because destroyDevice has removed its
  // handle.
  if (mapped == _clientKeys.end()) return;
  const int key = mapped->second;
  const QString name = list[1].toString();
  if (name == QLatin1String("LivePlayOK"))
    _emit(SdkLivePlayOk{key});
  else if (name == QLatin1String("livePlayBreakDown"))
    _emit(SdkPlayBreakDown{key});
}

std::optional<SdkStats> ZsdkAdapter::statsOf(int key, const QVariantMap &state) {
  const auto fps = _number(state, {"fps", "frameRate"});
  const auto kbps = _number(state, {"kbps", "bitrate", "velocity"});
  const auto width = _number(state, {"width", "videoWidth"});
  const auto height = _number(state, {"height", "videoHeight"});
  // All four values are needed or there is no result. A state with frameRate 15, velocity 512.5,
  // width 1920 and height 1080 gives 15, 512.5, 1920 and 1080.
  if (!fps || !kbps || !width || !height) return std::nullopt;
  return SdkStats{key, *fps, *kbps, int(*width), int(*height)};
}

void ZsdkAdapter::_pollStats() {
  // Each poll runs on its own; a slow answer does not hold the next one back.
  _detach(_queryStats(_devices));
}

// The map is taken by value, since createDevice and destroyDevice may change _devices while an
// answer is awaited; the copy keeps the loop valid and its entries alive.
QCoro::Task<> ZsdkAdapter::_queryStats(std::map<int, std::shared_ptr<_Dev>> devices) {
  const std::weak_ptr<int> life = _life;
  for (const auto &[key, dev] : devices) {
    if (life.expired()) co_return;
    // Read when the loop reaches the device, so one that stopped playing while an earlier answer
    // was awaited is skipped.
    if (!dev->playing || !dev->client) continue;
    const int64_t handle = *dev->client;
    // A failed query is logged and the loop goes on to the next device. The task is detached, so
    // nobody would receive an exception from it.
    std::exception_ptr failure;
    try {
      const std::optional<QVariantMap> state = co_await _player().queryPlaybackState(handle, kLive);
      if (life.expired()) co_return;
      if (!state) continue;
      if (auto stats = statsOf(key, *state)) _emit(*stats);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !life.expired()) _log(QStringLiteral("stats query failed: ") + failureName(failure));
  }
}

QCoro::Task<> ZsdkAdapter::dispose() {
  // The timer and the player subscription go first, so no new poll or player event starts while
  // the scenes are being released.
  _statsTimer.reset();
  _playerEvents.reset();
  // The compositor would go on rendering the wall's scenes for nobody.
  const std::weak_ptr<int> life = _life;
  // Emptied before the first wait, so a second dispose does not unregister the same scenes again.
  const std::map<int, int64_t> scenes = std::exchange(_sceneIds, {});
  std::set<int64_t> released;
  for (const auto &[type, scene] : scenes) {
    // Layout types may share a scene id: with types 1 and 4 on scene 7 and type 9 on scene 8,
    // scenes 7 and 8 are unregistered once each.
    if (!released.insert(scene).second) continue;
    std::exception_ptr failure;
    std::optional<bool> gone;
    try {
      QCoro::Task<std::optional<bool>> unregistering = _player().unRenderRegisterScene(scene);
      gone = co_await unregistering;
    } catch (...) {
      failure = std::current_exception();
    }
    // Checked before either outcome is logged, because _log is a member and may have gone with the
    // adapter. A failure with one scene does not keep the others from being released.
    if (life.expired()) co_return;
    if (failure)
      _log(QStringLiteral("unRenderRegisterScene failed: ") + failureName(failure));
    else if (gone != true)
      _log(QStringLiteral("scene %1 was not unregistered").arg(scene));
  }
  // Nothing draws the wall now: the compositor lets its scenes and position sources go too (once
  // the wall's devices are gone), and makes them again at the next start.
  std::exception_ptr failure;
  std::optional<bool> let;
  try {
    QCoro::Task<std::optional<bool>> releasing = _player().releaseScenes();
    let = co_await releasing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return;
  if (failure)
    _log(QStringLiteral("releaseScenes failed: ") + failureName(failure));
  else if (let != true)
    _log(QStringLiteral("the compositor kept its scenes"));
}

}  // namespace sdk
