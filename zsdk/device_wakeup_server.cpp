#include "zsdk/device_wakeup_server.h"

namespace {

class NoWakeUpServer final : public DeviceWakeUpServer {
 public:
  void wakeup(const QString &) override {}
  void getStatus(const QString &) override {}
  ListenerId addListener(const QString &, Listener) override { return ++last_; }
  void removeListener(const QString &, ListenerId) override {}
  void removeAutoWakeup(const QString &) override {}
  bool checkNotNode(const QString &) override { return false; }

 private:
  ListenerId last_ = 0;
};

}  // namespace

DeviceWakeUpServer &DeviceWakeUpServer::getInstance() {
  static NoWakeUpServer instance;
  return instance;
}
