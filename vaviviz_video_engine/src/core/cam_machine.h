#pragma once
// One wall slot's camera life cycle as a pure function: state + event -> next state + the ordered
// operations the engine must carry out. No clock, no I/O, no memory of its own.
#include <QList>
#include <QString>

#include <optional>

enum class CamPhase {
  idle,
  queued,
  connecting,
  authenticating,
  starting,
  live,
  reconnecting,
  offline,
  authFailed,
  error,
};

enum class CamEvent {
  assign,
  connectSlotGranted,
  p2pOnline,
  p2pOffline,
  p2pTimeout,
  loginOk,
  loginRejected,
  loginTimeout,
  livePlayOk,
  startFail,
  playBreakDown,
  p2pDisconnect,
  retryDue,
  liveStable,
  unassign,
  sdkFatal,
};

// What a phase holds: a connect-pool ticket (requested or granted), an open device, live play,
// a running retry timer.
enum class _Res { ticket, device, play, retry };

enum class OpKind {
  poolRequest,
  poolRelease,
  openDevice,
  startLive,
  quitLivePlay,
  disconnect,
  destroyDevice,
  scheduleRetry,
  cancelRetry,
};

// One operation; `arg` is the credential id of openDevice, the delay in seconds of scheduleRetry.
struct Op {
  OpKind kind;
  std::optional<int> arg;
  friend bool operator==(const Op &, const Op &) = default;
  QString toString() const;
};

struct CamState {
  CamPhase phase = CamPhase::idle;
  int attempt = 0;                // failed tries since the assignment or the last stable live
  std::optional<int> assignCred;  // credential id of the current assignment
  friend bool operator==(const CamState &, const CamState &) = default;
  QString toString() const;
};

struct StepResult {
  CamState state;
  QList<Op> ops;
};

QString nameOf(CamPhase phase);
QString nameOf(CamEvent event);
QString nameOf(OpKind kind);

bool holds(CamPhase phase, _Res resource);
std::optional<CamPhase> nextPhase(CamPhase phase, CamEvent event);
// Throws ArgumentError("assign needs a credential id") for an assign without one.
StepResult step(const CamState &state, CamEvent event, std::optional<int> assignCred = {});
// 1, 2, 4, 8, 16, then 30 from attempt 5 on; throws ArgumentError naming "attempt" when negative.
int retryDelaySeconds(int attempt);
