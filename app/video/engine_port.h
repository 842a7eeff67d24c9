#pragma once
// The video bridge's one seam: the engine with its SDK adapter as one object. The product builds
// `Engine` over an adapter and a system clock; tests put a scripted engine here.
#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

#include "core/broadcast.h"
#include "core/commands.h"
#include "core/events.h"

class ZsdkAdapter;
namespace toolkit {
class BinaryMessenger;
}

class EnginePort {
 public:
  virtual ~EnginePort() = default;
  virtual QCoro::Task<> start() = 0;
  virtual QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command) = 0;
  virtual Subscription listen(std::function<void(const StreamEvent&)> listener) = 0;
  virtual QCoro::Task<> releaseAll() = 0;
  // Disposes the SDK adapter (after releaseAll).
  virtual QCoro::Task<> disposeAdapter() = 0;
  // The camera's information from its login status; empty when nothing is known.
  virtual QMap<QString, QString> info(const QString& serial) = 0;

  // The SDK adapter's camera settings calls, by serial, outside the engine's command queue. An
  // empty map or false when the camera has no opened device or did not take the call; a port
  // without such calls answers that way too.
  virtual QCoro::Task<QMap<QString, QString>> settingsOf(QString serial);
  virtual QCoro::Task<bool> setNight(QString serial, bool colour, bool smart);
  virtual QCoro::Task<bool> setStamp(QString serial, bool on);
  virtual QCoro::Task<bool> setFlip(QString serial, int index);
  virtual QCoro::Task<bool> formatCard(QString serial);
  virtual QCoro::Task<bool> restart(QString serial);
};

// Builds the port for (slots, texture callback, seamless, device pixel ratio).
using EngineMaker = std::function<std::unique_ptr<EnginePort>(int, std::function<void(int)>, bool, double)>;
// Builds the SDK adapter for the same four values.
using AdapterMaker = std::function<std::unique_ptr<ZsdkAdapter>(int, std::function<void(int)>, bool, double)>;

// The product's port: the adapter that `makeAdapter` builds, a system clock started at once, and
// the engine over both with the station's timings.
EngineMaker engineWith(AdapterMaker makeAdapter);

// The station's adapters: the device SDK and the media plugin bridge over the SDK's own
// `sdk::ZsdkAdapter`, each logging through the application log. Attaches the P2P plugin's API
// and the media plugin bridge to `messenger` (the application's side of the channels), once, when
// the maker is made: make it once per process.
AdapterMaker sdkAdapterMaker(toolkit::BinaryMessenger* messenger);

// Leaves the P2P plugin's API and the media plugin bridge without messenger: their event
// subscriptions end now, while the messenger still exists, rather than at the process's exit.
// Call it after the last adapter was disposed and before the toolkit engine goes.
void detachSdk();
