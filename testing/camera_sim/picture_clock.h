#pragma once
// One clock for the pictures of every live stream of the process. Streams of a rate share its
// ticks (a 30 fps stream's pictures fall on whole 30ths of a second of the steady clock), so a
// process streaming to many apps wakes once a tick, not once a stream and picture. A tick runs on
// the clock's thread and must never wait: what would (a full link, a held record, a picture still
// being coded) its stream takes to a thread of its own and brings back with `at`.
#include <chrono>
#include <functional>

class PictureClock {
 public:
  using Clock = std::chrono::steady_clock;
  // The stream's due pictures at `now`; it asks for its next tick with `at`, or leaves.
  using Tick = std::function<void(Clock::time_point now)>;

  static PictureClock &shared();

  // A stream without a tick yet; its id.
  int add(Tick tick);
  // The stream's next tick (no-op once it was removed).
  void at(int id, Clock::time_point when);
  // No tick of the stream runs once this returns; not to be called from its own tick.
  void remove(int id);

  // The first tick of a `fps` stream at or after `t`.
  static Clock::time_point tickAtOrAfter(Clock::time_point t, int fps);

 private:
  PictureClock();
  void run();
  struct State;
  State &state_;
};
