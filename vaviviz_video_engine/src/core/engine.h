#pragma once
// The station video engine: turns wall commands into per-slot camera life cycles and reports
// them as events. It speaks to the cameras only through a `ZsdkAdapter` and takes its time only
// from the given clock. Runs on the application's event loop; takes no locks.
#include "core/broadcast.h"
#include "core/commands.h"
#include "core/engine_config.h"
#include "core/events.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

class Clock;
class ZsdkAdapter;
class _EngineCore;

class Engine {
 public:
  using LogFn = std::function<void(const QString &)>;

  // The clock and the adapter must outlive the engine; `log` writes one line (the application's
  // `_log`).
  Engine(Clock &clock, EngineConfig config, ZsdkAdapter &adapter, LogFn log);
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Subscribes to the adapter's events and initialises it with the layout in force; a failure
  // of that reaches the caller. Only the first call does anything.
  QCoro::Task<> start();
  // CameraStateEvent and StatsEvent; listeners run inside the engine's own processing.
  Broadcast<StreamEvent> &events();
  // Exactly one AckEvent or ErrorEvent with the command's id; never fails.
  QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command);
  // Takes every camera down and waits for the devices (at most the release limit). From the
  // first call on, every command answers shuttingDown.
  QCoro::Task<> releaseAll();

  Layout layout() const;

 private:
  std::unique_ptr<_EngineCore> _core;
};
