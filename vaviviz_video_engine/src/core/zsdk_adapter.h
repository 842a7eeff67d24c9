#pragma once
// The engine's only port onto the cameras. The engine addresses every opened camera by a device
// key it hands out (from 1, never reused); the adapter maps its devices and client handles to
// those keys. Every operation runs on the application's event loop; the engine chains the device
// operations of one key, so two of them never overlap for one key (a connect in progress does
// overlap a later disconnect, which interrupts it).
#include "core/broadcast.h"
#include "core/layout.h"
#include "core/protocol.h"
#include "core/secret.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

// How one connect and login ended.
enum class ConnectOutcome {
  loggedIn,
  p2pOffline,
  p2pTimeout,
  loginRejected,
  illegalDevice,
  loginTimeout,
  maxUsers,
};
QString nameOf(ConnectOutcome outcome);

// What the adapter reports, each for one device key. A keyless SdkFatal means the media plugin's
// live event channel failed.
struct SdkFatal {
  std::optional<int> key;
};
struct SdkStats {
  std::optional<int> key;
  double fps = 0;
  double kbps = 0;
  int width = 0;
  int height = 0;
};
struct SdkLinkLost {
  std::optional<int> key;
};
struct SdkPlayBreakDown {
  std::optional<int> key;
};
struct SdkLivePlayOk {
  std::optional<int> key;
};
using SdkEvent = std::variant<SdkFatal, SdkStats, SdkLinkLost, SdkPlayBreakDown, SdkLivePlayOk>;
std::optional<int> keyOf(const SdkEvent &event);

class ZsdkAdapter {
 public:
  virtual ~ZsdkAdapter() = default;

  // Start-up with the layout in force, and every later layout; a refusal fails with a
  // StateError.
  virtual QCoro::Task<> initialize(Layout layout) = 0;
  virtual QCoro::Task<> setLayout(Layout layout) = 0;

  // Device life: the password is the engine's own copy, revealed once here.
  virtual QCoro::Task<> createDevice(int key, QString deviceId, Secret password) = 0;
  // `onLogin` is called once when the login begins.
  virtual QCoro::Task<ConnectOutcome> connect(int key, std::function<void()> onLogin) = 0;
  virtual QCoro::Task<bool> startLive(int key, int position, Quality quality) = 0;
  virtual QCoro::Task<> quitLivePlay(int key) = 0;
  virtual QCoro::Task<> disconnect(int key) = 0;
  virtual QCoro::Task<> destroyDevice(int key) = 0;
  // Moves a playing picture from one live position to another.
  virtual QCoro::Task<bool> move(int key, int from, int to) = 0;

  // Camera calls of live commands; true when the camera took them. A missing feature fails with
  // an UnsupportedError.
  virtual QCoro::Task<bool> setQuality(int key, Quality quality) = 0;
  virtual QCoro::Task<bool> audio(int key, bool listen, bool talk) = 0;
  virtual QCoro::Task<bool> snapshot(int key, QString path) = 0;
  virtual QCoro::Task<bool> record(int key, int maxSeconds, bool on) = 0;
  virtual QCoro::Task<bool> ptz(int key, PtzAction action) = 0;

  // The adapter's reports; listeners may be called some time after the cause.
  virtual Subscription listen(std::function<void(const SdkEvent &)> listener) = 0;

  virtual QCoro::Task<> dispose() = 0;
};
