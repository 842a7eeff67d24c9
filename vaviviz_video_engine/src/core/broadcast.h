#pragma once
// A broadcast stream: every listener gets every value, in the order they subscribed. Listeners
// run inside `publish`; a listener added or cancelled during a publish takes effect from the next one.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Ends one listener's subscription when cancelled or destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  Subscription(Subscription &&other) noexcept : _cancel(std::exchange(other._cancel, {})) {}
  Subscription &operator=(Subscription &&other) noexcept {
    if (this != &other) {
      cancel();
      _cancel = std::exchange(other._cancel, {});
    }
    return *this;
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(_cancel, {})) cancel();
  }
  bool active() const { return bool(_cancel); }

 private:
  std::function<void()> _cancel;
};

template <typename T>
class Broadcast {
  struct Entry {
    int id;
    std::function<void(const T &)> listener;
  };
  struct Table {
    int nextId = 1;
    std::vector<Entry> entries;
  };

 public:
  Broadcast() : _table(std::make_shared<Table>()) {}
  Broadcast(const Broadcast &) = delete;
  Broadcast &operator=(const Broadcast &) = delete;

  Subscription listen(std::function<void(const T &)> listener) {
    const int id = _table->nextId++;
    _table->entries.push_back({id, std::move(listener)});
    std::weak_ptr<Table> table = _table;
    return Subscription([table, id] {
      if (auto alive = table.lock()) std::erase_if(alive->entries, [id](const Entry &e) { return e.id == id; });
    });
  }

  void publish(const T &value) const {
    const auto table = _table;
    std::vector<int> ids;
    for (const auto &entry : table->entries) ids.push_back(entry.id);
    for (int id : ids) {
      // A listener cancelled by an earlier one in this publish is skipped.
      for (const auto &entry : table->entries) {
        if (entry.id == id) {
          auto listener = entry.listener;
          listener(value);
          break;
        }
      }
    }
  }

  int listenerCount() const { return int(_table->entries.size()); }

 private:
  std::shared_ptr<Table> _table;
};
