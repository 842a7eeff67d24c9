#pragma once
// The base of every device object: its id, a typed listener bus and its folder. UI thread only.
//
// The bus handles add, remove and notify requests strictly in the order they were made, one at a
// time, from the event loop after the requesting call has returned; a listener's kind is its
// std::function type. A notification reaches the listeners registered before it was requested.
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

class BasisDevice : public QObject {
 public:
  using ListenerId = uint64_t;

  explicit BasisDevice(QString deviceId);
  ~BasisDevice() override;

  const QString &deviceId() const { return deviceId_; }

  // `Listener` is the std::function type that names the kind. Answers the id that removes it.
  template <typename Listener>
  ListenerId addListener(Listener listener) {
    const ListenerId id = ++lastListenerId_;
    enqueue({Request::kAdd,
             Entry{std::type_index(typeid(Listener)), id, std::make_shared<Listener>(std::move(listener))},
             {}});
    return id;
  }
  void removeListener(ListenerId id);
  // `action` is called with each listener of exactly that kind, in registration order.
  template <typename Listener>
  void notifyListeners(std::function<void(const Listener &)> action) {
    enqueue({Request::kAction, Entry{std::type_index(typeid(Listener)), 0, nullptr},
             [action = std::move(action)](const void *listener) { action(*static_cast<const Listener *>(listener)); }});
  }
  // Closes the bus: the list is cleared and later requests are dropped.
  void cleanListener();
  bool listenerBusClosed() const { return closed_; }

  // "<Documents>/Tarnwick Vaviviz/devices/<safe id>", made with its parents when missing. Empty
  // when it cannot be made.
  QString getDeviceDirectory();
  // The folder name of a device id: letters, digits, "-" and "_" kept, every other character
  // "_", so that no id names a folder outside the device folders.
  static QString safeFolderName(const QString &deviceId);
  static QString deviceFoldersRoot();

 protected:
  // Deletes the device folder, but only when this object created it.
  void deleteOwnDeviceDirectory();

 private:
  struct Entry {
    std::type_index kind;
    ListenerId id;
    std::shared_ptr<void> listener;
  };
  struct Request {
    enum Type { kAdd, kRemove, kAction } type;
    Entry entry;
    std::function<void(const void *)> action;
  };
  void enqueue(Request request);
  void process();

  QString deviceId_;
  std::vector<Entry> listeners_;
  std::deque<Request> requests_;
  ListenerId lastListenerId_ = 0;
  bool scheduled_ = false;
  bool closed_ = false;
  QString createdFolder_;
};
