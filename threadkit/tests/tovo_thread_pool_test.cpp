#include "threadkit/tovo_thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "threadkit/main_thread_runner.h"

class TovoThreadPoolProbe {
 public:
  static std::mutex& queueLock(TovoThreadPool& pool) { return pool.queueMutex; }
  // Workers that left their loop and wait to be joined.
  static size_t unjoined(TovoThreadPool& pool) {
    std::lock_guard<std::mutex> lock(pool.queueMutex);
    return pool.departed.size();
  }
  static int32_t exitRequests(TovoThreadPool& pool) { return pool.exitRequests.load(); }
};

namespace {

using Pool = TovoThreadPool;
using namespace std::chrono_literals;

constexpr int kWorkers = 64;  // a fresh pool

void waitAtLeast(std::atomic<int>& counter, int n) {
  for (int v = counter.load(); v < n; v = counter.load()) counter.wait(v);
}

void bump(std::atomic<int>& counter) {
  counter.fetch_add(1);
  counter.notify_all();
}

bool ready(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

// A UI thread stand-in: the test thread plays it and fires timers by hand.
class FakeRunner : public IMainThreadRunner {
 public:
  struct Timer {
    std::function<void()> fn;
    int ms;
  };
  void post(std::function<void()> fn) override { fn(); }
  bool isMainThread() override { return true; }
  int postDelayed(std::function<void()> fn, int ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    timers.push_back({std::move(fn), ms});
    return static_cast<int>(timers.size());
  }
  int postRepeating(std::function<void()>, int) override { return 0; }
  bool cancelTimer(int) override { return false; }
  void cancelAllTimers() override {}
  std::mutex mutex;
  std::vector<Timer> timers;
};

class ThreadPool : public ::testing::Test {
 protected:
  void SetUp() override { Pool::restartInstance(); }
  void TearDown() override {
    gate.release(1000);
    Pool::waitAllTasks();  // the tasks use this fixture's gate
    IMainThreadRunner::setInstance(nullptr);
    Pool::Recovered();
  }

  // Occupies every worker of the fresh pool until `gate` lets them go, one per release.
  std::vector<std::future<void>> blockAllWorkers(const std::string& firstTag = "block") {
    std::vector<std::future<void>> blockers;
    for (int i = 0; i < kWorkers; ++i) {
      blockers.push_back(Pool::submitStatic(Pool::High, i == 0 ? firstTag : "block", [this](std::atomic<bool>&) {
        bump(started);
        gate.acquire();
      }));
    }
    waitAtLeast(started, kWorkers);
    return blockers;
  }

  std::counting_semaphore<4096> gate{0};
  std::atomic<int> started{0};
};

TEST_F(ThreadPool, MostUrgentThenOldestFirst) {
  auto blockers = blockAllWorkers();
  std::mutex m;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    return [&, name](std::atomic<bool>&) {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(name);
    };
  };
  auto a = Pool::getInstance().submit(Pool::High, "A", record("A"));
  auto b = Pool::getInstance().submit(Pool::High, "B", record("B"));
  auto c = Pool::getInstance().submit(Pool::Highest, "C", record("C"));
  EXPECT_EQ(Pool::getQueuedTaskCountStatic(), 3u);  // fewer queued than workers: no growth
  EXPECT_EQ(Pool::getActiveTaskCountStatic(), static_cast<size_t>(kWorkers));

  gate.release(1);  // one worker takes all three, in queue order
  ASSERT_TRUE(ready(a) && ready(b) && ready(c));
  EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "B"}));
}

TEST_F(ThreadPool, GrowsWhenTheBacklogReachesTheWorkerCount) {
  auto blockers = blockAllWorkers();
  std::atomic<int> ran{0};
  std::vector<std::future<void>> probes;
  for (int i = 0; i < kWorkers; ++i) {
    probes.push_back(Pool::submitStatic(Pool::High, "probe", [&](std::atomic<bool>&) { bump(ran); }));
  }
  EXPECT_EQ(Pool::getQueuedTaskCountStatic(), static_cast<size_t>(kWorkers));  // 63 < 64: none grew

  probes.push_back(Pool::submitStatic(Pool::High, "probe", [&](std::atomic<bool>&) { bump(ran); }));
  waitAtLeast(ran, 1);  // only a new, 65th worker can run it: every blocker still waits
  for (auto& b : blockers) EXPECT_EQ(b.wait_for(0s), std::future_status::timeout);
  gate.release(kWorkers);
  for (auto& p : probes) ASSERT_TRUE(ready(p));
  EXPECT_EQ(ran.load(), kWorkers + 1);
}

// A worker that lost its core while holding the queue lock must not hold up whoever submits (the
// UI thread submits channel calls): neither a plain submission nor one that grows the pool waits
// for that lock.
TEST_F(ThreadPool, SubmittingNeverWaitsForTheQueueLock) {
  auto blockers = blockAllWorkers();
  std::atomic<int> ran{0};
  auto probe = [&](std::atomic<bool>&) { bump(ran); };
  std::vector<std::future<void>> probes;
  for (int i = 0; i < kWorkers - 1; ++i) probes.push_back(Pool::submitStatic(Pool::High, "probe", probe));

  std::unique_lock<std::mutex> held(TovoThreadPoolProbe::queueLock(Pool::getInstance()));
  std::promise<std::vector<std::future<void>>> submitted;
  auto handedBack = submitted.get_future();
  std::thread caller([&] {
    std::vector<std::future<void>> more;
    more.push_back(Pool::submitStatic(Pool::High, "probe", probe));  // 63 queued: no growth
    more.push_back(Pool::submitStatic(Pool::High, "probe", probe));  // 64 queued: a new worker
    submitted.set_value(std::move(more));
  });
  const bool returned = handedBack.wait_for(30s) == std::future_status::ready;
  held.unlock();
  caller.join();
  ASSERT_TRUE(returned) << "a submission waited for the queue lock";
  for (auto& f : handedBack.get()) probes.push_back(std::move(f));

  waitAtLeast(ran, 1);  // the new worker, once the lock is free
  for (auto& b : blockers) EXPECT_EQ(b.wait_for(0s), std::future_status::timeout);
  gate.release(kWorkers);
  for (auto& p : probes) ASSERT_TRUE(ready(p));
  EXPECT_EQ(ran.load(), kWorkers + 1);
}

// Submissions racing the start of stop mode: each one is either refused or runs before the pool
// has drained; none is left behind in between.
TEST_F(ThreadPool, SubmissionsRacingStopModeRunOrAreRefused) {
  constexpr int kCallers = 4;
  constexpr int kMostEach = 2000;
  std::atomic<int> ran{0};
  std::atomic<int> callersGoing{0};
  std::vector<std::vector<std::future<void>>> accepted(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kMostEach; ++i) {
        try {
          accepted[c].push_back(Pool::submitStatic(Pool::High, "racer", [&](std::atomic<bool>&) { bump(ran); }));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "ThreadPool is stopped!");
          return;
        }
        if (i == 50) bump(callersGoing);
      }
    });
  }
  waitAtLeast(callersGoing, kCallers);
  Pool::ExitAll();
  for (auto& t : callers) t.join();
  int total = 0;
  for (auto& list : accepted) {
    for (auto& f : list) {
      ASSERT_TRUE(ready(f));
      ++total;
    }
  }
  EXPECT_EQ(ran.load(), total);
  EXPECT_TRUE(Pool::getInstance().isAllTasksCompleted());
}

int threadCount();

// A pool grown under backlog gives the extra workers back once the backlog is gone: they are woken
// to leave (a worker told to leave that is never woken would stay for good).
TEST_F(ThreadPool, ShrinksBackToItsFloorOnceTheBacklogIsGone) {
  auto blockers = blockAllWorkers();
  std::vector<std::future<void>> probes;
  for (int i = 0; i <= kWorkers; ++i)
    probes.push_back(Pool::submitStatic(Pool::High, "probe", [](std::atomic<bool>&) {}));
  gate.release(kWorkers);
  for (auto& p : probes) ASSERT_TRUE(ready(p));
  for (auto& b : blockers) ASSERT_TRUE(ready(b));
  const int grown = threadCount();  // 65 workers and this thread

  auto last = Pool::submitStatic(Pool::High, "last", [](std::atomic<bool>&) {});
  ASSERT_TRUE(ready(last));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threadCount() > grown - 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(threadCount(), grown - 1);
}

// An owner that lets the pool's idle workers go (a station signing out) gets their threads and
// stacks back: a worker that left stays a thread until it is joined, and an idle pool takes no
// task that would join it.
TEST_F(ThreadPool, IdleWorkersToldToLeaveEndAndAreJoined) {
  const int before = threadCount();
  Pool::adjustExistingThreadCount(2);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Pool::getWorkerCountStatic() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(Pool::getWorkerCountStatic(), 2u);
  // The last to leave may still be on its way out; every earlier one has been joined.
  EXPECT_LE(TovoThreadPoolProbe::unjoined(Pool::getInstance()), 1u);
  while (threadCount() > before - (kWorkers - 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(threadCount(), before - (kWorkers - 2));

  // The pool still works, and grows back when asked.
  auto task = Pool::submitStatic(Pool::High, "after", [](std::atomic<bool>&) {});
  ASSERT_TRUE(ready(task));
  Pool::adjustExistingThreadCount(kWorkers);
  EXPECT_EQ(Pool::getWorkerCountStatic(), static_cast<size_t>(kWorkers));
}

// A shrink and a grow back before the busy workers could leave (a sign-out and a quick sign-in):
// the second call's count holds, not the first's.
TEST_F(ThreadPool, GrowingBackWithdrawsRequestsToLeaveNotYetTaken) {
  auto blockers = blockAllWorkers();
  Pool::adjustExistingThreadCount(2);
  EXPECT_EQ(TovoThreadPoolProbe::exitRequests(Pool::getInstance()), kWorkers - 2);
  Pool::adjustExistingThreadCount(kWorkers);
  EXPECT_EQ(TovoThreadPoolProbe::exitRequests(Pool::getInstance()), 0);
  gate.release(kWorkers);
  for (auto& b : blockers) ASSERT_TRUE(ready(b));
  EXPECT_EQ(Pool::getWorkerCountStatic(), static_cast<size_t>(kWorkers));
}

// Tasks that come one at a time run on the worker that finished last, not in turn on every
// worker of the pool: each worker's first task makes it an allocator arena and faults in its
// stack, which a pool going round its 64 workers kept for all of them.
TEST_F(ThreadPool, TasksOneAtATimeStayOnTheWorkersThatRanLast) {
  std::set<std::thread::id> workers;
  for (int i = 0; i < 40; ++i) {
    std::thread::id ranOn;
    auto task = Pool::submitStatic(Pool::High, "one", [&](std::atomic<bool>&) { ranOn = std::this_thread::get_id(); });
    ASSERT_TRUE(ready(task));
    workers.insert(ranOn);
  }
  EXPECT_LT(workers.size(), 8u);
}

TEST_F(ThreadPool, CancelsQueuedTasksByExactName) {
  auto blockers = blockAllWorkers("LivePlay-12");  // one running task of that name
  std::atomic<int> ran{0};
  auto job = [&](std::atomic<bool>&) { bump(ran); };
  auto c1 = Pool::getInstance().submit(Pool::Highest, "LivePlay-12", job);
  auto keep1 = Pool::getInstance().submit(Pool::Highest, "LivePlay-123", job);
  auto c2 = Pool::getInstance().submit(Pool::High, "LivePlay-12", job);
  auto keep2 = Pool::getInstance().submit(Pool::High, "LivePlay-1", job);

  EXPECT_EQ(Pool::cancelQueuedTask("LivePlay-12"), 2u);
  EXPECT_EQ(Pool::getQueuedTaskCountStatic(), 2u);
  for (auto* cancelled : {&c1, &c2}) {
    try {
      cancelled->get();
      ADD_FAILURE() << "a cancelled task reported success";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
    }
  }
  EXPECT_EQ(Pool::cancelQueuedTask("LivePlay-12"), 0u);

  gate.release(kWorkers);
  ASSERT_TRUE(ready(keep1) && ready(keep2) && ready(blockers[0]));
  blockers[0].get();  // the running one ended normally
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(ThreadPool, FutureCarriesTheTaskExceptionAndTheWorkerGoesOn) {
  auto failing = Pool::getInstance().submit(Pool::High, "fails",
                                            [](std::atomic<bool>&) { throw std::logic_error("broken task"); });
  ASSERT_TRUE(ready(failing));
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "broken task");
          throw;
        }
      },
      std::logic_error);
  auto next = Pool::getInstance().submit(Pool::High, "next", [](std::atomic<bool>&) {});
  ASSERT_TRUE(ready(next));
  next.get();
}

TEST_F(ThreadPool, StopModeRefusesAndRecoveryRunsALoneTask) {
  std::atomic<int> ran{0};
  auto queued = Pool::getInstance().submit(Pool::High, "before", [&](std::atomic<bool>& stop) { bump(ran); });
  Pool::ExitAll();  // blocks until drained; every worker has left
  ASSERT_TRUE(ready(queued));
  EXPECT_EQ(ran.load(), 1);
  try {
    Pool::getInstance().submit(Pool::High, "refused", [&](std::atomic<bool>&) { bump(ran); });
    FAIL() << "accepted in stop mode";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ThreadPool is stopped!");
  }
  EXPECT_EQ(Pool::getQueuedTaskCountStatic(), 0u);

  Pool::Recovered();
  auto lone = Pool::getInstance().submit(Pool::High, "lone", [&](std::atomic<bool>& stop) {
    EXPECT_FALSE(stop.load());
    bump(ran);
  });
  ASSERT_TRUE(ready(lone));
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(ThreadPool, ExitAllWithCallbackFinishesOnTheUiThread) {
  auto* runner = new FakeRunner;
  IMainThreadRunner::setInstance(std::unique_ptr<IMainThreadRunner>(runner));
  std::atomic<int> sawStop{0};
  auto watcher = [&](std::atomic<bool>& stop) {
    bump(started);
    gate.acquire();
    if (stop) bump(sawStop);
  };
  auto t1 = Pool::getInstance().submit(Pool::High, "long-1", watcher);
  auto t2 = Pool::getInstance().submit(Pool::High, "long-2", watcher);
  waitAtLeast(started, 2);

  int doneCalls = 0;
  Pool::ExitAll([&] { ++doneCalls; });
  EXPECT_EQ(doneCalls, 0);
  ASSERT_EQ(runner->timers.size(), 1u);
  EXPECT_EQ(runner->timers[0].ms, 2000);
  EXPECT_THROW(Pool::getInstance().submit(Pool::High, "x", [](std::atomic<bool>&) {}), std::runtime_error);

  runner->timers[0].fn();  // re-check while both still run: asks again in 2 s
  EXPECT_EQ(doneCalls, 0);
  ASSERT_EQ(runner->timers.size(), 2u);

  gate.release(2);
  ASSERT_TRUE(ready(t1) && ready(t2));
  EXPECT_EQ(sawStop.load(), 2);
  while (!Pool::getInstance().isAllTasksCompleted()) std::this_thread::yield();
  runner->timers[1].fn();
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(runner->timers.size(), 2u);
}

TEST_F(ThreadPool, ExitAllWithCallbackNeedsARunner) {
  auto busy = Pool::getInstance().submit(Pool::High, "busy", [this](std::atomic<bool>&) {
    bump(started);
    gate.acquire();
  });
  waitAtLeast(started, 1);
  try {
    Pool::ExitAll([] {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No main thread runner available");
  }
  EXPECT_THROW(Pool::getInstance().submit(Pool::High, "x", [](std::atomic<bool>&) {}), std::runtime_error);
  gate.release(1);
  ASSERT_TRUE(ready(busy));
}

int threadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Runs in a fresh process: nothing has made a pool there.
TEST(ThreadPoolDeathTest, CancelWithoutPoolMakesNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = threadCount();
        const size_t removed = Pool::cancelQueuedTask("LivePlay-12");
        std::exit(removed == 0 && threadCount() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A signed-out station that never signed in has no pool: resizing and counting make none.
TEST(ThreadPoolDeathTest, ResizeAndCountWithoutPoolMakeNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = threadCount();
        Pool::adjustExistingThreadCount(Pool::kStartWorkers);
        const size_t workers = Pool::getWorkerCountStatic();
        std::exit(workers == 0 && threadCount() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
