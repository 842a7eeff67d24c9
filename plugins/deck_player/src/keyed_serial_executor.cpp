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
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    entry.tasks.push_back(std::move(task));
    if (!entry.scheduled) {
      entry.scheduled = true;
      ready_.push_back(key);
    }
  }
  wake_.notify_one();
}

void KeyedSerialExecutor::WorkerLoop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !ready_.empty(); });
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
    if (it->second.tasks.empty())
      entries_.erase(it);
    else
      ready_.push_back(key);
    wake_.notify_one();
    lock.unlock();
    task = nullptr;
  }
}

}  // namespace deck_player
