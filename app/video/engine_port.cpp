#include "app/video/engine_port.h"

#include "app/platform/log.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/zsdk_adapter.h"
#include "sdk/zsdk_adapter.h"
#include "zsdk/deck_player/method_channel_deck_player.h"
#include "zsdk/peer_link/peer_link_api.h"

namespace {

class _EnginePort : public EnginePort {
 public:
  _EnginePort(std::unique_ptr<ZsdkAdapter> adapter, int slotCount)
      : adapter_(std::move(adapter)), engine_(clock_, configFor(slotCount), *adapter_, _log) {}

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
  // The adapter's camera information arrives with its camera controls.
  QMap<QString, QString> info(const QString&) override { return {}; }

 private:
  std::unique_ptr<ZsdkAdapter> adapter_;
  SystemClock clock_;  // its stopwatch starts with it, just before the engine
  Engine engine_;
};

}  // namespace

EngineMaker engineWith(AdapterMaker makeAdapter) {
  return [makeAdapter](int slotCount, std::function<void(int)> onTexture, bool seamless,
                       double pixelRatio) -> std::unique_ptr<EnginePort> {
    auto adapter = makeAdapter(slotCount, std::move(onTexture), seamless, pixelRatio);
    if (!adapter) return nullptr;
    return std::make_unique<_EnginePort>(std::move(adapter), slotCount);
  };
}

AdapterMaker sdkAdapterMaker(toolkit::BinaryMessenger* messenger) {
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
