// The engine's public face: start, the nine commands and release of all.
#include "core/engine_core.h"
#include "core/errors.h"

#include <array>

namespace {

// Ends a timer however the waiting coroutine leaves.
struct _TimerGuard {
  std::unique_ptr<Cancelable> timer;
  ~_TimerGuard() {
    if (timer) timer->cancel();
  }
};

// Settles the promise with whatever the task ends in, a value or an exception, so nothing escapes
// into the detached coroutine. The task is taken by value and lives in this coroutine's frame
// until it finishes.
template <typename T>
QCoro::Task<> _pipe(QCoro::Task<T> task, Promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      promise.resolve();
    } else {
      promise.resolve(co_await task);
    }
  } catch (...) {
    promise.fail(std::current_exception());
  }
}

// The task's result, or a TimeoutError once `limit` has passed on the clock. The task itself
// runs on; its late result is dropped.
template <typename T>
QCoro::Task<T> _within(Clock &clock, std::chrono::milliseconds limit, QCoro::Task<T> task) {
  // The task and the timer compete for this one promise, and the first to settle it decides what
  // the caller sees.
  Promise<T> result;
  _detach(_pipe(std::move(task), result));
  // If the task finishes first, the guard's destructor cancels the timer as this coroutine ends.
  _TimerGuard guard{clock.schedule(
      limit, [result]() mutable { result.fail(std::make_exception_ptr(TimeoutError("SDK did not answer in time"))); })};
  const Future<T> settled = result.future();
  if constexpr (std::is_void_v<T>) {
    co_await settled;
  } else {
    T value = co_await settled;
    co_return value;
  }
}

// Wraps a future as a task, the form `_within` takes.
QCoro::Task<> _awaitFuture(Future<> future) { co_await future; }

// Waiting one after another takes no longer than the slowest future, since the others go on
// meanwhile. An empty list resolves true without suspending.
QCoro::Task<> _awaitAll(std::vector<Future<>> futures, Promise<bool> settled) {
  for (const auto &future : futures) co_await future;
  settled.resolve(true);
}

}  // namespace

// `started` is set before the first suspension, so a second call returns at once even while the
// first is still initialising. Listening comes before `initialize` so that events raised during
// initialisation have a receiver.
QCoro::Task<> _EngineCore::start() {
  if (started) co_return;
  started = true;
  sdkSubscription = adapter.listen(_aliveSdk());
  QCoro::Task<> initializing = adapter.initialize(layout);
  co_await initializing;
}

// The callback holds a raw `this`, so it first checks the `life` token and drops the event when
// the core is gone. A live core gets a copy of the event through `_post`, not a direct call into
// `_onSdk` from the adapter.
std::function<void(const SdkEvent &)> _EngineCore::_aliveSdk() {
  return [this, weak = std::weak_ptr<int>(life)](const SdkEvent &event) {
    if (weak.lock()) _post([this, event] { _onSdk(event); });
  };
}

// The answer to a command whose handling failed.
CommandAnswer _EngineCore::_failureAnswer(int id, const QString &type, std::exception_ptr failure) {
  // Rethrowing lets the catch clauses sort the failure by type. The two expected kinds return
  // without a log line; everything else falls out of the try block to the general answer below.
  try {
    std::rethrow_exception(failure);
  } catch (const UnsupportedError &) {
    return ErrorEvent(id, ErrorCode::unsupported);
  } catch (const TimeoutError &) {
    return ErrorEvent(id, ErrorCode::sdkTimeout);
  } catch (...) {
  }
  // The log gets the name of the failure, while the caller only gets the fixed `sdkCallFailed`
  // text.
  log(QStringLiteral("command ") + type + QStringLiteral(" failed: ") + failureName(failure));
  return ErrorEvent(id, ErrorCode::sdkRejected, QString::fromLatin1(sdkCallFailed));
}

// The command is owned by this coroutine's frame until the answer is ready. Handlers rely on that:
// they take a plain reference and still read it after their own co_await.
QCoro::Task<CommandAnswer> _EngineCore::handle(std::unique_ptr<Command> command) {
  const int id = command->id;
  if (shuttingDown) co_return ErrorEvent(id, ErrorCode::shuttingDown);
  // No co_return inside the try block: GCC 12 then destroys the coroutine's parameters twice.
  std::optional<CommandAnswer> answer;
  std::exception_ptr failure;
  try {
    // `_dispatch` can throw before there is any task, on an unknown type, so the call itself has
    // to be inside the try block as well.
    QCoro::Task<CommandAnswer> handling = _dispatch(*command);
    answer = co_await handling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (answer) co_return std::move(*answer);
  co_return _failureAnswer(id, command->type(), failure);
}

QCoro::Task<CommandAnswer> _EngineCore::_dispatch(Command &command) {
  // Not a coroutine: the handler's task is the answer.
  using Handler = QCoro::Task<CommandAnswer> (_EngineCore::*)(Command &);
  struct Row {
    const char *type;
    Handler handler;
  };
  // Each handler casts the command to its concrete class without a check, so a type string must be
  // paired with the handler for exactly that class.
  static constexpr std::array<Row, 9> kTable{{
      {"audio", &_EngineCore::_audio},
      {"record", &_EngineCore::_record},
      {"snapshot", &_EngineCore::_snapshot},
      {"ptz", &_EngineCore::_ptz},
      {"setQuality", &_EngineCore::_setQuality},
      {"unassign", &_EngineCore::_unassign},
      {"move", &_EngineCore::_move},
      {"assign", &_EngineCore::_assign},
      {"setLayout", &_EngineCore::_setLayout},
  }};
  const QString type = command.type();
  for (const Row &row : kTable)
    if (type == QLatin1String(row.type)) return (this->*row.handler)(command);
  throw ArgumentError("unknown command type");
}

// ---- slot commands --------------------------------------------------------------------------

QCoro::Task<CommandAnswer> _EngineCore::_assign(Command &command) {
  auto &cmd = static_cast<AssignCmd &>(command);
  if (!_slotOk(cmd.slot, cmd.offscreen)) co_return ErrorEvent(cmd.id, ErrorCode::slotOutOfRange);
  // A camera or device may be assigned to one slot at a time. The target slot itself is skipped,
  // so assigning the same camera again in place is allowed.
  for (const auto &slot : slotTable)
    if (slot->index != cmd.slot && slot->assignment &&
        (slot->assignment->cameraId == cmd.cameraId || slot->assignment->deviceId == cmd.deviceId))
      co_return ErrorEvent(cmd.id, ErrorCode::cameraInOtherSlot);

  // The credential number 0 is only a placeholder; the real one is drawn when the assignment is
  // put into its slot.
  auto assignment = std::make_shared<_Assignment>(
      _Assignment{cmd.cameraId, cmd.deviceId, cmd.user, std::move(cmd.password), cmd.quality, 0});
  const int index = cmd.slot;
  const bool offscreen = cmd.offscreen;
  _run([this, assignment, index, offscreen] {
    auto slot = _slotAt(index);
    if (!slot) {
      slot = std::make_shared<_Slot>();
      slot->index = index;
      slotTable.push_back(slot);
    }
    // This has to happen before `emplace` below overwrites the old assignment. The same camera
    // assigned again skips the unassign and goes straight to the assign event.
    if (slot->assignment && slot->assignment->cameraId != assignment->cameraId && slot->state.phase != CamPhase::idle)
      _feed(slot, CamEvent::unassign);  // the old camera's teardown starts first
    slot->offscreen = offscreen;
    // Every assignment takes a new number, even for the same camera, and the assign event carries
    // it too. With `nextCred` at 7, this one gets 7 and the next gets 8.
    assignment->cred = nextCred++;
    slot->assignment.emplace(std::move(*assignment));
    _feed(slot, CamEvent::assign, slot->assignment->cred);
  });
  co_return AckEvent(cmd.id);
}

// Acknowledges without waiting for the teardown. A slot that does not exist is acknowledged too,
// so repeating the command does no harm.
QCoro::Task<CommandAnswer> _EngineCore::_unassign(Command &command) {
  const int index = static_cast<UnassignCmd &>(command).slot;
  _run([this, index] {
    if (auto slot = _slotAt(index)) _feed(slot, CamEvent::unassign);
  });
  co_return AckEvent(command.id);
}

QCoro::Task<CommandAnswer> _EngineCore::_move(Command &command) {
  auto &cmd = static_cast<MoveCmd &>(command);
  auto slot = _byCamera(cmd.cameraId);
  if (!slot) co_return ErrorEvent(cmd.id, ErrorCode::unknownCamera);
  if (!_slotOk(cmd.slot, cmd.offscreen)) co_return ErrorEvent(cmd.id, ErrorCode::slotOutOfRange);
  // Must come before the busy check, which would otherwise find the camera's own slot and refuse.
  if (cmd.slot == slot->index) co_return AckEvent(cmd.id);
  // A slot without an assignment still counts as busy until its phase is back to idle.
  if (auto target = _slotAt(cmd.slot); target && (target->assignment || target->state.phase != CamPhase::idle))
    co_return ErrorEvent(cmd.id, ErrorCode::slotBusy);

  auto moved = std::make_shared<std::optional<Future<>>>();
  const int to = cmd.slot;
  const bool offscreen = cmd.offscreen;
  _run([this, slot, to, offscreen, moved] { *moved = _moveNow(slot, to, offscreen); });
  if (*moved) {
    try {
      // The limit is twice the command timeout, so 5 s would allow 10 s. Running out ends only
      // this wait; the queued move goes on.
      QCoro::Task<> waiting = _within(clock, 2 * config.commandTimeout, _awaitFuture(**moved));
      co_await waiting;
    } catch (const TimeoutError &) {
      // a slow move still counts as accepted
    }
  }
  co_return AckEvent(cmd.id);
}

// Updates the slot table at once and queues the device's part behind its lease. Returns that step,
// or nothing when the slot has no device or lease. `slot` must not refer to an element of
// `slotTable`, because the erase below would invalidate it.
std::optional<Future<>> _EngineCore::_moveNow(const _SlotRef &slot, int to, bool offscreen) {
  const int from = slot->index;
  // Also removes an idle leftover entry at the target, so no two slots share an index.
  std::erase_if(slotTable, [&](const _SlotRef &s) { return s == slot || s->index == to; });
  slot->index = to;
  slot->offscreen = offscreen;
  slotTable.push_back(slot);

  std::optional<Future<>> step;
  if (slot->deviceKey) {
    if (auto it = leases.find(*slot->deviceKey); it != leases.end()) {
      const _LeaseRef lease = it->second;
      const int key = *slot->deviceKey;
      deviceSlot[key] = to;
      QList<Future<>> waits;
      // For a move from 2 to 5, the step waits for the tail of 5 and is then itself stored as the
      // tail of 2.
      if (auto tail = slotTails.find(to); tail != slotTails.end())
        waits.append(tail->second);  // a teardown still running on the target position
      step = _chain(
          lease, QStringLiteral("move"), [=, this] { return _stepMove(lease, key, to); },
          [=, this] { _post([=, this] { _playLost(key); }); }, waits);
      // A camera assigned to the freed number opens its device only after the move.
      slotTails.insert_or_assign(from, *step);
      _detach(_forgetSlotTail(*step, from));
    }
  }
  // Sent after the index has changed, so the event is built from the new position.
  if (slot->assignment) _emitState(*slot);
  return step;
}

// The new layout is in force before the adapter answers, and stays so if that call fails or times
// out.
QCoro::Task<CommandAnswer> _EngineCore::_setLayout(Command &command) {
  auto &cmd = static_cast<SetLayoutCmd &>(command);
  layout = cmd.layout;
  const int cells = layout.cells();
  _run([this, cells] {
    // Loops over a copy, so changes to `slotTable` while events are fed cannot invalidate the
    // iteration.
    const auto all = slotTable;
    // With 4 cells, wall slots from 4 up are cleared because they no longer fit, and offscreen
    // slots 0 to 3 because those numbers now belong to the wall.
    for (const auto &slot : all)
      if (slot->offscreen ? slot->index < cells : slot->index >= cells) _feed(slot, CamEvent::unassign);
  });
  QCoro::Task<> task = adapter.setLayout(cmd.layout);
  QCoro::Task<> limited = _within(clock, config.commandTimeout, std::move(task));
  co_await limited;
  co_return AckEvent(cmd.id);
}

// ---- camera commands ------------------------------------------------------------------------

QCoro::Task<CommandAnswer> _EngineCore::_setQuality(Command &command) {
  auto &cmd = static_cast<SetQualityCmd &>(command);
  auto slot = _byCamera(cmd.cameraId);
  if (!slot) co_return ErrorEvent(cmd.id, ErrorCode::unknownCamera);
  slot->assignment->quality = cmd.quality;  // applies at the next live start in any case
  // A camera that is not live is acknowledged without a device call.
  if (slot->state.phase == CamPhase::live && slot->deviceKey) {
    QCoro::Task<bool> task = adapter.setQuality(*slot->deviceKey, cmd.quality);
    QCoro::Task<bool> limited = _within(clock, config.commandTimeout, std::move(task));
    const bool ok = co_await limited;
    if (!ok) co_return ErrorEvent(cmd.id, ErrorCode::sdkRejected);
  }
  co_return AckEvent(cmd.id);
}

// Shared path of the audio, record, snapshot and PTZ commands. `call` gets the device key only if
// the camera is live; its false becomes sdkRejected, while exceptions and timeouts pass up to
// `handle`.
QCoro::Task<CommandAnswer> _EngineCore::_liveCall(int id, QString cameraId,
                                                  std::function<QCoro::Task<bool>(int)> call) {
  auto slot = _byCamera(cameraId);
  if (!slot) co_return ErrorEvent(id, ErrorCode::unknownCamera);
  if (slot->state.phase != CamPhase::live || !slot->deviceKey) co_return ErrorEvent(id, ErrorCode::notLive);
  // Awaited only through named tasks: GCC 12 may destroy temporaries of a co_await operand
  // twice.
  QCoro::Task<bool> task = call(*slot->deviceKey);
  QCoro::Task<bool> limited = _within(clock, config.commandTimeout, std::move(task));
  const bool ok = co_await limited;
  if (!ok) co_return ErrorEvent(id, ErrorCode::sdkRejected);
  co_return AckEvent(id);
}

QCoro::Task<CommandAnswer> _EngineCore::_audio(Command &command) {
  auto &cmd = static_cast<AudioCmd &>(command);
  // The values are copied out so that the closure keeps no reference to the command.
  const bool listen = cmd.listen, talk = cmd.talk;
  return _liveCall(cmd.id, cmd.cameraId, [this, listen, talk](int key) { return adapter.audio(key, listen, talk); });
}

QCoro::Task<CommandAnswer> _EngineCore::_record(Command &command) {
  auto &cmd = static_cast<RecordCmd &>(command);
  const int maxSeconds = cmd.maxSeconds;
  const bool on = cmd.on;
  return _liveCall(cmd.id, cmd.cameraId,
                   [this, maxSeconds, on](int key) { return adapter.record(key, maxSeconds, on); });
}

QCoro::Task<CommandAnswer> _EngineCore::_snapshot(Command &command) {
  auto &cmd = static_cast<SnapshotCmd &>(command);
  const QString path = cmd.path;
  return _liveCall(cmd.id, cmd.cameraId, [this, path](int key) { return adapter.snapshot(key, path); });
}

QCoro::Task<CommandAnswer> _EngineCore::_ptz(Command &command) {
  auto &cmd = static_cast<PtzCmd &>(command);
  const PtzAction action = cmd.action;
  return _liveCall(cmd.id, cmd.cameraId, [this, action](int key) { return adapter.ptz(key, action); });
}

// ---- release --------------------------------------------------------------------------------

QCoro::Task<> _EngineCore::releaseAll() {
  // The core may be destroyed during the wait below; this token tells whether members can still be
  // touched afterwards.
  const std::weak_ptr<int> alive = life;
  // A repeated call does not feed the events again, but still waits for the devices.
  if (!shuttingDown) {
    shuttingDown = true;
    _post([this] {
      const auto all = slotTable;
      for (const auto &slot : all) _feed(slot, CamEvent::unassign);
    });
  }
  // The futures are copied out, so the wait does not depend on `leases` staying unchanged.
  std::vector<Future<>> tails;
  for (const auto &[key, lease] : leases) tails.push_back(lease->tail);
  const int pending = int(tails.size());

  Promise<bool> settled;
  _detach(_awaitAll(std::move(tails), settled));
  // The timer resolves false and `_awaitAll` resolves true; whichever comes first ends the wait.
  _TimerGuard guard{clock.schedule(config.releaseLimit, [settled]() mutable { settled.resolve(false); })};
  const Future<bool> done = settled.future();
  const bool released = co_await done;
  if (alive.expired()) co_return;
  if (!released) log(QStringLiteral("release timed out with %1 device(s) pending").arg(pending));
  // Cancelled only after the wait, so that device events still arrive during the teardown.
  sdkSubscription.cancel();
}
