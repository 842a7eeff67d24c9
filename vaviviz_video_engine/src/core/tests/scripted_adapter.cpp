/*
 * Plays the camera side for engine tests: each operation writes its line to `calls` and then
 * answers from the flags the test has set. A held connect, destroy or move waits on a promise
 * stored under its key, and the matching finish method takes that promise out and resolves it. The
 * live commands all answer through one helper and share a single promise.
 */
#include "scripted_adapter.h"

QStringList ScriptedAdapter::callsOf(const QString &prefix) const {
  QStringList out;
  for (const auto &call : calls)
    if (call.startsWith(prefix)) out.append(call);
  return out;
}

QCoro::Task<> ScriptedAdapter::initialize(Layout layout) {
  // Written before the failure check, so a refused start is recorded too; g2x2, native type 1,
  // gives "initialize 1".
  calls.append(QStringLiteral("initialize %1").arg(layout.nativeType()));
  if (failInitialize) throw StateError("initialOBS failed");
  co_return;
}

QCoro::Task<> ScriptedAdapter::setLayout(Layout layout) {
  calls.append(QStringLiteral("setLayout %1").arg(layout.nativeType()));
  if (failSetLayout) throw StateError("setLayoutType refused");
  // Nothing in this class resolves _setLayoutHeld, so a held call stays suspended, like a layout
  // change that gets no answer.
  if (holdSetLayout) {
    const Future<> released = _setLayoutHeld.future();
    co_await released;
  }
}

QCoro::Task<> ScriptedAdapter::createDevice(int key, QString deviceId, Secret password) {
  calls.append(QStringLiteral("createDevice %1 %2").arg(key).arg(deviceId));
  // Stored before the refusal, so a test can read the password even when failCreate is set.
  passwords[key] = password.reveal();
  if (failCreate) throw StateError("device refused");
  co_return;
}

QCoro::Task<ConnectOutcome> ScriptedAdapter::connect(int key, std::function<void()> onLogin) {
  calls.append(QStringLiteral("connect %1").arg(key));
  // Kept for immediate outcomes as well, so reportLoginOf() can call it at a moment the test
  // picks; a later connect of the same key replaces it.
  _logins[key] = onLogin;
  if (!connectOutcome) {
    Promise<ConnectOutcome> held;
    _connects[key] = held;
    const Future<ConnectOutcome> answer = held.future();
    const ConnectOutcome outcome = co_await answer;
    co_return outcome;
  }
  // The login is reported before the outcome, because it marks the beginning of the login and the
  // outcome its end.
  if (reportLogin) onLogin();
  co_return *connectOutcome;
}

void ScriptedAdapter::finishConnect(int key, ConnectOutcome outcome) {
  auto held = _connects.at(key);
  // Erased before resolve(), so that code woken by the answer can start a new held connect under
  // the same key without losing its entry. When no connect is held for the key, at() above throws
  // std::out_of_range.
  _connects.erase(key);
  held.resolve(outcome);
}

void ScriptedAdapter::reportLoginOf(int key) { _logins.at(key)(); }

QCoro::Task<bool> ScriptedAdapter::startLive(int key, int position, Quality quality) {
  calls.append(QStringLiteral("startLive %1 %2 %3").arg(key).arg(position).arg(nameOf(quality)));
  co_return startAnswer;
}

QCoro::Task<> ScriptedAdapter::quitLivePlay(int key) {
  calls.append(QStringLiteral("quitLivePlay %1").arg(key));
  co_return;
}

QCoro::Task<> ScriptedAdapter::disconnect(int key) {
  calls.append(QStringLiteral("disconnect %1").arg(key));
  co_return;
}

QCoro::Task<> ScriptedAdapter::destroyDevice(int key) {
  calls.append(QStringLiteral("destroyDevice %1").arg(key));
  if (holdDestroy) {
    Promise<> held;
    _destroys[key] = held;
    const Future<> released = held.future();
    co_await released;
  }
  // A second line marks the end, so a test can see which calls came between "destroyDevice 1" and
  // "destroyed 1".
  calls.append(QStringLiteral("destroyed %1").arg(key));
}

void ScriptedAdapter::finishDestroy(int key) {
  auto held = _destroys.at(key);
  _destroys.erase(key);
  held.resolve();
}

QCoro::Task<bool> ScriptedAdapter::move(int key, int from, int to) {
  calls.append(QStringLiteral("move %1 %2 %3").arg(key).arg(from).arg(to));
  if (holdMove) {
    Promise<bool> held;
    _moves[key] = held;
    const Future<bool> answer = held.future();
    const bool ok = co_await answer;
    co_return ok;
  }
  co_return moveAnswer;
}

void ScriptedAdapter::finishMove(int key, bool ok) {
  auto held = _moves.at(key);
  _moves.erase(key);
  held.resolve(ok);
}

namespace {

// The adapter is taken by reference and must outlive the task; the promise is a parameter by
// value, so the suspended coroutine has its own.
QCoro::Task<bool> _answer(ScriptedAdapter &adapter, Promise<bool> held) {
  if (adapter.holdLiveCalls) {
    const Future<bool> answer = held.future();
    const bool ok = co_await answer;
    co_return ok;
  }
  co_return adapter.liveAnswer;
}

QString _bool(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

QCoro::Task<bool> ScriptedAdapter::setQuality(int key, Quality quality) {
  calls.append(QStringLiteral("setQuality %1 %2").arg(key).arg(nameOf(quality)));
  return _answer(*this, _liveHeld);
}

QCoro::Task<bool> ScriptedAdapter::audio(int key, bool listen, bool talk) {
  calls.append(QStringLiteral("audio %1 %2 %3").arg(key).arg(_bool(listen), _bool(talk)));
  return _answer(*this, _liveHeld);
}

QCoro::Task<bool> ScriptedAdapter::snapshot(int key, QString path) {
  calls.append(QStringLiteral("snapshot %1 %2").arg(key).arg(path));
  return _answer(*this, _liveHeld);
}

QCoro::Task<bool> ScriptedAdapter::record(int key, int maxSeconds, bool on) {
  calls.append(QStringLiteral("record %1 %2 %3").arg(key).arg(maxSeconds).arg(_bool(on)));
  return _answer(*this, _liveHeld);
}

QCoro::Task<bool> ScriptedAdapter::ptz(int key, PtzAction action) {
  calls.append(QStringLiteral("ptz %1 %2").arg(key).arg(nameOf(action)));
  // ptz() has no co_await or co_return and so is no coroutine: this throws out of the call itself,
  // before a task exists.
  if (noMotor) throw UnsupportedError("no motor");
  return _answer(*this, _liveHeld);
}

Subscription ScriptedAdapter::listen(std::function<void(const SdkEvent &)> listener) {
  return _events.listen(std::move(listener));
}

QCoro::Task<> ScriptedAdapter::dispose() {
  calls.append(QStringLiteral("dispose"));
  co_return;
}
