/*
 * Drives the cameras of the wall slots. Timers and device results reach a slot as events: _feed
 * asks step for the next state, carries out its operations, sets the timers of the new phase and
 * publishes the change. Work on a device runs as a chain of asynchronous steps, one after the
 * other, while _run lines up the engine's own actions so that one finishes before the next starts.
 * Late results are dropped by comparing device keys, phases and timer generations, and the life
 * token silences callbacks once the core is gone.
 */
#include "core/engine.h"

#include "core/engine_core.h"
#include "core/errors.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// A slot that stays live this long gets its attempt count set back to 0, so its next failure waits
// 1 second again.
constexpr auto kLiveStable = 60s;

// These two phases share one watchdog, which _feed leaves running between them.
bool _inLogin(CamPhase phase) { return phase == CamPhase::connecting || phase == CamPhase::authenticating; }

bool _failing(CamPhase phase) {
  return phase == CamPhase::reconnecting || phase == CamPhase::offline || phase == CamPhase::authFailed ||
         phase == CamPhase::error;
}

// The failing phases that hold a retry timer; authFailed and error have none and stay until a
// command moves the slot on.
bool _retrying(CamPhase phase) { return phase == CamPhase::reconnecting || phase == CamPhase::offline; }

// Outcomes that count as having reached the camera: _onConnectResult takes them through
// authenticating, while the others end the connecting phase directly.
bool _loginOutcome(ConnectOutcome outcome) {
  return outcome == ConnectOutcome::loggedIn || outcome == ConnectOutcome::loginRejected ||
         outcome == ConnectOutcome::illegalDevice || outcome == ConnectOutcome::loginTimeout ||
         outcome == ConnectOutcome::maxUsers;
}

}  // namespace

// ---- Engine ---------------------------------------------------------------------------------

Engine::Engine(Clock &clock, EngineConfig config, ZsdkAdapter &adapter, LogFn log)
    : _core(std::make_unique<_EngineCore>(clock, config, adapter, std::move(log))) {}

// Defined here, where _EngineCore is a complete type, as deleting the core requires.
Engine::~Engine() = default;

QCoro::Task<> Engine::start() { return _core->start(); }
Broadcast<StreamEvent> &Engine::events() { return _core->events; }
QCoro::Task<CommandAnswer> Engine::handle(std::unique_ptr<Command> command) {
  return _core->handle(std::move(command));
}
QCoro::Task<> Engine::releaseAll() { return _core->releaseAll(); }
Layout Engine::layout() const { return _core->layout; }

// ---- core -----------------------------------------------------------------------------------

_EngineCore::_EngineCore(Clock &clock, EngineConfig config, ZsdkAdapter &adapter, Engine::LogFn log)
    : clock(clock),
      config(config),
      adapter(adapter),
      log(std::move(log)),
      pool(config.poolSize),
      layout(config.firstLayout) {}

_EngineCore::~_EngineCore() {
  // The token goes first, so callbacks and suspended steps find it expired from here on. The
  // timers need an explicit cancel because dropping a handle leaves its timer running.
  life.reset();
  sdkSubscription.cancel();
  for (const auto &slot : slotTable)
    for (auto *timer : {&slot->retryTimer, &slot->liveTimer, &slot->watchdog})
      if (*timer) (*timer)->cancel();
}

// Only the outermost call drains the queue; a call made from inside an action just adds to it. An
// action thus sees the slots as its predecessor left them, not halfway through a change.
void _EngineCore::_run(std::function<void()> action) {
  runQueue.push_back(std::move(action));
  if (draining) return;  // runs after the current action, in order
  draining = true;
  try {
    while (!runQueue.empty()) {
      auto next = std::move(runQueue.front());
      runQueue.pop_front();
      next();
    }
  } catch (...) {
    // Without this a single exception would leave the flag set, and later actions would queue up
    // without running. Actions behind the failed one stay queued for the next call.
    draining = false;
    throw;
  }
  draining = false;
}

// For callbacks that have no caller to take an exception. If another call is already draining, the
// action only joins the queue and its exception surfaces in that call.
void _EngineCore::_post(std::function<void()> action) {
  try {
    _run(std::move(action));
  } catch (...) {
    log(QStringLiteral("queued action failed: ") + failureName(std::current_exception()));
  }
}

std::function<void()> _EngineCore::_alive(std::function<void()> fn) const {
  // The callback holds the token weakly, so it does not prolong the core's life; once the token
  // has expired, fn, which may capture this, is not run.
  return [weak = std::weak_ptr<int>(life), fn = std::move(fn)] {
    if (weak.lock()) fn();
  };
}

// ---- feeding events -------------------------------------------------------------------------

void _EngineCore::_feed(const _SlotRef &slot, CamEvent event, std::optional<int> assignCred,
                        std::optional<QString> reason) {
  const CamState old = slot->state;
  const StepResult result = step(old, event, assignCred);
  // An ignored event ends here without a trace, and so does liveStable when the attempt count is
  // already 0.
  if (result.state == old && result.ops.isEmpty()) return;
  // Stored before the operations run: a granted ticket looks for a slot in phase queued, and if no
  // action is draining, that lookup happens right inside poolRequest.
  slot->state = result.state;
  if (auto failed = _execAll(slot, result.ops)) {
    // The slot cannot be where the machine sent it: it gives back whatever it holds and says so.
    _releaseHeld(slot);
    // A failed unassign still ends in idle, so the slot becomes free; any other failure ends in
    // error. The reason is then the failed operation, such as openDeviceFailed.
    const CamPhase end = result.state.phase == CamPhase::idle ? CamPhase::idle : CamPhase::error;
    slot->state = {end, result.state.attempt, result.state.assignCred};
    reason = std::move(failed);
  }

  const CamPhase from = old.phase, to = slot->state.phase;
  const bool phaseChanged = from != to;
  // An assign counts even when the phase stays the same, as from queued to queued, because the
  // slot then starts over.
  if (phaseChanged || event == CamEvent::assign) {
    if (from == CamPhase::live && to != CamPhase::live && slot->liveTimer) {
      slot->liveTimer->cancel();
      slot->liveTimer.reset();
    }
    // Going from connecting to authenticating keeps the watchdog, so connectTimeout covers both
    // phases together and does not start again at login.
    if (!(_inLogin(from) && _inLogin(to))) _cancelWatchdog(*slot);
    if (to == CamPhase::connecting && from != CamPhase::connecting) {
      std::weak_ptr<_Slot> weak = slot;
      // The phase is read when the time is up, not when the watchdog is armed, since the slot may
      // have reached authenticating by then.
      _armWatchdog(slot, config.connectTimeout, [this, weak] {
        auto s = weak.lock();
        if (!s) return;
        if (s->state.phase == CamPhase::connecting)
          _feed(s, CamEvent::p2pTimeout, {}, QStringLiteral("connectTimeout"));
        else if (s->state.phase == CamPhase::authenticating)
          _feed(s, CamEvent::loginTimeout, {}, QStringLiteral("loginTimeout"));
      });
    }
    if (to == CamPhase::starting) {
      std::weak_ptr<_Slot> weak = slot;
      _armWatchdog(slot, config.startTimeout, [this, weak] {
        auto s = weak.lock();
        if (s && s->state.phase == CamPhase::starting)
          _feed(s, CamEvent::startFail, {}, QStringLiteral("startTimeout"));
      });
    }
    if (to == CamPhase::live && from != CamPhase::live) _armLiveTimer(slot);
  }

  if (_failing(to)) {
    // Within the same failing phase the first reason is kept. Without a given reason the name of
    // the event serves, and leaving the failing phases clears it.
    if (phaseChanged) slot->reason = reason ? *reason : nameOf(event);
  } else {
    slot->reason.reset();
  }

  // A stable live changes only the attempt count, and listeners hear of that too. A slot without
  // an assignment has no camera to name and stays silent.
  if ((phaseChanged || old.attempt != slot->state.attempt || event == CamEvent::assign) && slot->assignment)
    _emitState(*slot);

  if (to == CamPhase::idle) slot->assignment.reset();  // after the event, which still names the camera
}

void _EngineCore::_emitState(const _Slot &slot) {
  const CamPhase phase = slot.state.phase;
  events.publish(CameraStateEvent(slot.assignment->cameraId, slot.index, nameOf(phase), slot.state.attempt,
                                  _retrying(phase) ? slot.retryInMs : std::nullopt, slot.reason));
}

// ---- operations -----------------------------------------------------------------------------

std::optional<QString> _EngineCore::_execAll(const _SlotRef &slot, const QList<Op> &ops) {
  // The first operation that throws ends the list, as later ones may build on it; the caller then
  // releases what the slot holds. Steps put on a device chain report their failures through their
  // own error handler instead.
  for (const Op &op : ops) {
    try {
      _exec(slot, op);
    } catch (...) {
      log(nameOf(op.kind) + QStringLiteral(" failed: ") + failureName(std::current_exception()));
      return nameOf(op.kind) + QStringLiteral("Failed");
    }
  }
  return std::nullopt;
}

void _EngineCore::_releaseHeld(const _SlotRef &slot) {
  // Cancelling is harmless without a timer, so it needs no test, unlike the operations below,
  // which throw when there is no lease or ticket.
  _exec(slot, {OpKind::cancelRetry, {}});
  // With a lease the device gets the full teardown; quitLivePlay skips itself if play was not
  // started. A key without a lease has no device behind it and is only forgotten.
  if (slot->deviceKey && leases.count(*slot->deviceKey)) {
    for (OpKind kind : {OpKind::quitLivePlay, OpKind::disconnect, OpKind::destroyDevice}) _exec(slot, {kind, {}});
  } else if (slot->deviceKey) {
    deviceSlot.erase(*slot->deviceKey);
    slot->deviceKey.reset();
  }
  if (slot->ticket) _exec(slot, {OpKind::poolRelease, {}});
}

void _EngineCore::_exec(const _SlotRef &slot, const Op &op) {
  switch (op.kind) {
    case OpKind::poolRequest: {
      const int ticket = nextTicket++;
      // Set before the request, because the grant finds the slot by this number and may come at
      // once.
      slot->ticket = ticket;
      _grant(pool.request(ticket));
      break;
    }
    case OpKind::poolRelease: {
      if (!slot->ticket) throw StateError("poolRelease without ticket");
      // Cleared before the release, so the slot no longer matches this ticket while the pool hands
      // the free place to another.
      const int ticket = *std::exchange(slot->ticket, std::nullopt);
      _grant(pool.release(ticket));
      break;
    }
    case OpKind::openDevice:
      _openDevice(slot, op.arg);
      break;
    case OpKind::startLive: {
      auto lease = _lease(*slot);
      // The key is copied because destroyDevice clears it in the slot while steps of the chain may
      // still be waiting to run.
      const int key = *slot->deviceKey;
      _chain(
          lease, QStringLiteral("startLive"), [=, this] { return _stepStart(lease, slot, key); },
          [=, this] {
            // Queued like any other result; _onHandle drops it if the slot has another device or
            // has left starting by then.
            _post([=, this] { _onHandle(key, CamPhase::starting, CamEvent::startFail, QStringLiteral("startFail")); });
          });
      break;
    }
    case OpKind::quitLivePlay: {
      auto lease = _lease(*slot);
      const int key = *slot->deviceKey;
      _chain(lease, QStringLiteral("quitLivePlay"), [=, this] { return _stepQuit(lease, key); }, {});
      break;
    }
    case OpKind::disconnect: {
      auto lease = _lease(*slot);
      const int key = *slot->deviceKey;
      // Set now and not when the step runs, so start and move steps already waiting in the chain
      // skip themselves and a device still being created is not connected.
      lease->closing = true;
      _chain(lease, QStringLiteral("disconnect"), [=, this] { return adapter.disconnect(key); }, {});
      break;
    }
    case OpKind::destroyDevice:
      _destroyDevice(slot);
      break;
    case OpKind::scheduleRetry: {
      const int seconds = op.arg.value_or(0);
      // The number ties the callback to this one timer: cancelRetry and a later schedule both
      // raise it, so a callback that is already queued finds a different number and returns.
      const int generation = ++slot->retryGeneration;
      slot->retryInMs = seconds * 1000;
      std::weak_ptr<_Slot> weak = slot;
      slot->retryTimer = clock.schedule(std::chrono::seconds(seconds), _alive([this, weak, generation] {
                                          _post([this, weak, generation] {
                                            auto s = weak.lock();
                                            if (!s || s->retryGeneration != generation || !s->retryTimer) return;
                                            // Cleared before the event, so the cancelRetry that
                                            // retryDue brings finds no timer left to stop.
                                            s->retryTimer.reset();
                                            _feed(s, CamEvent::retryDue);
                                          });
                                        }));
      break;
    }
    case OpKind::cancelRetry:
      if (slot->retryTimer) {
        slot->retryTimer->cancel();
        slot->retryTimer.reset();
      }
      ++slot->retryGeneration;
      break;
  }
}

void _EngineCore::_grant(const QList<int> &tickets) {
  for (int ticket : tickets) {
    // Goes through _run so that a grant made during _feed waits until that feed has finished. A
    // slot that has since left queued, or holds another ticket, is passed over.
    _run([this, ticket] {
      for (const auto &slot : slotTable) {
        if (slot->ticket == ticket && slot->state.phase == CamPhase::queued) {
          _feed(slot, CamEvent::connectSlotGranted);
          return;
        }
      }
    });
  }
}

// ---- device chain ---------------------------------------------------------------------------

Future<> _EngineCore::_chain(const _LeaseRef &lease, const QString &name, std::function<QCoro::Task<>()> action,
                             std::function<void()> onError, QList<Future<>> alsoWait) {
  Promise<> done;
  // The new step takes the place of the tail and waits for the old one, which keeps the steps of a
  // device in the order of the calls. The returned future also lets other devices wait for this
  // step.
  Future<> before = std::exchange(lease->tail, done.future());
  _detach(_runStep(std::move(before), std::move(alsoWait), name, std::move(action), std::move(onError), done));
  return done.future();
}

QCoro::Task<> _EngineCore::_runStep(Future<> before, QList<Future<>> alsoWait, QString name,
                                    std::function<QCoro::Task<>()> action, std::function<void()> onError,
                                    Promise<> done) {
  const std::weak_ptr<int> alive = life;
  // The token is tested again after each wait, since the core may be gone when the coroutine
  // resumes; the parameters are copies in its own frame.
  co_await before;
  for (const auto &wait : alsoWait) co_await wait;
  if (alive.expired()) co_return;
  std::exception_ptr failure;
  try {
    QCoro::Task<> running = action();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  // A failed step still resolves, so the steps behind it run: a failed start does not keep
  // disconnect and destroyDevice from following.
  if (failure) {
    log(name + QStringLiteral(" failed: ") + failureName(failure));
    if (onError) onError();
  }
  done.resolve();
}

void _EngineCore::_openDevice(const _SlotRef &slot, std::optional<int> cred) {
  // Throwing here makes the operation fail, which sends the slot to error before any device
  // exists.
  if (!slot->assignment || !cred || slot->assignment->cred != *cred)
    throw StateError("openDevice with a credential that is not the assignment's");
  const _Assignment &assignment = *slot->assignment;
  // The device gets its own copy, taken now: the assignment may be gone when the step runs.
  auto password = std::make_shared<Secret>(assignment.password.reveal());
  // Each opening gets a new number, even for the same camera, so a late result of an earlier
  // device does not match the slot's current key.
  const int key = nextDeviceKey++;
  slot->deviceKey = key;
  deviceSlot[key] = slot->index;
  auto lease = std::make_shared<_Lease>();
  lease->deviceId = assignment.deviceId;
  leases[key] = lease;

  // A camera is never opened while its previous device is still being torn down, and a slot
  // never opens a device while a teardown or move on it is unfinished.
  QList<Future<>> waits;
  if (auto it = deviceTails.constFind(assignment.deviceId); it != deviceTails.cend()) waits.append(*it);
  if (auto it = slotTails.find(slot->index); it != slotTails.end()) waits.append(it->second);
  const QString deviceId = assignment.deviceId;
  // A failed creation counts as a connect timeout and so leads to a retry.
  _chain(
      lease, QStringLiteral("createDevice"), [=, this] { return _stepCreate(lease, key, deviceId, password); },
      [=, this] { _post([=, this] { _onConnectResult(key, ConnectOutcome::p2pTimeout); }); }, waits);
}

QCoro::Task<> _EngineCore::_stepCreate(_LeaseRef lease, int key, QString deviceId, std::shared_ptr<Secret> password) {
  const std::weak_ptr<int> alive = life;
  QCoro::Task<> created = adapter.createDevice(key, deviceId, std::move(*password));
  co_await created;
  // The slot may have given the device up while it was being created; connecting it then would be
  // in vain.
  if (alive.expired() || lease->closing) co_return;
  // Not a step of the chain: a later disconnect must not wait for it.
  _detach(_connect(key));
}

QCoro::Task<> _EngineCore::_connect(int key) {
  const std::weak_ptr<int> alive = life;
  auto onLogin = _alive([this, key] { _post([this, key] { _onP2pOnline(key); }); });
  // An exception from the adapter counts as a timeout, so the slot gets a result in that case too.
  ConnectOutcome outcome = ConnectOutcome::p2pTimeout;
  try {
    QCoro::Task<ConnectOutcome> connecting = adapter.connect(key, onLogin);
    outcome = co_await connecting;
  } catch (...) {
    outcome = ConnectOutcome::p2pTimeout;
  }
  if (alive.expired()) co_return;
  _post([this, key, outcome] { _onConnectResult(key, outcome); });
}

QCoro::Task<> _EngineCore::_stepStart(_LeaseRef lease, _SlotRef slot, int key) {
  if (lease->closing) co_return;
  const std::weak_ptr<int> alive = life;
  // Position and playing are set before the wait. A quit queued behind this step thus ends play
  // even if the start reported failure, and a later move knows where the picture is.
  lease->position = slot->index;
  lease->playing = true;
  const Quality quality = slot->assignment ? slot->assignment->quality : Quality::general;
  QCoro::Task<bool> starting = adapter.startLive(key, lease->position, quality);
  const bool ok = co_await starting;
  // A start can fail by returning false or by throwing; false is reported here, an exception by
  // the error handler of the chain.
  if (!ok && !alive.expired())
    _post([this, key] { _onHandle(key, CamPhase::starting, CamEvent::startFail, QStringLiteral("startFail")); });
}

QCoro::Task<> _EngineCore::_stepQuit(_LeaseRef lease, int key) {
  // Clearing the flag makes a second quit do nothing, and a device that was not started is not
  // asked to stop.
  if (std::exchange(lease->playing, false)) {
    QCoro::Task<> quitting = adapter.quitLivePlay(key);
    co_await quitting;
  }
}

QCoro::Task<> _EngineCore::_stepMove(_LeaseRef lease, int key, int to) {
  // Checked when the step runs, so a move queued before a teardown or before an earlier move to
  // the same place costs no call.
  if (lease->closing || !lease->playing || lease->position == to) co_return;
  const std::weak_ptr<int> alive = life;
  const int from = std::exchange(lease->position, to);
  QCoro::Task<bool> moving = adapter.move(key, from, to);
  const bool ok = co_await moving;
  if (!ok && !alive.expired()) _post([this, key] { _playLost(key); });
}

void _EngineCore::_destroyDevice(const _SlotRef &slot) {
  auto lease = _lease(*slot);
  const int key = *slot->deviceKey;
  const int index = slot->index;
  Future<> step = _chain(lease, QStringLiteral("destroyDevice"), [=, this] { return adapter.destroyDevice(key); }, {});
  // Both tails are kept so that the next opening waits, whether it is for this camera in another
  // slot or for another camera in this slot.
  deviceTails.insert(lease->deviceId, step);
  slotTails.insert_or_assign(index, step);
  // The slot lets go of the device at once, so its late results find no slot, while the lease
  // stays in leases until the teardown has finished.
  slot->deviceKey.reset();
  deviceSlot.erase(key);
  _detach(_afterDestroy(step, key, lease->deviceId, index));
}

QCoro::Task<> _EngineCore::_afterDestroy(Future<> step, int key, QString deviceId, int index) {
  const std::weak_ptr<int> alive = life;
  co_await step;
  if (alive.expired()) co_return;
  leases.erase(key);
  // A newer step may have become the tail in the meantime; removing that one would let an opening
  // start too early, so only the own step is removed.
  if (auto it = deviceTails.find(deviceId); it != deviceTails.end() && it->sameAs(step)) deviceTails.erase(it);
  if (auto it = slotTails.find(index); it != slotTails.end() && it->second.sameAs(step)) slotTails.erase(it);
}

QCoro::Task<> _EngineCore::_forgetSlotTail(Future<> step, int index) {
  const std::weak_ptr<int> alive = life;
  co_await step;
  if (alive.expired()) co_return;
  // Same rule as after a destroy: a tail that a later step has replaced stays.
  if (auto it = slotTails.find(index); it != slotTails.end() && it->second.sameAs(step)) slotTails.erase(it);
}

// ---- results of devices ---------------------------------------------------------------------

void _EngineCore::_onP2pOnline(int key) {
  auto slot = _slotOf(key);
  // The phase test drops a repeated report and one that comes after the connect result has already
  // moved the slot on.
  if (slot && slot->state.phase == CamPhase::connecting) _feed(slot, CamEvent::p2pOnline);
}

void _EngineCore::_onConnectResult(int key, ConnectOutcome outcome) {
  auto slot = _slotOf(key);
  if (!slot) return;
  const QString reason = nameOf(outcome);
  if (slot->state.phase == CamPhase::connecting) {
    if (!_loginOutcome(outcome)) {
      _feed(slot, outcome == ConnectOutcome::p2pOffline ? CamEvent::p2pOffline : CamEvent::p2pTimeout, {}, reason);
      return;
    }
    // Feeding the missing event first keeps the order of phases: loggedIn in connecting passes
    // through authenticating and ends in starting within this one call.
    _feed(slot, CamEvent::p2pOnline);  // the login report came after the result
  }
  if (slot->state.phase == CamPhase::authenticating) {
    // The default covers maxUsers and the timeouts, which are retried; a rejected login or an
    // illegal device leads to authFailed without a retry. The reason keeps the exact outcome.
    CamEvent event = CamEvent::loginTimeout;
    if (outcome == ConnectOutcome::loggedIn)
      event = CamEvent::loginOk;
    else if (outcome == ConnectOutcome::loginRejected || outcome == ConnectOutcome::illegalDevice)
      event = CamEvent::loginRejected;
    _feed(slot, event, {}, reason);
  }
}

void _EngineCore::_onHandle(int key, CamPhase phase, CamEvent event, const QString &reason) {
  auto slot = _slotOf(key);
  // The expected phase guards against results that come too late, such as a failed start of a slot
  // that has been unassigned.
  if (slot && slot->state.phase == phase) _feed(slot, event, {}, reason);
}

void _EngineCore::_playLost(int key) {
  auto slot = _slotOf(key);
  if (!slot) return;
  const QString reason = QStringLiteral("moveFailed");
  // A lost picture is playBreakDown only in live; in starting the machine knows it as startFail.
  // Both lead to reconnecting.
  if (slot->state.phase == CamPhase::live)
    _feed(slot, CamEvent::playBreakDown, {}, reason);
  else if (slot->state.phase == CamPhase::starting)
    _feed(slot, CamEvent::startFail, {}, reason);
}

void _EngineCore::_onSdk(const SdkEvent &event) {
  const auto key = keyOf(event);
  if (!key) {
    if (std::holds_alternative<SdkFatal>(event)) {
      // A fatal error without a key concerns every slot. The loop runs over a copy, as each feed
      // can publish to listeners and the table may change meanwhile.
      const auto all = slotTable;
      for (const auto &slot : all) _feed(slot, CamEvent::sdkFatal, {}, QStringLiteral("sdkFatal"));
    }
    return;
  }
  auto slot = _slotOf(*key);
  if (!slot) return;
  const CamPhase phase = slot->state.phase;
  if (std::holds_alternative<SdkFatal>(event)) {
    _feed(slot, CamEvent::sdkFatal, {}, QStringLiteral("sdkFatal"));
  } else if (const auto *stats = std::get_if<SdkStats>(&event)) {
    if (phase != CamPhase::live || !slot->assignment) return;
    const QString &cameraId = slot->assignment->cameraId;
    const qint64 now = clock.nowMs();
    // Stats at 5000 ms go out, those at 5999 are dropped and those at 6000 pass. Dropped ones do
    // not move the stored time, so a fast stream still gets through.
    if (auto it = lastStats.constFind(cameraId); it != lastStats.cend() && now - *it <= 999)
      return;  // at most one per camera per second
    lastStats.insert(cameraId, now);
    events.publish(StatsEvent(cameraId, stats->fps, stats->kbps, stats->width, stats->height));
  } else if (std::holds_alternative<SdkLinkLost>(event)) {
    // The machine has no p2pDisconnect edge from starting, so the loss is fed as startFail there
    // and the reason keeps the real cause.
    if (phase == CamPhase::live)
      _feed(slot, CamEvent::p2pDisconnect, {}, QStringLiteral("p2pDisconnect"));
    else if (phase == CamPhase::starting)
      _feed(slot, CamEvent::startFail, {}, QStringLiteral("p2pDisconnect"));
  } else if (std::holds_alternative<SdkPlayBreakDown>(event)) {
    if (phase == CamPhase::live)
      _feed(slot, CamEvent::playBreakDown, {}, QStringLiteral("playBreakDown"));
    else if (phase == CamPhase::starting)
      _feed(slot, CamEvent::startFail, {}, QStringLiteral("playBreakDown"));
  } else if (std::holds_alternative<SdkLivePlayOk>(event)) {
    if (phase == CamPhase::starting) _feed(slot, CamEvent::livePlayOk);
  }
}

// ---- timers ---------------------------------------------------------------------------------

void _EngineCore::_armWatchdog(const _SlotRef &slot, std::chrono::milliseconds duration, std::function<void()> action) {
  _cancelWatchdog(*slot);
  const int generation = ++slot->watchdogGeneration;
  std::weak_ptr<_Slot> weak = slot;
  slot->watchdog = clock.schedule(duration, _alive([this, weak, generation, action] {
                                    _post([weak, generation, action] {
                                      auto s = weak.lock();
                                      if (!s || s->watchdogGeneration != generation || !s->watchdog) return;
                                      // Cleared before the action, because the action may arm a
                                      // new watchdog, and clearing afterwards would disable that
                                      // one.
                                      s->watchdog.reset();
                                      action();
                                    });
                                  }));
}

void _EngineCore::_cancelWatchdog(_Slot &slot) {
  if (slot.watchdog) {
    slot.watchdog->cancel();
    slot.watchdog.reset();
  }
  ++slot.watchdogGeneration;  // a timer that fires late does nothing
}

void _EngineCore::_armLiveTimer(const _SlotRef &slot) {
  if (slot->liveTimer) slot->liveTimer->cancel();
  const auto key = slot->deviceKey;
  std::weak_ptr<_Slot> weak = slot;
  slot->liveTimer =
      clock.schedule(kLiveStable, _alive([this, weak, key] {
                       _post([this, weak, key] {
                         auto s = weak.lock();
                         // The key test stops a timer of an earlier device from counting for a new
                         // one that has gone live in the same slot.
                         if (!s || !s->liveTimer || s->deviceKey != key || s->state.phase != CamPhase::live) return;
                         s->liveTimer.reset();
                         _feed(s, CamEvent::liveStable);
                       });
                     }));
}

// ---- lookups --------------------------------------------------------------------------------

_SlotRef _EngineCore::_slotOf(int deviceKey) const {
  auto it = deviceSlot.find(deviceKey);
  if (it == deviceSlot.end()) return {};
  auto slot = _slotAt(it->second);
  // The slot must still hold this very key; a stale map entry alone is not enough. Callers take
  // null as a result that came too late.
  return slot && slot->deviceKey == deviceKey ? slot : nullptr;
}

_SlotRef _EngineCore::_byCamera(const QString &cameraId) const {
  // Idle slots are skipped because the assignment is still set while the last event of an unassign
  // is being published.
  for (const auto &slot : slotTable)
    if (slot->assignment && slot->assignment->cameraId == cameraId && slot->state.phase != CamPhase::idle) return slot;
  return {};
}

_SlotRef _EngineCore::_slotAt(int index) const {
  for (const auto &slot : slotTable)
    if (slot->index == index) return slot;
  return {};
}

_LeaseRef _EngineCore::_lease(const _Slot &slot) const {
  if (slot.deviceKey)
    if (auto it = leases.find(*slot.deviceKey); it != leases.end()) return it->second;
  // _execAll catches this and treats it as a failed operation of the slot.
  throw StateError("release without a device");
}

bool _EngineCore::_slotOk(int slot, bool offscreen) const {
  const int cells = layout.cells();
  if (slot < 0) return false;  // the wall never sends them
  // Offscreen slots are numbered behind the visible cells: with 9 cells and a capacity of 16, 0 to
  // 8 are visible and 9 to 15 are offscreen.
  return offscreen ? slot >= cells && slot < config.capacity : slot < cells;
}
