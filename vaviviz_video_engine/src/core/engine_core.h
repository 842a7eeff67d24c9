#pragma once
// The engine's inner machinery, private to the engine's sources: the slot table, the serial run
// queue, device leases with their chained operations, timers and the adapter's events.
#include "core/cam_machine.h"
#include "core/clock.h"
#include "core/connect_pool.h"
#include "core/engine.h"
#include "core/future.h"
#include "core/zsdk_adapter.h"

#include <QHash>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct _Assignment {
  QString cameraId;
  QString deviceId;
  QString user;  // kept, used nowhere: the device SDK logs in with its own user
  Secret password;
  Quality quality;
  int cred;
};

// One wall slot. A slot object lives from the first assignment to its number to the end of the
// engine; a move files it under its new number.
struct _Slot {
  int index = 0;
  bool offscreen = false;
  CamState state;
  std::optional<_Assignment> assignment;
  std::optional<int> ticket;
  std::optional<int> deviceKey;
  std::unique_ptr<Cancelable> retryTimer;
  int retryGeneration = 0;
  std::optional<int> retryInMs;
  std::unique_ptr<Cancelable> liveTimer;
  std::unique_ptr<Cancelable> watchdog;
  int watchdogGeneration = 0;
  std::optional<QString> reason;
};
using _SlotRef = std::shared_ptr<_Slot>;

// One opened device. Its operations run one after another on `tail`; the lease stays until its
// destroy step has completed.
struct _Lease {
  QString deviceId;
  Future<> tail = Future<>::completed();
  bool closing = false;
  bool playing = false;
  int position = -1;
};
using _LeaseRef = std::shared_ptr<_Lease>;

class _EngineCore {
 public:
  _EngineCore(Clock &clock, EngineConfig config, ZsdkAdapter &adapter, Engine::LogFn log);
  ~_EngineCore();

  // Commands, start and release (engine_commands.cpp).
  QCoro::Task<> start();
  QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command);
  QCoro::Task<> releaseAll();

  Clock &clock;
  const EngineConfig config;
  ZsdkAdapter &adapter;
  const Engine::LogFn log;
  ConnectPool pool;
  Broadcast<StreamEvent> events;

  std::vector<_SlotRef> slotTable;  // in insertion order
  std::map<int, _LeaseRef> leases;
  std::map<int, int> deviceSlot;
  QHash<QString, Future<>> deviceTails;
  std::map<int, Future<>> slotTails;
  QHash<QString, qint64> lastStats;
  Layout layout;
  int nextDeviceKey = 1;
  int nextTicket = 1;
  int nextCred = 1;
  bool started = false;
  bool shuttingDown = false;
  Subscription sdkSubscription;
  std::deque<std::function<void()>> runQueue;
  bool draining = false;
  // Dropped with the engine: timers and coroutines that outlive it check it and do nothing.
  std::shared_ptr<int> life = std::make_shared<int>(0);

  // The run queue: every change of slot state passes here, in order. A failure leaves to the
  // caller; queued actions stay for the next run.
  void _run(std::function<void()> action);
  // `_run` for entry points without a caller (timers, pool grants, connect results, adapter
  // events): a failure is logged, nothing escapes the event loop.
  void _post(std::function<void()> action);
  // A timer callback that does nothing once the engine is gone.
  std::function<void()> _alive(std::function<void()> fn) const;
  std::function<void(const SdkEvent &)> _aliveSdk();

  void _feed(const _SlotRef &slot, CamEvent event, std::optional<int> assignCred = {},
             std::optional<QString> reason = {});
  void _exec(const _SlotRef &slot, const Op &op);
  // Runs the operations in order; at the first that fails, logs it and gives the slot's reason.
  std::optional<QString> _execAll(const _SlotRef &slot, const QList<Op> &ops);
  // Gives back what the slot really holds (retry timer, device, ticket), whatever its phase says.
  void _releaseHeld(const _SlotRef &slot);
  void _grant(const QList<int> &tickets);
  void _emitState(const _Slot &slot);

  _SlotRef _slotOf(int deviceKey) const;
  _SlotRef _byCamera(const QString &cameraId) const;
  _SlotRef _slotAt(int index) const;
  _LeaseRef _lease(const _Slot &slot) const;
  bool _slotOk(int slot, bool offscreen) const;

  // Chains one step on the lease: it starts after the lease's tail and `alsoWait`, and never
  // fails; a failure is logged as name + " failed: " + type and handed to onError.
  Future<> _chain(const _LeaseRef &lease, const QString &name, std::function<QCoro::Task<>()> action,
                  std::function<void()> onError, QList<Future<>> alsoWait = {});
  QCoro::Task<> _runStep(Future<> before, QList<Future<>> alsoWait, QString name, std::function<QCoro::Task<>()> action,
                         std::function<void()> onError, Promise<> done);

  void _openDevice(const _SlotRef &slot, std::optional<int> cred);
  void _destroyDevice(const _SlotRef &slot);
  QCoro::Task<> _stepCreate(_LeaseRef lease, int key, QString deviceId, std::shared_ptr<Secret> password);
  QCoro::Task<> _connect(int key);
  QCoro::Task<> _stepStart(_LeaseRef lease, _SlotRef slot, int key);
  QCoro::Task<> _stepQuit(_LeaseRef lease, int key);
  QCoro::Task<> _stepMove(_LeaseRef lease, int key, int to);
  QCoro::Task<> _afterDestroy(Future<> step, int key, QString deviceId, int index);
  QCoro::Task<> _forgetSlotTail(Future<> step, int index);

  void _onP2pOnline(int key);
  void _onConnectResult(int key, ConnectOutcome outcome);
  void _onHandle(int key, CamPhase phase, CamEvent event, const QString &reason);
  void _playLost(int key);
  void _onSdk(const SdkEvent &event);

  void _armWatchdog(const _SlotRef &slot, std::chrono::milliseconds duration, std::function<void()> action);
  void _cancelWatchdog(_Slot &slot);
  void _armLiveTimer(const _SlotRef &slot);

  // Commands (engine_commands.cpp).
  QCoro::Task<CommandAnswer> _dispatch(Command &command);
  CommandAnswer _failureAnswer(int id, const QString &type, std::exception_ptr failure);
  QCoro::Task<CommandAnswer> _setLayout(Command &command);
  QCoro::Task<CommandAnswer> _assign(Command &command);
  QCoro::Task<CommandAnswer> _move(Command &command);
  QCoro::Task<CommandAnswer> _unassign(Command &command);
  QCoro::Task<CommandAnswer> _setQuality(Command &command);
  QCoro::Task<CommandAnswer> _ptz(Command &command);
  QCoro::Task<CommandAnswer> _snapshot(Command &command);
  QCoro::Task<CommandAnswer> _record(Command &command);
  QCoro::Task<CommandAnswer> _audio(Command &command);
  QCoro::Task<CommandAnswer> _liveCall(int id, QString cameraId, std::function<QCoro::Task<bool>(int key)> call);
  std::optional<Future<>> _moveNow(const _SlotRef &slot, int to, bool offscreen);
};

// Lets a coroutine run on its own; QCoro frees its frame when it ends.
inline void _detach(QCoro::Task<> task) { (void)task; }
