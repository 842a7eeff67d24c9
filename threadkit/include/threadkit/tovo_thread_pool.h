#pragma once
// The process-wide priority thread pool. Every piece of native work that may block runs here as
// a named task: the most urgent, oldest task goes first, waiting tasks age upwards, the pool grows
// under backlog and shrinks when idle, queued tasks can be cancelled by exact name, and a stop
// mode refuses new work while running work sees the stop flag.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "threadkit/wake_semaphore.h"

// Thrown by the default task: the worker that runs it leaves the pool.
class ThreadExit : public std::exception {
 public:
  ThreadExit() = default;
  ThreadExit(const ThreadExit&) = default;
  ThreadExit& operator=(const ThreadExit&) = default;
  ~ThreadExit() override;
  const char* what() const noexcept override;
};

class TovoThreadPool {
 public:
  // Larger is more urgent; ageing never lifts a task above Highest.
  enum Priority : int32_t { Lowest = 0, Low = 1, Normal = 2, High = 3, Highest = 4 };
  using Clock = std::chrono::steady_clock;

  struct Task {
    // The default task: throws ThreadExit when run, priority 4, now, "default_task".
    Task();
    Task(std::shared_ptr<std::function<void()>> function, Priority priority, Clock::time_point enqueueTime,
         std::string tag);
    Task(const Task&);
    Task(Task&&) noexcept;
    Task& operator=(const Task&);
    Task& operator=(Task&&) noexcept;
    ~Task();
    // Lower priority, or equal priority and enqueued later, is less: the heap's top is the most
    // urgent, oldest task.
    bool operator<(const Task& other) const;

    std::shared_ptr<std::function<void()>> function;  // shared by copies of the task
    Priority priority;
    Clock::time_point enqueueTime;
    std::string tag;
  };

  // The pool, made with 64 workers on first use.
  static TovoThreadPool& getInstance();
  // Swaps in a fresh pool of 64 workers and destroys the old one (waiting for its tasks).
  static void restartInstance();
  // Stop mode: refuse new tasks, let queued ones run, let workers leave when the queue is empty.
  // Without `done` this blocks until the pool has drained; with it, `done` runs when the pool is
  // idle (re-checked every 2 s on the UI thread; throws "No main thread runner available" when
  // there is no runner).
  static void ExitAll(std::function<void()> done = nullptr);
  // Leaves stop mode.
  static void Recovered();
  void recover();

  // The workers a pool starts with.
  static constexpr size_t kStartWorkers = 64;

  static void adjustThreadCountStatic(size_t count, bool locked);
  // Makes the number of workers `count`. `locked`: the caller holds queueMutex. Idle workers
  // beyond it leave at once, busy ones when their task ends; growing withdraws the requests to
  // leave that no worker has taken yet.
  void adjustThreadCount(size_t count, bool locked);
  // adjustThreadCount(count, false) on the pool when there is one; makes none. For an owner whose
  // work for the pool comes with a session: the workers made for it need not outlive it.
  static void adjustExistingThreadCount(size_t count);
  // The workers in their loop now; 0 (and no pool made) when there is no pool.
  static size_t getWorkerCountStatic();

  // Removes every queued task whose tag equals `tag` exactly; their futures then report a broken
  // promise. Running tasks are not touched. 0 (and no pool made) when there is no pool yet.
  static size_t cancelQueuedTask(const std::string& tag);

  static size_t getActiveTaskCountStatic();
  size_t getActiveTaskCount();
  static size_t getQueuedTaskCountStatic();
  size_t getQueuedTaskCount();
  bool isAllTasksCompleted();

  // Waits until nothing is queued or running (and, in stop mode, until the workers have left).
  static void waitAllTasks();
  void waitAll();
  void checkCompletion(std::function<void()> done);

  // Queues `f`, called on a worker with the pool's stop flag; the future reports its end or its
  // exception. Throws std::runtime_error("ThreadPool is stopped!") in stop mode.
  template <typename F>
  static std::future<void> submitStatic(Priority priority, const std::string& tag, F&& f) {
    return getInstance().submit(priority, tag, std::forward<F>(f));
  }
  template <typename F>
  std::future<void> submit(Priority priority, const std::string& tag, F&& f);

  TovoThreadPool(const TovoThreadPool&) = delete;
  TovoThreadPool& operator=(const TovoThreadPool&) = delete;

 private:
  friend class TovoThreadPoolProbe;  // tests hold the queue lock and read the counts through it

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  struct Pending;  // a submitted task on its way into `tasks`
  struct Arrival;  // a worker started outside the lock, on its way into `workers`

  explicit TovoThreadPool(size_t threads = std::thread::hardware_concurrency());
  ~TovoThreadPool();

  // The non-template steps of submit: stop check, grow rule, push, shrink rule, wake-up. Takes
  // no lock: the UI thread submits here, and a worker holding queueMutex may have lost its core.
  void enqueue(Priority priority, const std::string& tag, std::function<void()> wrapper);
  // Runs one submitted task with its tag listed in runningTags.
  void runTagged(const std::string& tag, std::packaged_task<void()>& work);
  // queueMutex held: moves the workers that left their loop into `leaving`, to be joined after
  // the lock goes.
  void cleanupFinishedThreads(std::list<Worker>& leaving);
  // queueMutex held: submissions and started workers join `tasks` and `workers`.
  void drainInbox();
  void adoptArrivals();
  void startWorker();
  // queueMutex held: the calling worker leaves its loop.
  void depart(std::atomic<bool>& finished);
  // With `lock` on queueMutex: departs, lets the lock go and joins the workers that left before.
  void leaveJoiningEarlierLeavers(std::unique_lock<std::mutex>& lock, std::atomic<bool>& finished);
  void requestExits(size_t live, size_t count);
  void leaveCall();
  // After stop is set: waits for callers still inside enqueue or adjustThreadCount.
  void settleCalls();
  void enterStopMode();
  void update_priorities();
  void workerThread(std::shared_ptr<std::atomic<bool>> finished);
  void wakeEveryWorker();
  void taskEnded(const char* how);
  std::list<Worker> takeWorkersForJoin();
  static void joinAll(std::list<Worker>& workers);

  std::atomic<int32_t> exitRequests{0};
  std::list<Worker> workers;
  std::vector<Task> tasks;  // max-heap by Task::operator<
  std::mutex queueMutex;
  std::mutex tagMutex;
  std::list<std::string> runningTags;
  // One release per queued task, exit request and (stop mode) leaving worker; a woken worker
  // looks at the queue. Not a condition variable: glibc's signal may wait for a woken waiter that
  // has not run yet, and the UI thread queues its calls here. A release wakes one worker, not all.
  threadkit::WakeSemaphore wakeups{0};
  std::condition_variable allDone;
  std::atomic<uint64_t> activeTasks{0};
  std::atomic<bool> stop{false};
  std::list<Worker> departed;  // left their loop, not yet joined (guarded by queueMutex)
  // Lock-free hand-offs: pushed by any caller, taken whole under queueMutex.
  std::atomic<Pending*> inbox{nullptr};
  std::atomic<Arrival*> arrivals{nullptr};
  std::atomic<size_t> queuedCount{0};  // in `tasks` or the inbox
  std::atomic<size_t> liveWorkers{0};  // started and not yet left their loop
  std::atomic<uint32_t> callsInside{0};
  // Stop mode with no submission still on its way in (guarded by queueMutex): only then may
  // workers that find the queue empty leave, or a late submission would find nobody left.
  bool stopSettled = false;

  static std::atomic<TovoThreadPool*> instance;
  static std::mutex initialize_mutex;
};

template <typename F>
std::future<void> TovoThreadPool::submit(Priority priority, const std::string& tag, F&& f) {
  auto work = std::make_shared<std::packaged_task<void()>>(
      [this, fn = std::decay_t<F>(std::forward<F>(f))]() mutable { fn(stop); });
  std::future<void> future = work->get_future();
  enqueue(priority, tag, [this, work, tag] { runTagged(tag, *work); });
  return future;
}
