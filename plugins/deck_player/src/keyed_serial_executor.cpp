#include "keyed_serial_executor.h"

#include <thread>

namespace deck_player {

namespace {
constexpr int kWorkers = 4;
}

KeyedSerialExecutor::KeyedSerialExecutor() {
  for (int i = 0; i < kWorkers; ++i) std::thread([this] { WorkerLoop(); }).detach();
}

void KeyedSerialExecutor::Post(uint64_t key, Task task) {
  static KeyedSerialExecutor* executor = new KeyedSerialExecutor;  // lives as long as the process
  executor->Enqueue(key, std::move(task));
}

void KeyedSerialExecutor::Enqueue(uint64_t key, Task task) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    entry.tasks.push_back(std::move(task));
    if (!entry.scheduled) {
      entry.scheduled = ready = true;
      ready_.push_back(key);
    }
  }
  if (ready) readyCount_.release();
}

void KeyedSerialExecutor::WorkerLoop() {
  for (;;) {
    readyCount_.acquire();
    std::unique_lock lock(mutex_);
    const uint64_t key = ready_.front();
    ready_.pop_front();
    Task task = std::move(entries_.at(key).tasks.front());
    entries_.at(key).tasks.pop_front();
    lock.unlock();

    try {
      if (task) task();
    } catch (...) {
      // A task's failure is its own business; the key goes on.
    }

    lock.lock();
    auto it = entries_.find(key);
    const bool more = !it->second.tasks.empty();
    // A finished key's entry is freed after the lock: posts come from the UI thread, and a free
    // may wait for the allocator's own lock.
    decltype(entries_)::node_type finished;
    if (more)
      ready_.push_back(key);
    else
      finished = entries_.extract(it);
    lock.unlock();
    if (more) readyCount_.release();
    task = nullptr;
  }
}

}  // namespace deck_player
