#include "threadkit/media_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int ownNice() { return getpriority(PRIO_PROCESS, 0); }  // of the calling thread (Linux)
int threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return int(std::distance(begin(tasks), end(tasks)));
}
std::string ownName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Media work must not lower the thread that asks for it: that thread (a pool worker) runs
// UI-facing tasks next and could never get its priority back without privilege.
TEST(MediaPriority, WorkRunsBelowItsCallerWhichKeepsItsOwnPriority) {
  const int base = ownNice();
  struct Case {
    int callerSteps;  // how far below the process's priority the caller runs
  };
  for (const Case c : {Case{0}, Case{12}}) {
    SCOPED_TRACE(c.callerSteps);
    std::thread([&] {
      ASSERT_EQ(setpriority(PRIO_PROCESS, 0, base + c.callerSteps), 0);
      const int caller = ownNice();
      const std::thread::id callerThread = std::this_thread::get_id();
      std::thread::id workThread;
      int inWork = -100, inStarted = -100;
      threadkit::runAtMediaPriority([&] {
        workThread = std::this_thread::get_id();
        inWork = ownNice();
        std::thread([&] { inStarted = ownNice(); }).join();
      });
      EXPECT_NE(workThread, callerThread);
      EXPECT_EQ(inWork, std::min(caller + threadkit::kMediaNiceSteps, 19));
      EXPECT_EQ(inStarted, inWork);
      EXPECT_EQ(ownNice(), caller);
    }).join();
  }
}

TEST(MediaPriority, AnExceptionOfTheWorkReachesTheCaller) {
  EXPECT_THROW(threadkit::runAtMediaPriority([] { throw std::runtime_error("decoder gone"); }), std::runtime_error);
}

// A live view restarts its decoders on every page turn: each run on a new thread would map,
// fault in and give back a stack and heap every time. A finished run's thread takes the next
// one, as a fresh thread would start it (its name back), also after a run that threw.
TEST(MediaPriority, AFinishedRunsThreadTakesTheNextRun) {
  pid_t first = 0, second = 0, third = 0;
  std::string startName, nextName;
  threadkit::runAtMediaPriority([&] {
    first = gettid();
    startName = ownName();
    pthread_setname_np(pthread_self(), "decoder-7");
  });
  EXPECT_THROW(threadkit::runAtMediaPriority([&] {
                 second = gettid();
                 nextName = ownName();
                 throw std::runtime_error("decoder gone");
               }),
               std::runtime_error);
  int nice = -100;
  threadkit::runAtMediaPriority([&] {
    third = gettid();
    nice = ownNice();
  });
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(nextName, startName);
  EXPECT_EQ(nice, std::min(ownNice() + threadkit::kMediaNiceSteps, 19));
}

// Runs at the same time are on threads of their own: two decoders that wait for each other (a
// stream's two sensors) both run.
TEST(MediaPriority, RunsAtTheSameTimeHaveThreadsOfTheirOwn) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool bothRan[2] = {false, false};
  pid_t tids[2] = {0, 0};
  auto run = [&](int i) {
    threadkit::runAtMediaPriority([&, i] {
      tids[i] = gettid();
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      bothRan[i] = changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
    });
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  EXPECT_TRUE(bothRan[0]);
  EXPECT_TRUE(bothRan[1]);
  EXPECT_NE(tids[0], tids[1]);
}

// A burst of runs at once (a full wall starting next to replays) needs a thread each; once it
// is over, no more of them stay than the cap, and the kept ones still serve later runs.
TEST(MediaPriority, FinishedThreadsKeptAreCapped) {
  const int before = threadCount();
  const int burst = threadkit::kMaxIdleMediaThreads + 8;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < burst; ++i)
    callers.emplace_back([&] {
      threadkit::runAtMediaPriority([&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return started == burst; });  // all at once
      });
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(started, burst);
  EXPECT_LE(threadCount() - before, threadkit::kMaxIdleMediaThreads);
  pid_t tid = 0;
  threadkit::runAtMediaPriority([&] { tid = gettid(); });
  EXPECT_NE(tid, gettid());
  EXPECT_LE(threadCount() - before, threadkit::kMaxIdleMediaThreads);
}

}  // namespace
