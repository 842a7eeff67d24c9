#include "threadkit/tovo_thread_pool.h"

#include <cstdio>
#include <stdexcept>

#include "task_ageing.h"
#include "threadkit/main_thread_runner.h"

namespace {

constexpr size_t kInitialWorkers = 64;
constexpr size_t kShrinkFloor = 64;
constexpr int kCompletionRecheckMs = 2000;

}  // namespace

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
    : function(std::move(function)),
      priority(priority),
      enqueueTime(enqueueTime),
      tag(std::move(tag)) {}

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
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  waitAll();
  std::lock_guard<std::mutex> lock(tagMutex);
  runningTags.clear();
}

// ---- stop mode ----

void TovoThreadPool::ExitAll(std::function<void()> done) {
  TovoThreadPool& pool = getInstance();
  {
    std::lock_guard<std::mutex> lock(pool.queueMutex);
    pool.stop = true;
  }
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
}

void TovoThreadPool::wakeEveryWorker() {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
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
  return tasks.empty() && activeTasks == 0;
}

void TovoThreadPool::waitAllTasks() { getInstance().waitAll(); }

void TovoThreadPool::waitAll() {
  wakeEveryWorker();
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    allDone.wait(lock, [this] { return tasks.empty() && activeTasks == 0; });
  }
  // Workers leave only in stop mode (or on exit requests): joining them outside it would wait
  // for ever, so then the pool only waits until it is idle.
  auto leaving = takeWorkersForJoin();
  joinAll(leaving);
}

std::list<TovoThreadPool::Worker> TovoThreadPool::takeWorkersForJoin() {
  std::lock_guard<std::mutex> lock(queueMutex);
  std::list<Worker> leaving;
  if (stop) {
    leaving.swap(workers);
  } else {
    cleanupFinishedThreads();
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

void TovoThreadPool::adjustThreadCount(size_t count, bool locked) {
  std::unique_lock<std::mutex> lock(queueMutex, std::defer_lock);
  if (!locked) lock.lock();
  cleanupFinishedThreads();
  const size_t n = workers.size();
  if (count < n) {
    // Replaces earlier requests: the count is relative to the workers still in their loop.
    exitRequests.store(static_cast<int32_t>(n - count));
    wakeups.release(static_cast<std::ptrdiff_t>(n - count));
  } else {
    for (size_t i = n; i < count; ++i) {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(
          Worker{std::thread(&TovoThreadPool::workerThread, this, finished), finished});
    }
  }
}

void TovoThreadPool::cleanupFinishedThreads() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->finished->load()) {
      if (it->thread.get_id() == std::this_thread::get_id()) {
        it->thread.detach();
      } else if (it->thread.joinable()) {
        it->thread.join();
      }
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- queue ----

void TovoThreadPool::enqueue(Priority priority, const std::string& tag,
                             std::function<void()> wrapper) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stop) throw std::runtime_error("ThreadPool is stopped!");
    cleanupFinishedThreads();
    size_t n = workers.size();
    const size_t queued = tasks.size();
    // Grow under backlog, and always when no worker is left (after a stop and recovery), or a
    // lone task would wait for ever.
    if ((queued >= 1 && queued >= n) || n == 0) {
      adjustThreadCount(n + 1, true);
      n = workers.size();
    }
    tasks.emplace_back(std::make_shared<std::function<void()>>(std::move(wrapper)), priority,
                       Clock::now(), tag);
    std::push_heap(tasks.begin(), tasks.end());
    if (n > kShrinkFloor && n / 2 >= tasks.size()) {
      adjustThreadCount(std::max(kShrinkFloor, n / 2), true);
    }
  }
  wakeups.release();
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
  std::vector<Task> removed;
  {
    std::lock_guard<std::mutex> lock(pool->queueMutex);
    std::vector<Task> kept;
    kept.reserve(pool->tasks.size());
    for (auto& task : pool->tasks) {
      if (task.tag == tag) {
        removed.push_back(std::move(task));
      } else {
        kept.push_back(std::move(task));
      }
    }
    std::make_heap(kept.begin(), kept.end());
    pool->tasks.swap(kept);
    if (pool->tasks.empty() && pool->activeTasks == 0) pool->allDone.notify_all();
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
  return tasks.size();
}

void TovoThreadPool::update_priorities() {
  std::lock_guard<std::mutex> lock(queueMutex);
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
  if (tasks.empty()) allDone.notify_all();
}

void TovoThreadPool::workerThread(std::shared_ptr<std::atomic<bool>> finished) {
  for (;;) {
    wakeups.acquire();
    std::shared_ptr<std::function<void()>> function;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      if (tasks.empty()) {
        if (stop || exitRequests > 0) {
          if (!stop) --exitRequests;
          finished->store(true);
          return;
        }
        continue;
      }
      std::pop_heap(tasks.begin(), tasks.end());
      function = std::move(tasks.back().function);
      tasks.pop_back();
      // Counted before the lock goes, so a waiter never sees "idle" while this task starts.
      ++activeTasks;
    }
    try {
      if (!function) throw std::bad_function_call();
      (*function)();
    } catch (const ThreadExit&) {
      taskEnded("ThreadExit");
      finished->store(true);
      return;
    } catch (...) {
      taskEnded("ExceptionExit");
      continue;
    }
    taskEnded(nullptr);
  }
}
