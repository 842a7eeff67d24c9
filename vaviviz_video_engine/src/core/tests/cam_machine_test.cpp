/*
 * Checks the camera state machine one step at a time: a state and an event go in, the next state
 * and an ordered list of operations come out. One table of expected transitions drives two tests,
 * the first replaying its rows and the second checking that the pairs it lacks change nothing. The
 * other tests cover the retry delays over a run of failures, rejected arguments and printed forms.
 * No device or timer is involved; a delay appears only as the argument of scheduleRetry.
 */
#include "core/cam_machine.h"
#include "core/errors.h"

#include <gtest/gtest.h>

namespace {

using P = CamPhase;
using E = CamEvent;
using K = OpKind;

// One expected transition. The order of ops counts, since the lists are compared as joined text.
struct Row {
  P from;
  E event;
  P to;
  int attemptDelta;  // -1: reset to 0
  QList<Op> ops;
};

// kZero is a marker and not a difference: it means the attempt count becomes 0, whatever it was.
constexpr int kSame = 0, kPlus = 1, kZero = -1;
const Op request{K::poolRequest, {}}, release{K::poolRelease, {}}, quit{K::quitLivePlay, {}}, disc{K::disconnect, {}},
    destroy{K::destroyDevice, {}}, start{K::startLive, {}}, cancel{K::cancelRetry, {}};
// The argument is the credential id that the state carried, which is why the table expects 7 here
// and not the 9 of a new assignment.
Op open(int cred) { return {K::openDevice, cred}; }
Op retry(int s) { return {K::scheduleRetry, s}; }

// Every row of the transition table, run from attempt 2 with credential 7 (assign brings 9), so
// that "same", "+1" and "0" are told apart and the retry delay is that of attempt 2 (4 s).
const QList<Row> &table() {
  // The teardown operations follow what each phase holds. The pool ticket is released from queued,
  // connecting and authenticating; loginOk gives it back, so later phases no longer list
  // poolRelease. quitLivePlay appears from starting on, always ahead of disconnect and
  // destroyDevice. A new assignment tears down first and requests a ticket last.
  static const QList<Row> rows{
      {P::idle, E::assign, P::queued, kZero, {request}},
      {P::idle, E::unassign, P::idle, kZero, {}},
      {P::queued, E::assign, P::queued, kZero, {release, request}},
      {P::queued, E::connectSlotGranted, P::connecting, kSame, {open(7)}},
      {P::queued, E::unassign, P::idle, kZero, {release}},
      {P::queued, E::sdkFatal, P::error, kSame, {release}},
      {P::connecting, E::assign, P::queued, kZero, {disc, destroy, release, request}},
      {P::connecting, E::p2pOnline, P::authenticating, kSame, {}},
      {P::connecting, E::p2pOffline, P::offline, kPlus, {disc, destroy, release, retry(4)}},
      {P::connecting, E::p2pTimeout, P::reconnecting, kPlus, {disc, destroy, release, retry(4)}},
      {P::connecting, E::unassign, P::idle, kZero, {disc, destroy, release}},
      {P::connecting, E::sdkFatal, P::error, kSame, {disc, destroy, release}},
      {P::authenticating, E::assign, P::queued, kZero, {disc, destroy, release, request}},
      {P::authenticating, E::loginOk, P::starting, kSame, {release, start}},
      {P::authenticating, E::loginRejected, P::authFailed, kSame, {disc, destroy, release}},
      {P::authenticating, E::loginTimeout, P::reconnecting, kPlus, {disc, destroy, release, retry(4)}},
      {P::authenticating, E::unassign, P::idle, kZero, {disc, destroy, release}},
      {P::authenticating, E::sdkFatal, P::error, kSame, {disc, destroy, release}},
      {P::starting, E::assign, P::queued, kZero, {quit, disc, destroy, request}},
      {P::starting, E::livePlayOk, P::live, kSame, {}},
      {P::starting, E::startFail, P::reconnecting, kPlus, {quit, disc, destroy, retry(4)}},
      {P::starting, E::unassign, P::idle, kZero, {quit, disc, destroy}},
      {P::starting, E::sdkFatal, P::error, kSame, {quit, disc, destroy}},
      {P::live, E::assign, P::queued, kZero, {quit, disc, destroy, request}},
      {P::live, E::playBreakDown, P::reconnecting, kPlus, {quit, disc, destroy, retry(4)}},
      {P::live, E::p2pDisconnect, P::reconnecting, kPlus, {quit, disc, destroy, retry(4)}},
      {P::live, E::liveStable, P::live, kZero, {}},
      {P::live, E::unassign, P::idle, kZero, {quit, disc, destroy}},
      {P::live, E::sdkFatal, P::error, kSame, {quit, disc, destroy}},
      {P::reconnecting, E::assign, P::queued, kZero, {cancel, request}},
      {P::reconnecting, E::retryDue, P::queued, kSame, {cancel, request}},
      {P::reconnecting, E::unassign, P::idle, kZero, {cancel}},
      {P::reconnecting, E::sdkFatal, P::error, kSame, {cancel}},
      {P::offline, E::assign, P::queued, kZero, {cancel, request}},
      {P::offline, E::retryDue, P::queued, kSame, {cancel, request}},
      {P::offline, E::unassign, P::idle, kZero, {cancel}},
      {P::offline, E::sdkFatal, P::error, kSame, {cancel}},
      {P::authFailed, E::assign, P::queued, kZero, {request}},
      {P::authFailed, E::unassign, P::idle, kZero, {}},
      {P::error, E::assign, P::queued, kZero, {request}},
      {P::error, E::unassign, P::idle, kZero, {}},
      {P::error, E::sdkFatal, P::error, kSame, {}},
  };
  return rows;
}

// Comparing text lets a failed expectation print both operation lists in readable form, arguments
// included.
QString opsText(const QList<Op> &ops) {
  QStringList out;
  for (const auto &op : ops) out.append(op.toString());
  return out.join(QStringLiteral(", "));
}

TEST(CamMachine, EveryRowOfTheTransitionTable) {
  for (const Row &row : table()) {
    const CamState from{row.from, 2, 7};
    // Only assign brings a credential; the other events must work with the one already in the
    // state.
    const std::optional<int> cred = row.event == E::assign ? std::optional<int>(9) : std::nullopt;
    const StepResult r = step(from, row.event, cred);
    const QString where = nameOf(row.from) + QStringLiteral(" + ") + nameOf(row.event);
    SCOPED_TRACE(where.toStdString());
    EXPECT_EQ(r.state.phase, row.to) << nameOf(r.state.phase).toStdString();
    // From attempt 2, kPlus expects 3, kSame 2 and kZero 0.
    EXPECT_EQ(r.state.attempt, row.attemptDelta == kZero ? 0 : 2 + row.attemptDelta);
    EXPECT_EQ(opsText(r.ops).toStdString(), opsText(row.ops).toStdString());
    // The credential survives failures and retries, so that a later grant can open the device with
    // it again. Only assign replaces it and only unassign clears it.
    const std::optional<int> wantCred = row.event == E::assign     ? std::optional<int>(9)
                                        : row.event == E::unassign ? std::nullopt
                                                                   : std::optional<int>(7);
    EXPECT_EQ(r.state.assignCred, wantCred);
  }
}

TEST(CamMachine, EveryOtherPairHasNoTransition) {
  int checked = 0;
  // The loops rely on error and sdkFatal being the last enumerators; a value added after them
  // would not be visited.
  for (int p = 0; p <= int(P::error); ++p) {
    for (int e = 0; e <= int(E::sdkFatal); ++e) {
      bool listed = false;
      // Looking the pair up in the same table means that a new row there moves its pair from this
      // test to the other one.
      for (const Row &row : table()) listed = listed || (int(row.from) == p && int(row.event) == e);
      if (listed) continue;
      const CamState from{P(p), 3, 7};
      const StepResult r = step(from, E(e));
      EXPECT_EQ(r.state, from) << nameOf(P(p)).toStdString() << " + " << nameOf(E(e)).toStdString();
      EXPECT_TRUE(r.ops.isEmpty());
      ++checked;
    }
  }
  // Guards against a loop that visits too few pairs, for example after the enumerators were
  // reordered, and would pass without checking much.
  EXPECT_GT(checked, 100);
}

TEST(CamMachine, ConnectTimeoutOfAFreshAssignment) {
  const StepResult r = step({P::connecting, 0, 1}, E::p2pTimeout);
  // The delay comes from the count before the failure: attempt 0 gives 1 second, and the state
  // then moves on to attempt 1.
  EXPECT_EQ(r.state, (CamState{P::reconnecting, 1, 1}));
  EXPECT_EQ(opsText(r.ops), QStringLiteral("disconnect, destroyDevice, poolRelease, scheduleRetry(1)"));
}

TEST(CamMachine, SixFailuresInARowBackOff) {
  CamState state = step({}, E::assign, 1).state;
  QList<int> delays;
  // Each pass starts in queued, connects, times out and returns to queued through retryDue, so the
  // count grows by one per pass.
  for (int i = 0; i < 7; ++i) {
    state = step(state, E::connectSlotGranted).state;
    const StepResult failed = step(state, E::p2pTimeout);
    // Reads the last operation, so scheduleRetry has to stay at the end of the list and carry its
    // delay.
    delays.append(*failed.ops.last().arg);
    EXPECT_EQ(failed.state.attempt, i + 1);
    state = step(failed.state, E::retryDue).state;
    EXPECT_EQ(state.attempt, i + 1);  // retryDue keeps the count
  }
  // The delay doubles from 1 for attempts 0 to 4; attempt 5 would give 32 but is held at 30, and
  // attempt 6 stays there.
  EXPECT_EQ(delays, (QList<int>{1, 2, 4, 8, 16, 30, 30}));
  // A stable live period starts the count again.
  state = step(state, E::connectSlotGranted).state;
  state = step(state, E::p2pOnline).state;
  state = step(state, E::loginOk).state;
  state = step(state, E::livePlayOk).state;
  // Reaching live keeps the count at 7; it is liveStable that sets it to 0. A camera that drops
  // soon after going live therefore keeps its long delay.
  EXPECT_EQ(step(state, E::liveStable).state.attempt, 0);
}

TEST(CamMachine, ArgumentErrors) {
  try {
    step({}, E::assign);
    FAIL() << "assign without credential";
  } catch (const ArgumentError &e) {
    // This message is pinned word for word, while the check for the negative attempt only asks
    // that the text mentions the argument.
    EXPECT_STREQ(e.what(), "assign needs a credential id");
  }
  try {
    retryDelaySeconds(-1);
    FAIL() << "negative attempt";
  } catch (const ArgumentError &e) {
    EXPECT_NE(std::string(e.what()).find("attempt"), std::string::npos);
  }
}

// A state prints its credential only as set or none, never the id, while an operation prints its
// argument in brackets, or no brackets when it has none.
TEST(CamMachine, PrintedForms) {
  EXPECT_EQ(CamState({P::authFailed, 3, 2}).toString(), QStringLiteral("CamState(authFailed, attempt=3, cred=set)"));
  EXPECT_EQ(CamState().toString(), QStringLiteral("CamState(idle, attempt=0, cred=none)"));
  EXPECT_EQ(Op({K::openDevice, 4}).toString(), QStringLiteral("openDevice(4)"));
  EXPECT_EQ(Op({K::quitLivePlay, {}}).toString(), QStringLiteral("quitLivePlay"));
}

}  // namespace
