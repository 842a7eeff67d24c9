#pragma once
// An adapter that answers as the test scripts it and writes down every call, in order, as one
// text line ("startLive 1 0 general"). Calls answer at once unless the test holds them; held
// calls wait for the test to finish them.
#include "core/errors.h"
#include "core/future.h"
#include "core/zsdk_adapter.h"

#include <QStringList>

#include <map>

class ScriptedAdapter : public ZsdkAdapter {
 public:
  QCoro::Task<> initialize(Layout layout) override;
  QCoro::Task<> setLayout(Layout layout) override;
  QCoro::Task<> createDevice(int key, QString deviceId, Secret password) override;
  QCoro::Task<ConnectOutcome> connect(int key, std::function<void()> onLogin) override;
  QCoro::Task<bool> startLive(int key, int position, Quality quality) override;
  QCoro::Task<> quitLivePlay(int key) override;
  QCoro::Task<> disconnect(int key) override;
  QCoro::Task<> destroyDevice(int key) override;
  QCoro::Task<bool> move(int key, int from, int to) override;
  QCoro::Task<bool> setQuality(int key, Quality quality) override;
  QCoro::Task<bool> audio(int key, bool listen, bool talk) override;
  QCoro::Task<bool> snapshot(int key, QString path) override;
  QCoro::Task<bool> record(int key, int maxSeconds, bool on) override;
  QCoro::Task<bool> ptz(int key, PtzAction action) override;
  Subscription listen(std::function<void(const SdkEvent &)> listener) override;
  QCoro::Task<> dispose() override;

  void send(const SdkEvent &event) { _events.publish(event); }
  // Calls whose line starts with `prefix`, in order.
  QStringList callsOf(const QString &prefix) const;

  // The script.
  bool failInitialize = false;
  bool failSetLayout = false;
  bool holdSetLayout = false;
  bool failCreate = false;
  // None: connects wait until `finishConnect`.
  std::optional<ConnectOutcome> connectOutcome = ConnectOutcome::loggedIn;
  bool reportLogin = true;  // call onLogin before an immediate outcome
  bool startAnswer = true;
  bool holdDestroy = false;
  bool holdMove = false;
  bool moveAnswer = true;
  bool liveAnswer = true;
  bool holdLiveCalls = false;
  bool noMotor = false;

  void finishConnect(int key, ConnectOutcome outcome);
  void reportLoginOf(int key);
  void finishDestroy(int key);
  void finishMove(int key, bool ok);

  QStringList calls;
  std::map<int, QString> passwords;  // revealed by createDevice, per key
  int listeners() const { return _events.listenerCount(); }

 private:
  Broadcast<SdkEvent> _events;
  std::map<int, Promise<ConnectOutcome>> _connects;
  std::map<int, std::function<void()>> _logins;
  std::map<int, Promise<>> _destroys;
  std::map<int, Promise<bool>> _moves;
  Promise<> _setLayoutHeld;
  Promise<bool> _liveHeld;
};
