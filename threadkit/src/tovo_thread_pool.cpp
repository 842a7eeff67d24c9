#include "threadkit/tovo_thread_pool.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "task_ageing.h"
#include "threadkit/main_thread_runner.h"

namespace {

constexpr size_t kInitialWorkers = TovoThreadPool::kStartWorkers;
constexpr size_t kShrinkFloor = 64;
constexpr int kCompletionRecheckMs = 2000;

// Lock-free stack: any thread pushes, the lock holder takes everything at once.
template <typename Node>
void pushNode(std::atomic<Node*>& head, Node* node) {
  node->next = head.load(std::memory_order_relaxed);
  while (!head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Everything pushed so far, oldest first.
template <typename Node>
Node* takeAll(std::atomic<Node*>& head) {
  Node* node = head.exchange(nullptr, std::memory_order_acquire);
  Node* oldest = nullptr;
  while (node) {
    Node* next = node->next;
    node->next = oldest;
    oldest = node;
    node = next;
  }
  return oldest;
}

template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

struct TovoThreadPool::Pending {
  Task task;
  Pending* next = nullptr;
};

struct TovoThreadPool::Arrival {
  Worker worker;
  Arrival* next = nullptr;
};

// ---- ThreadExit, Task ----

ThreadExit::~ThreadExit() = default;
const char* ThreadExit::what() const noexcept { return "Thread has exited"; }

TovoThreadPool::Task::Task()
    : function(std::make_shared<std::function<void()>>([] { throw ThreadExit(); })),
      priority(Highest),
      enqueueTime(Clock::now()),
      tag("default_task") {}

TovoThreadPool::Task::Task(std::shared_ptr<std::function<void()>> function, Priority priority,
                           Clock::time_point enqueueTime, std::string tag)
    : function(std::move(function)), priority(priority), enqueueTime(enqueueTime), tag(std::move(tag)) {}

TovoThreadPool::Task::Task(const Task&) = default;
TovoThreadPool::Task::Task(Task&&) noexcept = default;
TovoThreadPool::Task& TovoThreadPool::Task::operator=(const Task&) = default;
TovoThreadPool::Task& TovoThreadPool::Task::operator=(Task&&) noexcept = default;
TovoThreadPool::Task::~Task() = default;

bool TovoThreadPool::Task::operator<(const Task& other) const {
  if (priority != other.priority) return priority < other.priority;
  return enqueueTime > other.enqueueTime;
}

// ---- the instance ----

std::atomic<TovoThreadPool*> TovoThreadPool::instance{nullptr};
std::mutex TovoThreadPool::initialize_mutex;

TovoThreadPool& TovoThreadPool::getInstance() {
  TovoThreadPool* pool = instance.load(std::memory_order_acquire);
  if (!pool) {
    std::lock_guard<std::mutex> lock(initialize_mutex);
    pool = instance.load(std::memory_order_acquire);
    if (!pool) {
      pool = new TovoThreadPool(kInitialWorkers);
      instance.store(pool, std::memory_order_release);
    }
  }
  return *pool;
}

void TovoThreadPool::restartInstance() {
  auto* fresh = new TovoThreadPool(kInitialWorkers);
  TovoThreadPool* old;
  {
    std::lock_guard<std::mutex> lock(initialize_mutex);
    old = instance.exchange(fresh, std::memory_order_acq_rel);
  }
  delete old;
}

TovoThreadPool::TovoThreadPool(size_t threads) { adjustThreadCount(threads, false); }

TovoThreadPool::~TovoThreadPool() {
  enterStopMode();
  waitAll();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    drainInbox();  // nothing is left after waitAll; destroyed with `tasks` all the same
  }
  std::lock_guard<std::mutex> lock(tagMutex);
  runningTags.clear();
}

// ---- stop mode ----

// Callers inside enqueue count themselves before they look at `stop`; stop mode counts them after
// setting it. So a submission either sees stop mode, or is in the inbox (and its new worker in
// `workers`) before the pool goes on to drain and join.
void TovoThreadPool::leaveCall() {
  if (callsInside.fetch_sub(1) == 1 && stop.load()) callsInside.notify_all();
}

void TovoThreadPool::settleCalls() {
  for (uint32_t n = callsInside.load(); n != 0; n = callsInside.load()) callsInside.wait(n);
}

void TovoThreadPool::enterStopMode() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  settleCalls();
  std::lock_guard<std::mutex> lock(queueMutex);
  stopSettled = true;
}

void TovoThreadPool::ExitAll(std::function<void()> done) {
  TovoThreadPool& pool = getInstance();
  pool.enterStopMode();
  if (done) {
    pool.checkCompletion(std::move(done));
  } else {
    pool.waitAll();
  }
  std::lock_guard<std::mutex> lock(pool.tagMutex);
  pool.runningTags.clear();
}

void TovoThreadPool::Recovered() { getInstance().recover(); }

void TovoThreadPool::recover() {
  std::lock_guard<std::mutex> lock(queueMutex);
  stop = false;
  stopSettled = false;
}

void TovoThreadPool::wakeEveryWorker() {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    adoptArrivals();
    n = workers.size();
  }
  wakeups.release(static_cast<std::ptrdiff_t>(n));
}

void TovoThreadPool::checkCompletion(std::function<void()> done) {
  wakeEveryWorker();
  if (isAllTasksCompleted()) {
    done();
    return;
  }
  IMainThreadRunner* runner = IMainThreadRunner::instance();
  if (!runner) throw std::runtime_error("No main thread runner available");
  runner->postDelayed(
      [this, done = std::move(done)]() mutable {
        if (!isAllTasksCompleted()) {
          checkCompletion(std::move(done));
          return;
        }
        done();
        // `done` may have left stop mode already: then the workers are live and stay.
        auto leaving = takeWorkersForJoin();
        joinAll(leaving);
      },
      kCompletionRecheckMs);
}

bool TovoThreadPool::isAllTasksCompleted() {
  std::lock_guard<std::mutex> lock(queueMutex);
  drainInbox();
  return tasks.empty() && activeTasks == 0;
}

void TovoThreadPool::waitAllTasks() { getInstance().waitAll(); }

void TovoThreadPool::waitAll() {
  wakeEveryWorker();
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    allDone.wait(lock, [this] {
      drainInbox();
      return tasks.empty() && activeTasks == 0;
    });
  }
  // Workers leave only in stop mode (or on exit requests): joining them outside it would wait
  // for ever, so then the pool only waits until it is idle.
  auto leaving = takeWorkersForJoin();
  joinAll(leaving);
}

std::list<TovoThreadPool::Worker> TovoThreadPool::takeWorkersForJoin() {
  std::lock_guard<std::mutex> lock(queueMutex);
  adoptArrivals();
  std::list<Worker> leaving;
  if (stop) {
    leaving.swap(workers);
    leaving.splice(leaving.end(), departed);
  } else {
    cleanupFinishedThreads(leaving);
  }
  return leaving;
}

void TovoThreadPool::joinAll(std::list<Worker>& leaving) {
  for (auto& worker : leaving) {
    if (!worker.thread.joinable()) continue;
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      worker.thread.detach();  // a task that stops its own pool
    } else {
      worker.thread.join();
    }
  }
  leaving.clear();
}

// ---- size ----

void TovoThreadPool::adjustThreadCountStatic(size_t count, bool locked) {
  getInstance().adjustThreadCount(count, locked);
}

void TovoThreadPool::adjustExistingThreadCount(size_t count) {
  if (TovoThreadPool* pool = instance.load(std::memory_order_acquire)) pool->adjustThreadCount(count, false);
}

size_t TovoThreadPool::getWorkerCountStatic() {
  TovoThreadPool* pool = instance.load(std::memory_order_acquire);
  return pool ? pool->liveWorkers.load() : 0;
}

// Threads are made and joined outside queueMutex: a new thread's stack and a join can each wait
// on the kernel, and workers taking tasks must not wait for that.
void TovoThreadPool::adjustThreadCount(size_t count, bool locked) {
  callsInside.fetch_add(1);
  OnExit left{[this] { leaveCall(); }};
  if (!locked) {
    std::list<Worker> leaving;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      adoptArrivals();
      cleanupFinishedThreads(leaving);
    }
    joinAll(leaving);
  }
  const size_t n = liveWorkers.load();
  if (count < n) {
    requestExits(n, count);
  } else {
    // Workers asked to leave before (a shrink just ahead of this call) and still in their loop
    // stay: `count` is what the caller wants from now on.
    exitRequests.store(0);
    for (size_t i = n; i < count; ++i) startWorker();
  }
}

// Replaces earlier requests: the count is relative to the workers still in their loop.
void TovoThreadPool::requestExits(size_t live, size_t count) {
  exitRequests.store(static_cast<int32_t>(live - count));
  wakeups.release(static_cast<std::ptrdiff_t>(live - count));
}

void TovoThreadPool::startWorker() {
  auto arrival = std::make_unique<Arrival>();
  arrival->worker.finished = std::make_shared<std::atomic<bool>>(false);
  liveWorkers.fetch_add(1);
  try {
    arrival->worker.thread = std::thread(&TovoThreadPool::workerThread, this, arrival->worker.finished);
  } catch (...) {
    liveWorkers.fetch_sub(1);
    throw;
  }
  pushNode(arrivals, arrival.release());
}

void TovoThreadPool::adoptArrivals() {
  for (Arrival* arrival = takeAll(arrivals); arrival;) {
    std::unique_ptr<Arrival> owned(arrival);
    arrival = arrival->next;
    workers.push_back(std::move(owned->worker));
  }
}

void TovoThreadPool::cleanupFinishedThreads(std::list<Worker>& leaving) { leaving.splice(leaving.end(), departed); }

// A worker that has left its loop keeps its stack (and the memory its thread-locals point at)
// until it is joined, and an idle pool may take no task that would join it for a long time: each
// leaver joins the ones that left before it, so of a pool shrunk while idle one thread at most
// is left unjoined.
void TovoThreadPool::leaveJoiningEarlierLeavers(std::unique_lock<std::mutex>& lock, std::atomic<bool>& finished) {
  std::list<Worker> earlier;
  cleanupFinishedThreads(earlier);
  depart(finished);
  lock.unlock();
  joinAll(earlier);
}

void TovoThreadPool::depart(std::atomic<bool>& finished) {
  adoptArrivals();
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.thread.get_id() == self; });
  if (it != workers.end()) departed.splice(departed.end(), workers, it);
  liveWorkers.fetch_sub(1);
  finished.store(true);
}

// ---- queue ----

void TovoThreadPool::enqueue(Priority priority, const std::string& tag, std::function<void()> wrapper) {
  auto pending = std::make_unique<Pending>(
      Pending{Task(std::make_shared<std::function<void()>>(std::move(wrapper)), priority, Clock::now(), tag)});
  callsInside.fetch_add(1);
  OnExit left{[this] { leaveCall(); }};
  if (stop) throw std::runtime_error("ThreadPool is stopped!");
  const size_t queued = queuedCount.fetch_add(1);
  size_t n = liveWorkers.load();
  // Grow under backlog, and always when no worker is left (after a stop and recovery), or a
  // lone task would wait for ever. A worker that cannot be made leaves nothing queued.
  if ((queued >= 1 && queued >= n) || n == 0) {
    try {
      startWorker();
    } catch (...) {
      queuedCount.fetch_sub(1);
      throw;
    }
    ++n;
  }
  pushNode(inbox, pending.release());
  if (n > kShrinkFloor && n / 2 >= queued + 1) requestExits(n, std::max(kShrinkFloor, n / 2));
  wakeups.release();
}

void TovoThreadPool::drainInbox() {
  for (Pending* pending = takeAll(inbox); pending;) {
    std::unique_ptr<Pending> owned(pending);
    pending = pending->next;
    tasks.push_back(std::move(owned->task));
    std::push_heap(tasks.begin(), tasks.end());
  }
}

void TovoThreadPool::runTagged(const std::string& tag, std::packaged_task<void()>& work) {
  {
    std::lock_guard<std::mutex> lock(tagMutex);
    runningTags.push_back(tag);
  }
  work();  // the callable's exception goes into the future
  std::lock_guard<std::mutex> lock(tagMutex);
  auto it = std::find(runningTags.begin(), runningTags.end(), tag);
  if (it != runningTags.end()) runningTags.erase(it);
}

size_t TovoThreadPool::cancelQueuedTask(const std::string& tag) {
  TovoThreadPool* pool = instance.load(std::memory_order_acquire);
  if (!pool) return 0;
  // The UI thread cancels on every stop of a playback, mostly with nothing queued at all.
  if (pool->queuedCount.load() == 0) return 0;
  std::vector<Task> removed;
  {
    std::lock_guard<std::mutex> lock(pool->queueMutex);
    pool->drainInbox();
    auto& tasks = pool->tasks;
    auto cut = std::partition(tasks.begin(), tasks.end(), [&](const Task& task) { return task.tag != tag; });
    if (cut != tasks.end()) {
      // Nothing is allocated or freed under the lock unless a task goes.
      removed.reserve(static_cast<size_t>(tasks.end() - cut));
      std::move(cut, tasks.end(), std::back_inserter(removed));
      tasks.erase(cut, tasks.end());
      std::make_heap(tasks.begin(), tasks.end());
      pool->queuedCount.fetch_sub(removed.size());
    }
    if (tasks.empty() && pool->activeTasks == 0) pool->allDone.notify_all();
  }
  // Destroyed outside the lock: each one breaks its future's promise.
  return removed.size();
}

size_t TovoThreadPool::getActiveTaskCountStatic() { return getInstance().getActiveTaskCount(); }

size_t TovoThreadPool::getActiveTaskCount() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return activeTasks;
}

size_t TovoThreadPool::getQueuedTaskCountStatic() { return getInstance().getQueuedTaskCount(); }

size_t TovoThreadPool::getQueuedTaskCount() {
  std::lock_guard<std::mutex> lock(queueMutex);
  drainInbox();
  return tasks.size();
}

void TovoThreadPool::update_priorities() {
  std::lock_guard<std::mutex> lock(queueMutex);
  drainInbox();
  threadkit::ageTasks(tasks, Clock::now());
}

// ---- workers ----

void TovoThreadPool::taskEnded(const char* how) {
  const uint64_t left = --activeTasks;
  if (how) fprintf(stderr, "%s active:%llu\n", how, static_cast<unsigned long long>(left));
  if (left > 0) {
    if (!how) update_priorities();
    return;
  }
  std::lock_guard<std::mutex> lock(queueMutex);
  drainInbox();
  if (tasks.empty()) allDone.notify_all();
}

void TovoThreadPool::workerThread(std::shared_ptr<std::atomic<bool>> finished) {
  for (;;) {
    wakeups.acquire();
    std::shared_ptr<std::function<void()>> function;
    std::string tag;  // freed after the lock goes
    std::list<Worker> leaving;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      drainInbox();
      if (tasks.empty()) {
        if (stopSettled || exitRequests > 0) {
          if (!stopSettled) --exitRequests;
          leaveJoiningEarlierLeavers(lock, *finished);
          return;
        }
        continue;
      }
      std::pop_heap(tasks.begin(), tasks.end());
      function = std::move(tasks.back().function);
      tag = std::move(tasks.back().tag);
      tasks.pop_back();
      queuedCount.fetch_sub(1);
      // Counted before the lock goes, so a waiter never sees "idle" while this task starts.
      ++activeTasks;
      cleanupFinishedThreads(leaving);
    }
    joinAll(leaving);  // workers that left on exit requests
    try {
      if (!function) throw std::bad_function_call();
      (*function)();
    } catch (const ThreadExit&) {
      taskEnded("ThreadExit");
      std::unique_lock<std::mutex> lock(queueMutex);
      leaveJoiningEarlierLeavers(lock, *finished);
      return;
    } catch (...) {
      taskEnded("ExceptionExit");
      continue;
    }
    taskEnded(nullptr);
  }
}
