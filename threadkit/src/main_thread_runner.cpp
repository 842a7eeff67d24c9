#include "threadkit/main_thread_runner.h"

#include <atomic>
#include <mutex>

namespace {

// The owner and a lock-free view of it for the hot path.
std::mutex g_installMutex;
std::atomic<IMainThreadRunner*> g_installed{nullptr};

// At unload the runner is first hidden from late callers (pool workers live on), then destroyed.
struct Owner {
  std::unique_ptr<IMainThreadRunner> runner;
  ~Owner() {
    g_installed.store(nullptr, std::memory_order_release);
    runner.reset();
  }
};
Owner g_owner;

}  // namespace

IMainThreadRunner::~IMainThreadRunner() = default;

IMainThreadRunner* IMainThreadRunner::instance() { return g_installed.load(std::memory_order_acquire); }

void IMainThreadRunner::setInstance(std::unique_ptr<IMainThreadRunner> runner) {
  std::unique_ptr<IMainThreadRunner> previous;
  {
    std::lock_guard<std::mutex> lock(g_installMutex);
    g_installed.store(runner.get(), std::memory_order_release);
    previous = std::move(g_owner.runner);
    g_owner.runner = std::move(runner);
  }
  // Destroyed outside the lock: a runner's destructor may wait for its own thread.
}
