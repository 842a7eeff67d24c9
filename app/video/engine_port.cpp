/*
 * Joins an adapter, a clock and an Engine into one EnginePort and supplies the makers that build
 * it. Commands and events pass through the engine, while camera information and settings go
 * straight to the SDK adapter when there is one. sdkAdapterMaker() connects the channels and its
 * result goes into engineWith(); detachSdk() undoes the connection at the end.
 */
#include "app/video/engine_port.h"

#include "app/platform/log.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/zsdk_adapter.h"
#include "sdk/zsdk_adapter.h"
#include "zsdk/deck_player/method_channel_deck_player.h"
#include "zsdk/peer_link/peer_link_api.h"

// The answers of a port without settings calls. None of these awaits anything, so the task is
// already finished when the caller gets it.
QCoro::Task<QMap<QString, QString>> EnginePort::settingsOf(QString) { co_return {}; }
QCoro::Task<bool> EnginePort::setNight(QString, bool, bool) { co_return false; }
QCoro::Task<bool> EnginePort::setStamp(QString, bool) { co_return false; }
QCoro::Task<bool> EnginePort::setFlip(QString, int) { co_return false; }
QCoro::Task<bool> EnginePort::formatCard(QString) { co_return false; }
QCoro::Task<bool> EnginePort::restart(QString) { co_return false; }

namespace {

class _EnginePort : public EnginePort {
 public:
  _EnginePort(std::unique_ptr<ZsdkAdapter> adapter, int slotCount)
      : adapter_(std::move(adapter)),
        sdk_(dynamic_cast<sdk::ZsdkAdapter*>(adapter_.get())),
        engine_(clock_, configFor(slotCount), *adapter_, _log) {}

  // Runs while the members are still being initialised, so it is static and reads none of them.
  static EngineConfig configFor(int slotCount) {
    EngineConfig config;
    config.capacity = slotCount;
    return config;
  }

  QCoro::Task<> start() override { return engine_.start(); }
  QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command) override {
    return engine_.handle(std::move(command));
  }
  Subscription listen(std::function<void(const StreamEvent&)> listener) override {
    return engine_.events().listen(std::move(listener));
  }
  QCoro::Task<> releaseAll() override { return engine_.releaseAll(); }
  QCoro::Task<> disposeAdapter() override { return adapter_->dispose(); }
  QMap<QString, QString> info(const QString& serial) override {
    QMap<QString, QString> out;
    // Null when the adapter is of another type; the map then stays empty.
    if (sdk_)
      for (const auto& [key, value] : sdk_->infoOf(serial)) out.insert(key, value);
    return out;
  }
  // The adapter outlives every call: the port is dropped only after the video bridge's dispose.
  QCoro::Task<QMap<QString, QString>> settingsOf(QString serial) override {
    // The qualified name calls the base version directly; a plain settingsOf(serial) would come
    // back to this override without end. The calls below follow the same pattern.
    if (!sdk_) return EnginePort::settingsOf(serial);
    return sdk_->settingsOf(serial);
  }
  QCoro::Task<bool> setNight(QString serial, bool colour, bool smart) override {
    if (!sdk_) return EnginePort::setNight(serial, colour, smart);
    return sdk_->setNight(serial, colour, smart);
  }
  QCoro::Task<bool> setStamp(QString serial, bool on) override {
    if (!sdk_) return EnginePort::setStamp(serial, on);
    return sdk_->setStamp(serial, on);
  }
  QCoro::Task<bool> setFlip(QString serial, int index) override {
    if (!sdk_) return EnginePort::setFlip(serial, index);
    return sdk_->setFlip(serial, index);
  }
  QCoro::Task<bool> formatCard(QString serial) override {
    if (!sdk_) return EnginePort::formatCard(serial);
    return sdk_->formatCard(serial);
  }
  QCoro::Task<bool> restart(QString serial) override {
    if (!sdk_) return EnginePort::restart(serial);
    return sdk_->restart(serial);
  }

 private:
  // Members are built in this order: sdk_ is read out of adapter_, and engine_ is given clock_ and
  // *adapter_, so it stays last. Destruction runs the other way, and the engine goes before both.
  std::unique_ptr<ZsdkAdapter> adapter_;
  sdk::ZsdkAdapter* sdk_;  // none for another adapter (tests)
  SystemClock clock_;      // its stopwatch starts with it, just before the engine
  Engine engine_;
};

}  // namespace

EngineMaker engineWith(AdapterMaker makeAdapter) {
  // makeAdapter is copied into the maker, so one maker can build several ports. slotCount goes
  // both to the adapter and to the engine's capacity.
  return [makeAdapter](int slotCount, std::function<void(int)> onTexture, bool seamless,
                       double pixelRatio) -> std::unique_ptr<EnginePort> {
    auto adapter = makeAdapter(slotCount, std::move(onTexture), seamless, pixelRatio);
    if (!adapter) return nullptr;
    return std::make_unique<_EnginePort>(std::move(adapter), slotCount);
  };
}

AdapterMaker sdkAdapterMaker(toolkit::BinaryMessenger* messenger) {
  // These two calls run when the maker is made, not for each adapter; the lambda below captures
  // nothing.
  PeerLinkApi::attach(messenger);
  DeckPlayerPlatform::setInstance(std::make_unique<MethodChannelDeckPlayer>(messenger));
  return [](int slotCount, std::function<void(int)> onTexture, bool seamless,
            double pixelRatio) -> std::unique_ptr<ZsdkAdapter> {
    return std::make_unique<sdk::ZsdkAdapter>(slotCount, std::move(onTexture), seamless, pixelRatio, _log);
  };
}

void detachSdk() {
  PeerLinkApi::attach(nullptr);
  DeckPlayerPlatform::setInstance(std::make_unique<MethodChannelDeckPlayer>());
}
