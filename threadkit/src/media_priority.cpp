#include "threadkit/media_priority.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace threadkit {

namespace {

// A media thread and the run it is given. A thread that finished a run waits for the next one
// instead of exiting: a live view restarts its decoders on every page turn or layout switch, and
// a fresh thread costs a new stack (mapped, faulted in, given back at exit) and a heap that the
// decoder's buffers then fault in again, which on a machine with costly page faults is
// milliseconds per camera.
struct MediaThread {
  std::mutex mutex;
  std::condition_variable changed;
  const std::function<void()>* work = nullptr;  // the run, set by its caller
  bool done = false;
  bool retire = false;  // set instead of a run: the thread ends
  std::exception_ptr failure;
  std::thread thread;
};

// Idle media threads by their nice value: a thread cannot raise its own priority again, so a
// thread only serves callers that want the priority it has. Never destroyed, as the threads that
// wait in it are never joined.
struct Idle {
  std::mutex mutex;
  std::map<int, std::vector<MediaThread*>> byNice;
  int count = 0;  // of all nice values
};
Idle& idle() {
  static Idle* const all = new Idle;
  return *all;
}

void serve(MediaThread* t, int nice) {
  setpriority(PRIO_PROCESS, 0, nice);  // this thread only
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  for (;;) {
    std::unique_lock lock(t->mutex);
    t->changed.wait(lock, [&] { return t->work != nullptr || t->retire; });
    if (t->retire) return;
    const std::function<void()>* work = t->work;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*work)();
    } catch (...) {
      failure = std::current_exception();
    }
    pthread_setname_np(pthread_self(), name);  // the next run starts as a fresh thread would
    lock.lock();
    t->work = nullptr;
    t->failure = std::move(failure);
    t->done = true;
    t->changed.notify_all();
  }
}

MediaThread* take(int nice) {
  {
    Idle& all = idle();
    std::lock_guard lock(all.mutex);
    std::vector<MediaThread*>& list = all.byNice[nice];
    if (!list.empty()) {
      MediaThread* t = list.back();  // the latest to finish: its stack and heap are warmest
      list.pop_back();
      --all.count;
      return t;
    }
  }
  auto* t = new MediaThread;
  try {
    t->thread = std::thread(serve, t, nice);
  } catch (...) {
    delete t;
    throw;
  }
  return t;
}

// Keeps the thread for a later run, or ends it when as many wait already: after a wall of
// decoders has gone, their threads (each with its stack) would otherwise stay for good.
void park(MediaThread* t, int nice) {
  {
    Idle& all = idle();
    std::lock_guard lock(all.mutex);
    if (all.count < kMaxIdleMediaThreads) {
      all.byNice[nice].push_back(t);
      ++all.count;
      return;
    }
  }
  {
    std::lock_guard lock(t->mutex);
    t->retire = true;
    t->changed.notify_all();
  }
  t->thread.join();
  delete t;
}

}  // namespace

void runAtMediaPriority(const std::function<void()>& work) {
  errno = 0;
  const int caller = getpriority(PRIO_PROCESS, 0);  // on Linux, of the calling thread
  const int base = errno == 0 ? caller : 0;
  const int nice = std::min(base + kMediaNiceSteps, 19);
  // A thread other than the caller: a thread can lower its priority without privilege but never
  // raise it again, so the caller (a pool worker that runs UI-facing tasks next) keeps its own.
  MediaThread* t = take(nice);
  std::exception_ptr failure;
  {
    std::unique_lock lock(t->mutex);
    t->done = false;
    t->work = &work;
    t->changed.notify_all();
    t->changed.wait(lock, [&] { return t->done; });
    failure = std::move(t->failure);
  }
  park(t, nice);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace threadkit
