#include "picture_clock.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

struct PictureClock::State {
  struct Entry {
    Tick tick;
    Clock::time_point due = Clock::time_point::max();
  };
  std::mutex mutex;
  std::condition_variable changed;  // a tick earlier than the one waited for, or a new stream
  std::condition_variable idle;     // a tick ended (remove waits for its stream's)
  std::map<int, Entry> entries;     // an entry stays where it is while others come and go
  int nextId = 1;
  int running = 0;
  // What the clock's thread sleeps until; min() while it runs ticks (it looks again after).
  Clock::time_point target = Clock::time_point::min();
};

PictureClock &PictureClock::shared() {
  // Never freed: streams of other threads may still leave while the process ends.
  static PictureClock &clock = *new PictureClock;
  return clock;
}

PictureClock::PictureClock() : state_(*new State) {
  std::thread([this] { run(); }).detach();
}

int PictureClock::add(Tick tick) {
  std::lock_guard<std::mutex> lock(state_.mutex);
  const int id = state_.nextId++;
  state_.entries[id].tick = std::move(tick);
  return id;
}

void PictureClock::at(int id, Clock::time_point when) {
  bool sooner;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    auto it = state_.entries.find(id);
    if (it == state_.entries.end()) return;
    it->second.due = when;
    sooner = when < state_.target;
  }
  if (sooner) state_.changed.notify_one();
}

void PictureClock::remove(int id) {
  std::unique_lock<std::mutex> lock(state_.mutex);
  state_.idle.wait(lock, [&] { return state_.running != id; });
  state_.entries.erase(id);
}

PictureClock::Clock::time_point PictureClock::tickAtOrAfter(Clock::time_point t, int fps) {
  const int64_t period = std::chrono::nanoseconds(std::chrono::microseconds(1000000 / fps)).count();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t k = ns <= 0 ? 0 : (ns + period - 1) / period;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(k * period)));
}

void PictureClock::run() {
  pthread_setname_np(pthread_self(), "sim-clock");
  State &s = state_;
  std::vector<int> due;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    due.clear();
    for (auto &[id, entry] : s.entries) {
      if (entry.due <= now) {
        entry.due = Clock::time_point::max();  // the tick asks again
        due.push_back(id);
      } else {
        earliest = std::min(earliest, entry.due);
      }
    }
    if (due.empty()) {
      s.target = earliest;
      if (earliest == Clock::time_point::max())
        s.changed.wait(lock);
      else
        s.changed.wait_until(lock, earliest);
      continue;
    }
    s.target = Clock::time_point::min();
    for (int id : due) {
      auto it = s.entries.find(id);
      if (it == s.entries.end()) continue;
      s.running = id;
      lock.unlock();
      it->second.tick(now);  // the entry stays: its remove waits for this
      lock.lock();
      s.running = 0;
      s.idle.notify_all();
    }
  }
}
