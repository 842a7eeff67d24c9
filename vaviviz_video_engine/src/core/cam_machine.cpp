/*
 * Decides how one camera slot moves from phase to phase and which operations each move costs.
 * nextPhase picks the target, first for the events handled by rule and then from the edge table;
 * step compares what the old and the new phase hold in kHolds and turns the difference into
 * releases and acquisitions. The enum values index the tables and name arrays directly, so a new
 * phase, event or kind must take the same place in its enum and its arrays.
 */
#include "core/cam_machine.h"

#include "core/errors.h"

namespace {

// Resources per phase, in the order ticket, device, play, retry.
constexpr bool kHolds[10][4] = {
    {false, false, false, false},  // idle
    {true, false, false, false},   // queued
    {true, true, false, false},    // connecting
    {true, true, false, false},    // authenticating
    {false, true, true, false},    // starting
    {false, true, true, false},    // live
    {false, false, false, true},   // reconnecting
    {false, false, false, true},   // offline
    {false, false, false, false},  // authFailed
    {false, false, false, false},  // error
};

struct _Edge {
  CamPhase from;
  CamEvent event;
  CamPhase to;
};

// A pair of phase and event stands here at most once, since the search takes the first match. An
// absent pair means that the phase ignores the event.
constexpr _Edge kEdges[] = {
    {CamPhase::queued, CamEvent::connectSlotGranted, CamPhase::connecting},
    {CamPhase::connecting, CamEvent::p2pOnline, CamPhase::authenticating},
    {CamPhase::connecting, CamEvent::p2pOffline, CamPhase::offline},
    {CamPhase::connecting, CamEvent::p2pTimeout, CamPhase::reconnecting},
    {CamPhase::authenticating, CamEvent::loginOk, CamPhase::starting},
    {CamPhase::authenticating, CamEvent::loginRejected, CamPhase::authFailed},
    {CamPhase::authenticating, CamEvent::loginTimeout, CamPhase::reconnecting},
    {CamPhase::starting, CamEvent::livePlayOk, CamPhase::live},
    {CamPhase::starting, CamEvent::startFail, CamPhase::reconnecting},
    {CamPhase::live, CamEvent::playBreakDown, CamPhase::reconnecting},
    {CamPhase::live, CamEvent::p2pDisconnect, CamPhase::reconnecting},
    {CamPhase::live, CamEvent::liveStable, CamPhase::live},
    {CamPhase::reconnecting, CamEvent::retryDue, CamPhase::queued},
    {CamPhase::offline, CamEvent::retryDue, CamPhase::queued},
};

}  // namespace

QString nameOf(CamPhase phase) {
  static const char *const names[] = {"idle", "queued",       "connecting", "authenticating", "starting",
                                      "live", "reconnecting", "offline",    "authFailed",     "error"};
  return QString::fromLatin1(names[int(phase)]);
}

QString nameOf(CamEvent event) {
  static const char *const names[] = {"assign",        "connectSlotGranted", "p2pOnline",    "p2pOffline", "p2pTimeout",
                                      "loginOk",       "loginRejected",      "loginTimeout", "livePlayOk", "startFail",
                                      "playBreakDown", "p2pDisconnect",      "retryDue",     "liveStable", "unassign",
                                      "sdkFatal"};
  return QString::fromLatin1(names[int(event)]);
}

QString nameOf(OpKind kind) {
  static const char *const names[] = {"poolRequest", "poolRelease",   "openDevice",    "startLive",  "quitLivePlay",
                                      "disconnect",  "destroyDevice", "scheduleRetry", "cancelRetry"};
  return QString::fromLatin1(names[int(kind)]);
}

QString Op::toString() const { return arg ? QStringLiteral("%1(%2)").arg(nameOf(kind)).arg(*arg) : nameOf(kind); }

QString CamState::toString() const {
  return QStringLiteral("CamState(%1, attempt=%2, cred=%3)")
      .arg(nameOf(phase))
      .arg(attempt)
      .arg(assignCred ? QStringLiteral("set") : QStringLiteral("none"));
}

bool holds(CamPhase phase, _Res resource) { return kHolds[int(phase)][int(resource)]; }

std::optional<CamPhase> nextPhase(CamPhase phase, CamEvent event) {
  // Assign and unassign work from every phase, so they are settled before the table is searched.
  if (event == CamEvent::assign) return CamPhase::queued;
  if (event == CamEvent::unassign) return CamPhase::idle;
  if (event == CamEvent::sdkFatal) {
    // Idle and authFailed keep their phase on a fatal error; the other phases, error included, go
    // to error.
    if (phase == CamPhase::idle || phase == CamPhase::authFailed) return std::nullopt;
    return CamPhase::error;
  }
  for (const auto &edge : kEdges)
    if (edge.from == phase && edge.event == event) return edge.to;
  return std::nullopt;
}

// Builds the next state and the operation list without touching its input. From authenticating,
// loginOk gives poolRelease and then startLive: the ticket goes back, the device is carried over
// and play is new.
StepResult step(const CamState &state, CamEvent event, std::optional<int> assignCred) {
  if (event == CamEvent::assign && !assignCred) throw ArgumentError("assign needs a credential id");
  const auto next = nextPhase(state.phase, event);
  if (!next) return {state, {}};

  const CamPhase from = state.phase, to = *next;
  // These events carry nothing over. An assign to a queued slot therefore gives its ticket back
  // and requests a new one, and an assign to a live slot tears the old device down before
  // poolRequest.
  const bool resets = event == CamEvent::assign || event == CamEvent::unassign || event == CamEvent::sdkFatal;
  auto carries = [&](_Res r) { return !resets && holds(from, r) && holds(to, r); };
  auto releases = [&](_Res r) { return holds(from, r) && !carries(r); };
  auto acquires = [&](_Res r) { return holds(to, r) && !carries(r); };

  CamState out;
  out.phase = to;
  // The credential survives the other events, so a retry can open the device with it again.
  out.assignCred = event == CamEvent::assign     ? assignCred
                   : event == CamEvent::unassign ? std::nullopt
                                                 : state.assignCred;
  // The count goes up on entering a phase with a retry timer and is kept through queued,
  // connecting and starting, so failures in a row add up.
  if (event == CamEvent::assign || event == CamEvent::unassign || event == CamEvent::liveStable)
    out.attempt = 0;
  else if (holds(to, _Res::retry))
    out.attempt = holds(from, _Res::retry) ? state.attempt : state.attempt + 1;
  else
    out.attempt = state.attempt;

  // Releases always come before acquisitions.
  QList<Op> ops;
  // Play ends before its device is disconnected, and the device is disconnected before it is
  // destroyed.
  if (releases(_Res::play)) ops.append({OpKind::quitLivePlay, {}});
  if (releases(_Res::device)) {
    ops.append({OpKind::disconnect, {}});
    ops.append({OpKind::destroyDevice, {}});
  }
  if (releases(_Res::ticket)) ops.append({OpKind::poolRelease, {}});
  if (releases(_Res::retry)) ops.append({OpKind::cancelRetry, {}});
  if (acquires(_Res::ticket)) ops.append({OpKind::poolRequest, {}});
  if (acquires(_Res::device)) ops.append({OpKind::openDevice, out.assignCred});
  if (acquires(_Res::play)) ops.append({OpKind::startLive, {}});
  // Uses the old count: the first failure comes with attempt 0, waits 1 second and leaves attempt
  // at 1.
  if (acquires(_Res::retry)) ops.append({OpKind::scheduleRetry, retryDelaySeconds(state.attempt)});
  return {out, ops};
}

int retryDelaySeconds(int attempt) {
  if (attempt < 0) throw ArgumentError("attempt must not be negative");
  // The shift doubles the delay, so attempt 3 gives 1 << 3 = 8 seconds; the cap also keeps the
  // shift well within the width of int.
  return attempt >= 5 ? 30 : 1 << attempt;
}
