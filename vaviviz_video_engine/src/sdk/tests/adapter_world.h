#pragma once
// The engine over the SDK adapter as the station builds it, on the application messenger of a
// headless toolkit engine behind the recording wrapper, with a system clock. What the engine
// emitted, the adapter logged and the scene textures it reported are kept for the test.
#include "recording_messenger.h"
#include "run_loop.h"

#include "core/clock.h"
#include "core/engine.h"
#include "core/errors.h"
#include "sdk/zsdk_adapter.h"
#include "zsdk/deck_player/deck_player.h"
#include "zsdk/deck_player/method_channel_deck_player.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>

struct AdapterUnderTest {
  std::unique_ptr<sdk::ZsdkAdapter> adapter;
  std::unique_ptr<SystemClock> clock;
  std::unique_ptr<Engine> videoEngine;
  Subscription subscription;
  QStringList events;  // every engine event as JSON
  QStringList logs;    // the engine's and the adapter's lines
  std::vector<int> textures;

  // The bridge over `messenger`, fresh.
  static void attachBridge(toolkit::BinaryMessenger *messenger) {
    DeckPlayerPlatform::setInstance(std::make_unique<MethodChannelDeckPlayer>(messenger));
    DeckPlayer::resetInstance();
  }

  void build(bool seamless = false, int capacity = 64) {
    auto log = [this](const QString &line) { logs.append(line); };
    adapter = std::make_unique<sdk::ZsdkAdapter>(
        capacity, [this](int texture) { textures.push_back(texture); }, seamless, 1.0, log);
    clock = std::make_unique<SystemClock>();
    EngineConfig config;
    config.capacity = capacity;
    videoEngine = std::make_unique<Engine>(*clock, config, *adapter, log);
    subscription = videoEngine->events().listen(
        [this](const StreamEvent &event) { events.append(QString::fromUtf8(asEvent(event).toJson().toBytes())); });
  }
  // Releases every camera, then the adapter.
  void release() {
    if (!videoEngine) return;
    runTask(videoEngine->releaseAll(), 30000);
    runTask(adapter->dispose());
    subscription.cancel();
    videoEngine.reset();
    adapter.reset();
  }

  // False when the start failed (its failure is logged).
  bool start() {
    auto started = [](Engine &engine, QStringList &logs) -> QCoro::Task<bool> {
      std::exception_ptr failure;
      try {
        co_await engine.start();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) logs.append(QStringLiteral("start failed: ") + failureName(failure));
      co_return !failure;
    }(*videoEngine, logs);
    return runTask(std::move(started), 30000).value_or(false);
  }
  // The command's answer as JSON; empty when none came.
  QString send(std::unique_ptr<Command> command) {
    const auto answer = runTask(videoEngine->handle(std::move(command)), 60000);
    return answer ? QString::fromUtf8(asEvent(*answer).toJson().toBytes()) : QString();
  }
  static std::unique_ptr<AssignCmd> assign(int id, int slot, const QString &camera, const QString &deviceId,
                                           const QString &password) {
    return std::make_unique<AssignCmd>(id, slot, false, camera, deviceId, "admin", Secret(password), Quality::general);
  }
  // Requests the camera logged whose text holds `query` ("livestream.cgi?streamid=10&").
  template <typename Camera>
  static size_t requestsWith(const Camera &camera, const std::string &query) {
    size_t n = 0;
    for (const auto &e : camera.events("request")) n += e.value("text", "").find(query) != std::string::npos;
    return n;
  }
  static QString ack(int id) {
    return QStringLiteral(R"({"v":1,"type":"ack","id":%1,"code":"ok","message":""})").arg(id);
  }

  // The camera's state events as objects, in order.
  QList<QJsonObject> states(const QString &camera) const {
    QList<QJsonObject> out;
    for (const auto &text : events) {
      const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
      if (o.value("type") == "cameraState" && o.value("cameraId") == camera) out.append(o);
    }
    return out;
  }
  QStringList phases(const QString &camera) const {
    QStringList out;
    for (const auto &o : states(camera)) out.append(o.value("state").toString());
    return out;
  }
  QString lastPhase(const QString &camera) const {
    const auto all = phases(camera);
    return all.isEmpty() ? QString() : all.last();
  }
  QList<QJsonObject> stats() const {
    QList<QJsonObject> out;
    for (const auto &text : events) {
      const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
      if (o.value("type") == "stats") out.append(o);
    }
    return out;
  }
};
